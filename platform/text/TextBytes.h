// Bytes of a text that a reader cannot take as they are: where UTF-8 breaks, and a form of a
// text that shows every control byte instead of letting a terminal or a log act on it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The offset of the first byte that does not belong to well-formed UTF-8 (an overlong form, a
// surrogate, a code point above U+10FFFF, a sequence cut short), or npos when the whole text is
// well-formed.
size_t FindInvalidUtf8(std::string_view text);

// The offset of the first C0 control byte (0x00 to 0x1F) or DEL, or npos.
size_t FindControlByte(std::string_view text);

// The text as it can be printed: C0 control bytes and DEL as "\n", "\r", "\t" or "\xNN", the C1
// controls U+0080 to U+009F as "\u0080" ..., a backslash as "\\", and every byte that is not
// well-formed UTF-8 as "\xNN"; everything else as it is. Two texts that differ print apart.
std::string VisibleText(std::string_view text);
