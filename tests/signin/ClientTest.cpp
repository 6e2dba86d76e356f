/*
 * Checks how sign-in code identifies a client and a user: the key made from an address, whether a
 * peer is on the same machine, and which names are accepted and how they are normalised. Most
 * checks are tables of input and expected result, so a new rule usually means a new row. The
 * functions under test are called directly, without a network connection.
 */
#include "signin/Client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

using namespace signin;

TEST(ClientKey, Table)
{
    const struct
    {
        const char* address;
        const char* key;
    } cases[] = {
        {"192.0.2.1", "192.0.2.1"},
        {"::ffff:192.0.2.1", "192.0.2.1"},
        {"::FFFF:192.0.2.1", "192.0.2.1"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:0db8:0001:0002:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
        {"", ""},
        {"192.0.2.256", ""},
        {"192.0.2.1, 10.0.0.1", ""},
        {"not an address", ""},
        {"[2001:db8::1]", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ClientKey(c.address), c.key) << c.address;
}

TEST(ClientKey, LocalPeers)
{
    sockaddr_un unixPeer{};
    unixPeer.sun_family = AF_UNIX;
    EXPECT_TRUE(IsLocalPeer(reinterpret_cast<sockaddr*>(&unixPeer)));
    const struct
    {
        int family;
        const char* address;
        bool local;
    } cases[] = {
        {AF_INET, "127.0.0.1", true},         {AF_INET, "127.8.9.10", true},
        {AF_INET, "10.0.0.1", false},         {AF_INET6, "::1", true},
        {AF_INET6, "::ffff:127.0.0.1", true}, {AF_INET6, "2001:db8::1", false},
        {AF_INET6, "::ffff:10.0.0.1", false},
    };
    for (const auto& c : cases)
    {
        // The storage is large and aligned enough for both address types and starts zeroed, so the
        // port stays 0. The family field decides how IsLocalPeer reads the rest.
        sockaddr_storage storage{};
        if (c.family == AF_INET)
        {
            auto* in = reinterpret_cast<sockaddr_in*>(&storage);
            in->sin_family = AF_INET;
            ASSERT_EQ(inet_pton(AF_INET, c.address, &in->sin_addr), 1);
        }
        else
        {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
            in6->sin6_family = AF_INET6;
            ASSERT_EQ(inet_pton(AF_INET6, c.address, &in6->sin6_addr), 1);
        }
        EXPECT_EQ(IsLocalPeer(reinterpret_cast<sockaddr*>(&storage)), c.local) << c.address;
    }
    EXPECT_FALSE(IsLocalPeer(nullptr));
}

TEST(UserName, AcceptableTable)
{
    const struct
    {
        // A std::string and not a char pointer, since one row contains a zero byte. Through a
        // pointer that name would end after "de" and be accepted.
        std::string name;
        bool acceptable;
    } cases[] = {
        {"demo", true},
        {"jörg", true},
        {"user@example.org", true},
        {"名前", true},
        {"a b", true},
        {std::string(256, 'a'), true},
        {std::string(257, 'a'), false},
        {"", false},
        {"de\x01mo", false},
        {"demo\n", false},
        {"demo\x7f", false},
        {std::string("de\0mo", 5), false},
        {"\xc2\x85", false},         // C1 control (NEL)
        {"d\xc3\x28mo", false},      // a lead byte without its continuation
        {"\xc0\xaf", false},         // overlong "/"
        {"\xed\xa0\x80", false},     // a surrogate
        {"\xf4\x90\x80\x80", false}, // beyond U+10FFFF
        {"\xff", false},
        {"abc\xe2\x82", false}, // cut short
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsAcceptableUserName(c.name), c.acceptable) << c.name;
}

TEST(UserName, FoldAndTrim)
{
    // Folding also trims, so "  Demo\t" and "demo" name the same user. TrimUserName alone keeps
    // the case and the spaces inside the name.
    EXPECT_EQ(FoldUserName("  Demo\t"), "demo");
    EXPECT_EQ(FoldUserName("DEMO"), "demo");
    EXPECT_EQ(FoldUserName("JÖRG"), "jÖrg"); // ASCII letters only
    EXPECT_EQ(TrimUserName(" a b "), "a b");
    EXPECT_EQ(TrimUserName("   "), "");
}
