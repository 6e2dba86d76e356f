// Excluded addresses mean what they say: a complete address that address only, a CIDR entry its
// network, an IPv4 beginning ending in "." the network it names; an IPv4-mapped client address
// is compared as the IPv4 address; anything else is skipped with a warning at start. Through the
// test host, and through the compiled configuration alone for the many cases.
#include "GateTableSupport.h"

#include "filter/GateConfig.h"
#include "settings/AddressEntry.h"
#include "settings/SettingKeys.h"

#include <arpa/inet.h>

#include <random>

namespace
{

const char kUrl[] = "/exchange/";

GateCase From(std::string entries, std::string address, bool exempt)
{
    GateCase c;
    c.name = entries + " from " + address;
    c.config = {{"ExcludedAddresses", entries}};
    c.request.url = kUrl;
    c.request.address = address;
    if (exempt)
    {
        c.debug = {TestingLine(kUrl), kRemoteAddressLine};
        return c;
    }
    c.status = SF_STATUS_REQ_FINISHED;
    c.written = RedirectBytes("%2Fexchange%2F");
    c.debug = {TestingLine(kUrl), kNoCookieLine, kNotAuthorisedLine};
    return c;
}

struct AddressCase
{
    const char* entries;
    const char* address;
    bool exempt;
};

// clang-format off
const AddressCase kCases[] = {
    // A complete IPv4 address: that address only.
    {"10.1.2.3", "10.1.2.3", true},
    {"10.1.2.3", "10.1.2.30", false},
    {"10.1.2.3", "10.1.2.39", false},
    {"10.1.2.3", "10.1.2.4", false},
    // A complete IPv6 address, in any spelling.
    {"2001:db8::1", "2001:db8::1", true},
    {"2001:db8::1", "2001:db8::1a", false},
    {"2001:db8::1", "2001:DB8:0:0:0:0:0:1", true},
    {"2001:DB8::1", "2001:db8::1", true},
    {"2001:db8::", "2001:db8::", true},
    {"2001:db8::", "2001:db8::5", false},
    // CIDR.
    {"10.0.0.0/8", "10.255.1.1", true},
    {"10.0.0.0/8", "11.0.0.1", false},
    {"10.0.0.0/8", "9.255.255.255", false},
    {"192.0.2.128/25", "192.0.2.200", true},
    {"192.0.2.128/25", "192.0.2.127", false},
    {"10.1.2.3/32", "10.1.2.3", true},
    {"10.1.2.3/32", "10.1.2.30", false},
    {"0.0.0.0/0", "203.0.113.9", true},
    {"0.0.0.0/0", "2001:db8::1", false},
    {"2001:db8::/32", "2001:db8:ffff::1", true},
    {"2001:db8::/32", "2001:db9::", false},
    {"::/0", "2001:db8::1", true},
    // IPv6 networks over the IPv4-mapped addresses hold the IPv4 clients they map.
    {"::/0", "203.0.113.9", true},
    {"::ffff:0:0/96", "10.1.2.3", true},
    {"::ffff:10.0.0.0/104", "10.200.0.1", true},
    {"::ffff:10.0.0.0/104", "11.0.0.1", false},
    {"::ffff:10.0.0.0/104", "::ffff:10.1.1.1", true},
    {"2001:db8::/32;10.0.0.0/8", "10.1.1.1", true},
    {"2001:db8::/32;10.0.0.0/8", "2001:db8::7", true},
    // IPv4 beginnings, as stored files have them.
    {"192.168.", "192.168.44.1", true},
    {"192.168.", "192.169.0.1", false},
    {"10.", "10.9.9.9", true},
    {"10.1.2.", "10.1.2.255", true},
    {"10.1.2.", "10.1.20.1", false},
    // A few single addresses, and more of them.
    {"10.0.0.5;192.168.10.20;127.0.0.1", "127.0.0.1", true},
    {"10.0.0.5;192.168.10.20;127.0.0.1", "127.0.0.2", false},
    {"10.0.0.5;192.168.10.20;127.0.0.1", "127.0.0.10", false},
    {"10.0.0.5;192.168.10.20;127.0.0.1", "010.0.0.5", false},
    {"10.0.0.1;10.0.0.3;10.0.0.5;10.0.0.7;10.0.0.9", "10.0.0.9", true},
    {"10.0.0.1;10.0.0.3;10.0.0.5;10.0.0.7;10.0.0.9", "10.0.0.8", false},
    {"2001:db8::1", "10.1.2.3", false},
    // IPv4-mapped client addresses are the IPv4 address, both ways.
    {"10.1.2.3", "::ffff:10.1.2.3", true},
    {"10.0.0.0/8", "::FFFF:10.9.8.7", true},
    {"192.168.", "::ffff:192.168.1.1", true},
    {"::ffff:10.1.2.3", "10.1.2.3", true},
    {"10.1.2.3", "::ffff:10.1.2.4", false},
    // Entries that name nothing are skipped; nothing is exempt by them.
    {"10.1.2", "10.1.2.3", false},
    {"10.0.0.1/8", "10.0.0.1", false},
    {"10.0.0.0/33", "10.0.0.1", false},
    {"2001:db8::/129", "2001:db8::1", false},
    {"fe80::1%eth0", "fe80::1", false},
    {"256.1.", "256.1.0.1", false},
    {" 10.0.0.1", "10.0.0.1", false},
    {"010.", "10.0.0.1", false},
    {"10.1.2.3.", "10.1.2.3", false},
    // Several entries, overlapping and adjoining.
    {"10.0.0.0/9;10.128.0.0/9;10.1.2.3", "10.200.0.1", true},
    {"10.0.0.0/9;10.128.0.0/9;10.1.2.3", "11.0.0.0", false},
    {"10.1.2;192.168.", "192.168.0.1", true},
    // A client address that is none.
    {"10.0.0.0/8", "10.0.0.1%eth0", false},
    {"10.0.0.0/8", "unix:/tmp/x", false},
};
// clang-format on

std::vector<GateCase> Rows()
{
    std::vector<GateCase> rows;
    for (const AddressCase& c : kCases)
        rows.push_back(From(c.entries, c.address, c.exempt));
    return rows;
}

GATE_TABLE(AddressTable, Rows());

// The entries the gate skips, with why; the others kept as given.
TEST(AddressEntries, SkippedWithTheRuleNamed)
{
    CGateRig rig(WithDefaults({{"ExcludedAddresses", "10.0.0.1;10.1.2;10.0.0.1/8;2001:db8::/32"}}));
    const CGateConfig config(rig.Settings());
    EXPECT_EQ(config.ExcludedAddresses(), (std::vector<std::string>{"10.0.0.1", "2001:db8::/32"}));
    ASSERT_EQ(config.SkippedAddresses().size(), 2u);
    EXPECT_EQ(config.SkippedAddresses()[0].entry, "10.1.2");
    EXPECT_NE(config.SkippedAddresses()[0].problem.find("neither"), std::string::npos);
    EXPECT_EQ(config.SkippedAddresses()[1].entry, "10.0.0.1/8");
    EXPECT_NE(config.SkippedAddresses()[1].problem.find("host bits"), std::string::npos);
}

// The rule the command line's set applies names the entry and why.
TEST(AddressEntries, RefusedByTheRule)
{
    const SettingKey& key = SettingKeyOf(SettingId::ExcludedAddresses);
    CStringArray good;
    for (const char* entry : {"10.0.0.1", "192.168.", "2001:db8::/32", "::1"})
        good.Add(entry);
    EXPECT_EQ(CheckSettingEntries(key, good), "");
    CStringArray bad = good;
    bad.Add("10.0.0.0/33");
    EXPECT_EQ(CheckSettingEntries(key, bad),
              "ExcludedAddresses entry \"10.0.0.0/33\" is not a prefix length from 0 to 32 after "
              "its \"/\"");
    // Other lists have no such rule.
    EXPECT_EQ(CheckSettingEntries(SettingKeyOf(SettingId::ExcludedPaths), bad), "");
}

// The reference reading of a client address: inet_pton's, of IPv4 when the text has no ":",
// else of IPv6; a text with a NUL is no address.
bool LibraryReading(const std::string& text, CAddressBits& bits)
{
    if (text.find('\0') != std::string::npos)
        return false;
    if (text.find(':') == std::string::npos)
    {
        in_addr v4;
        if (inet_pton(AF_INET, text.c_str(), &v4) != 1)
            return false;
        bits = CAddressBits{0, 0x0000FFFF00000000ull | ntohl(v4.s_addr)};
        return true;
    }
    unsigned char v6[16];
    if (inet_pton(AF_INET6, text.c_str(), v6) != 1)
        return false;
    bits = CAddressBits{};
    for (int i = 0; i < 8; ++i)
    {
        bits.high = bits.high << 8 | v6[i];
        bits.low = bits.low << 8 | v6[8 + i];
    }
    return true;
}

// Whether one of the entries holds the address, entry by entry.
bool InAnyEntry(const std::vector<CAddressEntry>& entries, const CAddressBits& bits)
{
    for (const CAddressEntry& entry : entries)
    {
        if (entry.first <= bits && bits <= entry.last)
            return true;
    }
    return false;
}

// A thousand entries: the answer is the same as a walk over every entry gives.
TEST(AddressEntries, ManyEntriesAgreeWithAWalk)
{
    std::string entries;
    std::vector<CAddressEntry> read;
    for (int i = 0; i < 1000; ++i)
    {
        std::string entry =
            i % 3 == 0   ? "10." + std::to_string(i % 256) + "." + std::to_string(i / 256) + ".0/24"
            : i % 3 == 1 ? "172.16." + std::to_string(i % 256) + "." + std::to_string(i / 256 + 1)
                         : "2001:db8:" + std::to_string(i) + "::/48";
        entries += (i == 0 ? "" : ";") + entry;
        read.push_back(ReadAddressEntry(entry));
        ASSERT_NE(read.back().form, EAddressEntryForm::kInvalid) << entry;
    }
    CGateRig rig(WithDefaults({{"ExcludedAddresses", entries}}));
    const CGateConfig config(rig.Settings());
    for (int i = 0; i < 3000; ++i)
    {
        const std::string address =
            i % 3 == 0   ? "10." + std::to_string(i % 256) + "." + std::to_string(i % 7) + ".9"
            : i % 3 == 1 ? "172.16." + std::to_string(i % 256) + "." + std::to_string(i % 5)
                         : "2001:db8:" + std::to_string(i % 1100) + ":1::2";
        CAddressBits bits;
        ASSERT_TRUE(ReadClientAddress(address, bits));
        EXPECT_EQ(config.IsExcludedAddress(address), InAnyEntry(read, bits)) << address;
    }
}

// Short lists of every form, and clients of every spelling: the answer is the same as a walk over
// the entries with the library's reading of the client gives.
TEST(AddressEntries, ShortListsAgreeWithAWalk)
{
    const char* const entries[] = {"10.0.0.5",      "127.0.0.1",   "192.168.10.20",
                                   "10.1.",         "10.2.0.0/16", "2001:db8::1",
                                   "2001:db8::/48", "::/0",        "::ffff:10.3.0.0/112",
                                   "0.0.0.0/0",     "172.16.5.4",  "10.0.0.6"};
    const char* const clients[] = {
        "10.0.0.5",         "10.0.0.6",     "127.0.0.1",      "127.0.0.10",
        "10.1.9.9",         "10.2.3.4",     "10.3.0.1",       "::ffff:10.0.0.5",
        "::ffff:127.0.0.1", "2001:db8::1",  "2001:db8:0:1::", "::1",
        "172.16.5.4",       "010.0.0.5",    "10.0.0.5 ",      "",
        "garbage",          "192.168.10.20"};
    std::mt19937 random(7);
    constexpr size_t kEntries = sizeof entries / sizeof entries[0];
    for (int round = 0; round < 300; ++round)
    {
        std::string list;
        std::vector<CAddressEntry> read;
        const size_t count = 1 + random() % 6;
        for (size_t i = 0; i < count; ++i)
        {
            const char* entry = entries[random() % kEntries];
            list += (i == 0 ? "" : ";") + std::string(entry);
            read.push_back(ReadAddressEntry(entry));
        }
        CGateRig rig(WithDefaults({{"ExcludedAddresses", list}}));
        const CGateConfig config(rig.Settings());
        for (const char* client : clients)
        {
            CAddressBits bits;
            const bool walked = LibraryReading(client, bits) && InAnyEntry(read, bits);
            EXPECT_EQ(config.IsExcludedAddress(client), walked) << list << " from " << client;
        }
    }
}

// Each text read by ReadClientAddress as LibraryReading reads it: taken or refused alike, and
// taken as the same address; `valid` counts those taken.
void ExpectReadAsTheLibrary(const std::vector<std::string>& texts, int& valid)
{
    for (const std::string& text : texts)
    {
        SCOPED_TRACE(testing::PrintToString(text));
        CAddressBits expected;
        const bool library = LibraryReading(text, expected);
        CAddressBits bits;
        ASSERT_EQ(ReadClientAddress(text, bits), library);
        if (!library)
            continue;
        ++valid;
        ASSERT_EQ(bits, expected);
    }
}

// The gate reads an IPv4 client address itself: it takes exactly the texts that inet_pton
// takes, as the same address. Chosen texts at the edges, then random ones of digits and dots.
TEST(AddressEntries, IPv4TextReadAsInetPtonReadsIt)
{
    std::vector<std::string> texts = {"0.0.0.0",
                                      "255.255.255.255",
                                      "127.0.0.2",
                                      "10.1.2.3",
                                      "256.0.0.1",
                                      "1.2.3.256",
                                      "01.2.3.4",
                                      "1.2.3.04",
                                      "1.2.3.0",
                                      "00.1.2.3",
                                      "1.2.3",
                                      "1.2.3.4.5",
                                      "1.2.3.",
                                      ".1.2.3",
                                      "1..2.3",
                                      "1.2.3.4 ",
                                      " 1.2.3.4",
                                      "1.2.3.-4",
                                      "+1.2.3.4",
                                      "1.2.3.4/8",
                                      "0x1.2.3.4",
                                      "1000.2.3.4",
                                      "192.168.0.1a",
                                      "",
                                      ".",
                                      "...",
                                      "4294967295",
                                      "1.2.3.4\n",
                                      std::string("1.2.3.4\0", 8)};
    std::mt19937 random(31);
    const char alphabet[] = "0123456789.....0a";
    for (int i = 0; i < 200000; ++i)
    {
        std::string text(random() % 17, '0');
        for (char& ch : text)
            ch = alphabet[random() % (sizeof alphabet - 1)];
        texts.push_back(text);
    }
    int valid = 0;
    ExpectReadAsTheLibrary(texts, valid);
    // The random texts hold addresses too, not only refusals.
    EXPECT_GT(valid, 100);
}

// Client addresses near the dotted form, read as inet_pton reads them: parts of one to four
// digits, leading zeros, values past 255, three or five parts, stray bytes, IPv6 and mapped forms.
TEST(AddressEntries, ClientAddressesReadAsInetPtonReadsThem)
{
    std::mt19937 random(32);
    const std::string pieces[] = {"0",    "1",   "9",   "10",  "01",  "00",  "99",
                                  "100",  "199", "255", "256", "300", "999", "0255",
                                  "1000", "",    "a",   " ",   "+1",  "-1"};
    const std::string separators[] = {".", ".", ".", ".", ".", "..", ":", "/", "\t"};
    const std::string tails[] = {"",     "", "", "", ".", " ", "x", std::string(1, '\0') + "9",
                                 "%eth0"};
    std::vector<std::string> addresses;
    for (int round = 0; round < 60000; ++round)
    {
        std::string address;
        const int parts = round % 11 == 0 ? 3 + static_cast<int>(random() % 3) : 4;
        for (int part = 0; part < parts; ++part)
        {
            if (part != 0)
                address += separators[random() % std::size(separators)];
            address += pieces[random() % std::size(pieces)];
        }
        address += tails[random() % std::size(tails)];
        if (round % 13 == 0)
            address = "::ffff:" + address;
        addresses.push_back(address);
    }
    int valid = 0;
    ExpectReadAsTheLibrary(addresses, valid);
}

} // namespace
