// The size of every buffer through which the filter and the web server hand each other a text:
// a request header or server variable that the filter reads, a request header that it sets. A
// text of up to 4095 bytes and its NUL fits; a longer one reads as absent, or is cut when set.
// Everything the gate keeps of a request (its normalized path, the user name of its session
// cookie) is sized by it too, since no text the server hands over is longer.
#pragma once

#include <cstddef>

inline constexpr size_t kServerBufferSize = 4096;
