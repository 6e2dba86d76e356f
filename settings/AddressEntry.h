// An entry of ExcludedAddresses read as what it names: one address, or a network. Shared by the
// table's rule (what the pages and the command line accept), the filter (which compiles the
// entries into ranges once at start) and the command line's check.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Every address as 128 bits, an IPv4 address as its IPv4-mapped IPv6 form (::ffff:a.b.c.d), so
// that one comparison serves both families and a mapped client address meets the IPv4 entries.
struct CAddressBits
{
    uint64_t high = 0;
    uint64_t low = 0;

    friend constexpr bool operator==(const CAddressBits&, const CAddressBits&) = default;
    friend constexpr bool operator<(const CAddressBits& a, const CAddressBits& b)
    {
        return a.high != b.high ? a.high < b.high : a.low < b.low;
    }
    friend constexpr bool operator<=(const CAddressBits& a, const CAddressBits& b)
    {
        return !(b < a);
    }
};

// How an entry was written.
enum class EAddressEntryForm : uint8_t
{
    kInvalid,
    kAddress,       // a complete IPv4 or IPv6 address: that address only
    kCidr,          // "10.0.0.0/8", "2001:db8::/32", host bits zero: the network
    kIPv4Beginning, // "192.168.": one to three parts of an IPv4 address, each followed by "."
};

// The addresses an entry covers, first to last, both included.
struct CAddressEntry
{
    EAddressEntryForm form = EAddressEntryForm::kInvalid;
    CAddressBits first;
    CAddressBits last;
    // Why not, for an invalid entry.
    const char* problem = "";
};

// Reads one entry. Blanks are not trimmed: an entry with one is invalid.
CAddressEntry ReadAddressEntry(std::string_view entry);

// A client address as the server gives it (IPv4 dotted, or IPv6 text) into bits; false when it
// is neither (a zone index, say).
bool ReadClientAddress(std::string_view address, CAddressBits& bits);
// Dotted-quad IPv4 text as inet_pton reads it (four decimal parts of at most 255, without
// leading zeros, separated by "."; nothing else) into the address's 32 bits.
bool ReadIPv4Address(std::string_view text, uint32_t& v4);

// The rule of one ExcludedAddresses entry: empty when it is valid, else why not, in words that
// follow a quoted entry ("is not ...").
std::string AddressEntryProblem(std::string_view entry);
