// Comparisons of short texts without a library call: eight bytes at a time, the last eight (or
// four) overlapping the ones before, so that a prefix of a few dozen bytes costs a few
// instructions. Not constant-time: for paths and names, never for secrets.
#pragma once

#include "platform/text/Ascii.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace bytes_detail
{
inline uint64_t Load8(const char* p)
{
    uint64_t word;
    std::memcpy(&word, p, 8);
    return word;
}
inline uint32_t Load4(const char* p)
{
    uint32_t word;
    std::memcpy(&word, p, 4);
    return word;
}
} // namespace bytes_detail

// Whether the `n` bytes at `a` are those at `b`.
inline bool SameBytes(const char* a, const char* b, size_t n)
{
    using namespace bytes_detail;
    if (n >= 8)
    {
        for (size_t i = 0; i + 8 < n; i += 8)
        {
            if (Load8(a + i) != Load8(b + i))
                return false;
        }
        return Load8(a + n - 8) == Load8(b + n - 8);
    }
    if (n >= 4)
        return Load4(a) == Load4(b) && Load4(a + n - 4) == Load4(b + n - 4);
    for (size_t i = 0; i < n; ++i)
    {
        if (a[i] != b[i])
            return false;
    }
    return true;
}

inline bool BeginsWithBytes(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && SameBytes(text.data(), prefix.data(), prefix.size());
}

// Whether `text` with A-Z lower-cased is `lowered`, eight bytes at a time.
inline bool LowersTo(std::string_view text, std::string_view lowered)
{
    using namespace bytes_detail;
    const size_t n = text.size();
    if (n != lowered.size())
        return false;
    if (n < 8)
    {
        for (size_t i = 0; i < n; ++i)
        {
            if (AsciiToLower(text[i]) != lowered[i])
                return false;
        }
        return true;
    }
    for (size_t i = 0; i + 8 < n; i += 8)
    {
        if (AsciiToLowerEight(Load8(text.data() + i)) != Load8(lowered.data() + i))
            return false;
    }
    return AsciiToLowerEight(Load8(text.data() + n - 8)) == Load8(lowered.data() + n - 8);
}
