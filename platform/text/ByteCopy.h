// A copy of a short text without a library call: pieces of sixteen, eight, four or one byte, the
// last piece overlapping the one before it instead of running past the text's end, so that the
// compiler writes each as a plain move.
#pragma once

#include <cstddef>
#include <cstring>

[[gnu::always_inline]] inline void CopyBytes(void* to, const void* from, size_t length)
{
    auto* out = static_cast<unsigned char*>(to);
    const auto* in = static_cast<const unsigned char*>(from);
    if (length >= 16)
    {
        for (size_t i = 0; i + 16 < length; i += 16)
            std::memcpy(out + i, in + i, 16);
        std::memcpy(out + length - 16, in + length - 16, 16);
    }
    else if (length >= 8)
    {
        std::memcpy(out, in, 8);
        std::memcpy(out + length - 8, in + length - 8, 8);
    }
    else if (length >= 4)
    {
        std::memcpy(out, in, 4);
        std::memcpy(out + length - 4, in + length - 4, 4);
    }
    else
    {
        for (size_t i = 0; i < length; ++i)
            out[i] = in[i];
    }
}
