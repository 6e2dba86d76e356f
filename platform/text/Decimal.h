// Unsigned decimal numbers as a dialog's number box takes them.
#pragma once

#include <cstdint>

// Blanks and tabs, then one or more decimal digits, then blanks and tabs, and nothing else; the
// number must fit 32 bits unsigned. False for anything else (no sign, no empty text), and
// `value` is then left as it was.
inline bool ParseUnsignedDecimal(const char* text, uint32_t& value)
{
    const char* p = text;
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p < '0' || *p > '9')
        return false;
    uint64_t number = 0;
    while (*p >= '0' && *p <= '9')
    {
        number = number * 10 + static_cast<uint64_t>(*p - '0');
        if (number > UINT32_MAX)
            return false;
        ++p;
    }
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p != '\0')
        return false;
    value = static_cast<uint32_t>(number);
    return true;
}
