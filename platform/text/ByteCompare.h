// Comparisons of short texts without a library call: sixteen or eight bytes at a time, the last
// sixteen (eight, four) overlapping the ones before, so that a prefix of a few dozen bytes costs a
// few instructions. Not constant-time: for paths and names, never for secrets.
#pragma once

#include "platform/text/Ascii.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
#if defined(__SSE2__)
inline __m128i Load16(const char* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline bool Same16(__m128i a, __m128i b)
{
    return _mm_movemask_epi8(_mm_cmpeq_epi8(a, b)) == 0xFFFF;
}
#endif
} // namespace bytes_detail

// Whether the `n` bytes at `a` are those at `b`.
inline bool SameBytes(const char* a, const char* b, size_t n)
{
    using namespace bytes_detail;
#if defined(__SSE2__)
    if (n >= 16)
    {
        // The last sixteen first: for up to sixteen bytes that is the whole comparison.
        if (!Same16(Load16(a + n - 16), Load16(b + n - 16)))
            return false;
        for (size_t i = 0; i + 16 < n; i += 16)
        {
            if (!Same16(Load16(a + i), Load16(b + i)))
                return false;
        }
        return true;
    }
#endif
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

// Whether `text` with A-Z lower-cased is `lowered`, sixteen or eight bytes at a time.
[[gnu::always_inline]] inline bool LowersTo(std::string_view text, std::string_view lowered)
{
    using namespace bytes_detail;
    const size_t n = text.size();
    if (n != lowered.size())
        return false;
#if defined(__SSE2__)
    if (n >= 16)
    {
        for (size_t i = 0; i + 16 < n; i += 16)
        {
            if (!Same16(AsciiToLowerSixteen(Load16(text.data() + i)), Load16(lowered.data() + i)))
                return false;
        }
        return Same16(AsciiToLowerSixteen(Load16(text.data() + n - 16)),
                      Load16(lowered.data() + n - 16));
    }
#endif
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
