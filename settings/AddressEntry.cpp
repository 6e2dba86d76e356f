#include "settings/AddressEntry.h"

#include <arpa/inet.h>

#include <cstring>

namespace
{

// Longest text of an address (an IPv6 one with an IPv4 tail) and its NUL.
constexpr size_t kAddressTextCapacity = INET6_ADDRSTRLEN + 1;

CAddressBits FromBytes(const unsigned char (&bytes)[16])
{
    CAddressBits bits;
    for (int i = 0; i < 8; ++i)
    {
        bits.high = bits.high << 8 | bytes[i];
        bits.low = bits.low << 8 | bytes[8 + i];
    }
    return bits;
}

CAddressBits MappedIPv4(uint32_t v4) { return CAddressBits{0, 0x0000FFFF00000000ull | v4}; }

// The text as a complete address; `prefixBase` is 96 for IPv4 (its place among the 128 bits).
bool ParseAddress(std::string_view text, CAddressBits& bits, int& prefixBase)
{
    uint32_t v4 = 0;
    if (ReadIPv4Address(text, v4))
    {
        bits = MappedIPv4(v4);
        prefixBase = 96;
        return true;
    }
    // A NUL would end the copy's text early: such a text is no address.
    if (text.find(':') == std::string_view::npos || text.size() >= kAddressTextCapacity ||
        std::memchr(text.data(), '\0', text.size()) != nullptr)
        return false;
    char buffer[kAddressTextCapacity];
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    unsigned char v6[16];
    if (inet_pton(AF_INET6, buffer, v6) != 1)
        return false;
    bits = FromBytes(v6);
    prefixBase = 0;
    return true;
}

// The mask of the first `length` bits of 128.
CAddressBits Mask(int length)
{
    CAddressBits mask;
    if (length >= 64)
    {
        mask.high = ~0ull;
        // Length 128 is handled apart because shifting a 64-bit value by 64 is undefined. For 104
        // the shift is 40, giving 0xFFFFFFFFFF000000.
        mask.low = length >= 128 ? ~0ull : ~(~0ull >> (length - 64));
    }
    else
    {
        mask.high = length == 0 ? 0 : ~(~0ull >> length);
    }
    return mask;
}

// A decimal number of one to `maxDigits` digits without a leading zero (apart from "0").
bool ReadSmallDecimal(std::string_view text, size_t maxDigits, int& value)
{
    // The digit limit also keeps the sum below from overflowing: three digits reach 999 at most.
    if (text.empty() || text.size() > maxDigits || (text.size() > 1 && text[0] == '0'))
        return false;
    value = 0;
    for (char ch : text)
    {
        if (ch < '0' || ch > '9')
            return false;
        value = value * 10 + (ch - '0');
    }
    return true;
}

// Starts from a fresh entry, so a partly filled range is dropped. Only the pointer is kept, so
// `problem` must outlive the entry, as a string literal does.
CAddressEntry Invalid(const char* problem)
{
    CAddressEntry entry;
    entry.problem = problem;
    return entry;
}

} // namespace

CAddressEntry ReadAddressEntry(std::string_view text)
{
    CAddressEntry entry;
    int base = 0;
    if (ParseAddress(text, entry.first, base))
    {
        entry.form = EAddressEntryForm::kAddress;
        entry.last = entry.first;
        return entry;
    }

    const size_t slash = text.find('/');
    if (slash != std::string_view::npos)
    {
        int length = 0;
        if (!ParseAddress(text.substr(0, slash), entry.first, base))
            return Invalid("not an address before its \"/\"");
        if (!ReadSmallDecimal(text.substr(slash + 1), 3, length) || length > 128 - base)
            return Invalid(base == 96 ? "not a prefix length from 0 to 32 after its \"/\""
                                      : "not a prefix length from 0 to 128 after its \"/\"");
        const CAddressBits mask = Mask(base + length);
        if ((entry.first.high & ~mask.high) != 0 || (entry.first.low & ~mask.low) != 0)
            return Invalid("a network with host bits set (write the network's first address)");
        entry.form = EAddressEntryForm::kCidr;
        entry.last = CAddressBits{entry.first.high | ~mask.high, entry.first.low | ~mask.low};
        return entry;
    }

    // "a.", "a.b." or "a.b.c.": the network of those first parts.
    if (!text.empty() && text.back() == '.')
    {
        uint32_t v4 = 0;
        int parts = 0;
        size_t start = 0;
        while (start < text.size())
        {
            // A dot is always found, because the text ends in one.
            const size_t dot = text.find('.', start);
            int part = 0;
            if (parts == 3 || !ReadSmallDecimal(text.substr(start, dot - start), 3, part) ||
                part > 255)
                return Invalid("not one to three parts of an IPv4 address, each followed by "
                               "\".\"");
            v4 = v4 << 8 | static_cast<uint32_t>(part);
            ++parts;
            start = dot + 1;
        }
        const int length = 8 * parts;
        // One to three parts were read, so the shift is 24, 16 or 8. "192.168." gives 0xC0A80000
        // to 0xC0A8FFFF.
        v4 <<= 32 - length;
        entry.form = EAddressEntryForm::kIPv4Beginning;
        entry.first = MappedIPv4(v4);
        entry.last = MappedIPv4(v4 | (0xFFFFFFFFu >> length));
        return entry;
    }
    return Invalid("neither an IPv4 or IPv6 address, nor a network in CIDR notation "
                   "(10.0.0.0/8), nor the beginning of an IPv4 address ending in \".\" "
                   "(192.168.)");
}

// Read here, without a copy and the library call, since every request to a site with excluded
// addresses reads its client's address: part by part, each of one to three digits.
bool ReadIPv4Address(std::string_view text, uint32_t& v4)
{
    const char* next = text.data();
    const char* const end = next + text.size();
    // Whether `at` holds a digit, and which.
    const auto digitAt = [end](const char* at, uint32_t& digit)
    {
        if (at == end)
            return false;
        digit = static_cast<uint32_t>(static_cast<unsigned char>(*at) - '0');
        return digit <= 9;
    };
    uint32_t value = 0;
    for (int part = 0; part < 4; ++part)
    {
        if (part > 0)
        {
            if (next == end || *next != '.')
                return false;
            ++next;
        }
        uint32_t number = 0;
        uint32_t digit = 0;
        if (!digitAt(next, number))
            return false;
        ++next;
        if (digitAt(next, digit))
        {
            if (number == 0)
                return false; // a leading zero
            number = number * 10 + digit;
            ++next;
            if (digitAt(next, digit))
            {
                number = number * 10 + digit;
                ++next;
                if (number > 255)
                    return false;
            }
        }
        value = value << 8 | number;
    }
    if (next != end)
        return false;
    v4 = value;
    return true;
}

bool ReadClientAddress(std::string_view address, CAddressBits& bits)
{
    int base = 0;
    return ParseAddress(address, bits, base);
}

std::string AddressEntryProblem(std::string_view entry)
{
    const CAddressEntry read = ReadAddressEntry(entry);
    return read.form == EAddressEntryForm::kInvalid ? std::string(read.problem) : std::string();
}
