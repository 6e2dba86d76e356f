// Byte-wise ASCII rules shared by the text code: only A-Z and a-z are letters, every other byte
// (including bytes of multi-byte characters) stays as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Lower-cases the letters A-Z; every other byte is returned unchanged.
constexpr char AsciiToLower(char ch)
{
    return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
}

// The same for eight bytes in a word at once. (Below 0x80, a byte plus 0x80 - 'A' has its top bit
// set from 'A' on, a byte plus 0x80 - 'Z' - 1 from past 'Z' on; no sum carries into the next
// byte. The letters found get their 0x20 bit.)
constexpr uint64_t AsciiToLowerEight(uint64_t word)
{
    constexpr uint64_t kOnes = 0x0101010101010101u;
    const uint64_t seven = word & (0x7F * kOnes);
    const uint64_t fromA = seven + (0x80 - 'A') * kOnes;
    const uint64_t pastZ = seven + (0x80 - 'Z' - 1) * kOnes;
    const uint64_t upper = fromA & ~pastZ & ~word & (0x80 * kOnes);
    return word | (upper >> 2);
}

#if defined(__SSE2__)
// The same for sixteen bytes in a register: shifted by 0x80 - 'A', A-Z are the 26 lowest signed
// bytes.
inline __m128i AsciiToLowerSixteen(__m128i bytes)
{
    const __m128i shifted = _mm_add_epi8(bytes, _mm_set1_epi8(static_cast<char>(0x80 - 'A')));
    const __m128i upper = _mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(0x80 + 26)));
    return _mm_or_si128(bytes, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
}
#endif

// Whether the two texts are the same with each letter A-Z taken as its lower case.
constexpr bool AsciiEqualsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
    {
        if (AsciiToLower(a[i]) != AsciiToLower(b[i]))
            return false;
    }
    return true;
}

// The value of a hexadecimal digit in either case, or -1 for any other byte.
constexpr int HexDigitValue(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

// The text without the blanks (spaces and tabs) at either end.
constexpr std::string_view TrimBlanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}
