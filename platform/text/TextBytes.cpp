/*
 * Walks a text one UTF-8 sequence at a time to find where it breaks or to print it visibly. Both
 * jobs rely on one decoder, which gives a sequence's length or 0, and step forward by that length.
 * The control byte search needs no decoding, since bytes below 0x80 never occur inside a
 * multi-byte sequence.
 */
#include "platform/text/TextBytes.h"

namespace
{

// The length of the well-formed UTF-8 sequence at `at` (RFC 3629, table 3-7 of Unicode), or 0.
size_t SequenceLength(std::string_view text, size_t at)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80)
        return 1;
    size_t length = 0;
    // Only the second byte's range depends on the lead, which rules out bad code points without
    // computing them: E0 9F is refused because 9F is below the bound A0, while E1 9F goes on to
    // the third byte.
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf)
        length = 2;
    else if (lead >= 0xe0 && lead <= 0xef)
    {
        length = 3;
        if (lead == 0xe0)
            low = 0xa0; // overlong below U+0800
        else if (lead == 0xed)
            high = 0x9f; // surrogates
    }
    else if (lead >= 0xf0 && lead <= 0xf4)
    {
        length = 4;
        if (lead == 0xf0)
            low = 0x90; // overlong below U+10000
        else if (lead == 0xf4)
            high = 0x8f; // above U+10FFFF
    }
    else
        return 0;
    // Tested before any further byte is read, so a sequence cut short never reads past the end.
    if (text.size() - at < length)
        return 0;
    const auto second = static_cast<unsigned char>(text[at + 1]);
    if (second < low || second > high)
        return 0;
    for (size_t i = 2; i < length; ++i)
    {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if (next < 0x80 || next > 0xbf)
            return 0;
    }
    return length;
}

constexpr char kHex[] = "0123456789abcdef";

} // namespace

size_t FindInvalidUtf8(std::string_view text)
{
    for (size_t at = 0; at < text.size();)
    {
        const size_t length = SequenceLength(text, at);
        if (length == 0)
            return at;
        at += length;
    }
    return std::string_view::npos;
}

size_t FindControlByte(std::string_view text)
{
    for (size_t at = 0; at < text.size(); ++at)
    {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x20 || byte == 0x7f)
            return at;
    }
    return std::string_view::npos;
}

std::string VisibleText(std::string_view text)
{
    std::string shown;
    shown.reserve(text.size());
    for (size_t at = 0; at < text.size();)
    {
        const auto byte = static_cast<unsigned char>(text[at]);
        const size_t length = SequenceLength(text, at);
        if (length == 0 || byte < 0x20 || byte == 0x7f)
        {
            switch (byte)
            {
            case '\n':
                shown += "\\n";
                break;
            case '\r':
                shown += "\\r";
                break;
            case '\t':
                shown += "\\t";
                break;
            default:
                shown += "\\x";
                shown += kHex[byte >> 4];
                shown += kHex[byte & 0x0f];
            }
            // One byte only, even in a broken sequence, so the bytes behind it are judged afresh:
            // E2 41 prints as \xe2 followed by A.
            ++at;
            continue;
        }
        // Doubled so that a backslash and an n in the text print as \\n, apart from a real line
        // feed, which prints as \n.
        if (byte == '\\')
            shown += "\\\\";
        else if (byte == 0xc2 && static_cast<unsigned char>(text[at + 1]) < 0xa0)
        {
            // A C1 control: terminals may take U+009B as the start of an escape sequence.
            const auto second = static_cast<unsigned char>(text[at + 1]);
            shown += "\\u00";
            shown += kHex[second >> 4];
            shown += kHex[second & 0x0f];
        }
        else
            shown.append(text.data() + at, length);
        at += length;
    }
    return shown;
}
