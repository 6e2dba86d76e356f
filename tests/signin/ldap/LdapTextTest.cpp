// What the directory back end puts into DNs and filters.
#include "signin/ldap/LdapText.h"
#include "platform/text/Ascii.h"

#include <gtest/gtest.h>

namespace
{

using namespace signin::ldaptext;
using namespace std::string_literals;

// Both members are std::string, not const char*, so that an input built with the s suffix keeps
// its embedded zero byte and what follows it.
struct Case
{
    std::string in;
    std::string out;
};

TEST(LdapText, EscapesDnValuesByRfc4514)
{
    // Position matters in a DN: "#a#" has just its first # escaped, and " a b " its outer spaces
    // but not the inner one. Zero and newline become hex pairs, while UTF-8 bytes and * stay as
    // they are.
    const Case cases[] = {
        {"alice", "alice"},
        {"a,b", "a\\,b"},
        {"a+b", "a\\+b"},
        {"\"q\"", "\\\"q\\\""},
        {"a\\b", "a\\\\b"},
        {"<a>;", "\\<a\\>\\;"},
        {"uid=x", "uid\\=x"},
        {"#a#", "\\#a#"},
        {" a b ", "\\ a b\\ "},
        {"a\0b"s, "a\\00b"},
        {"a\nb", "a\\0Ab"},
        {"J\xC3\xBCrgen", "J\xC3\xBCrgen"},
        {"*", "*"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EscapeDnValue(c.in), c.out) << c.in;
}

TEST(LdapText, EscapesFilterValuesByRfc4515)
{
    // Unlike in a DN, bytes outside ASCII turn into hex here, one pair for each byte: the two
    // bytes of ü give \C3\BC. The typed text \00 becomes \5C00, so it cannot be read as an escaped
    // zero byte.
    const Case cases[] = {
        {"alice", "alice"},
        {"*", "\\2A"},
        {")(", "\\29\\28"},
        {"(|(uid=*))", "\\28|\\28uid=\\2A\\29\\29"},
        {"\\00", "\\5C00"},
        {"a\0b"s, "a\\00b"},
        {"back\\slash", "back\\5Cslash"},
        {"J\xC3\xBCrgen", "J\\C3\\BCrgen"},
        {"a\x7f", "a\\7F"},
        {"a b.c@d-e_f", "a b.c@d-e_f"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EscapeFilterValue(c.in), c.out) << c.in;
}

TEST(LdapText, ExpandsEveryPlaceholder)
{
    EXPECT_EQ(ExpandUser("(|(uid={user})(mail={user}))", "x"), "(|(uid=x)(mail=x))");
    // A value that is already escaped goes in unchanged, so the caller must escape it for a DN or
    // a filter beforehand.
    EXPECT_EQ(ExpandUser("uid={user},dc=org", "a\\2C"), "uid=a\\2C,dc=org");
    EXPECT_EQ(ExpandUser("(uid=bob)", "x"), "(uid=bob)");
    // The value is not scanned again: a value holding the placeholder stays as it is.
    EXPECT_EQ(ExpandUser("{user}{user}", "{user}"), "{user}{user}");
}

TEST(LdapText, FindsControlBytes)
{
    EXPECT_FALSE(HasControlBytes("J\xC3\xBCrgen a.b"));
    // The s suffix keeps the zero byte in the first text; without it the string would be just "a".
    for (const std::string& text : {"a\0"s, "a\tb"s, "\r"s, "x\x7f"s, "\x1b[1m"s})
        EXPECT_TRUE(HasControlBytes(text)) << text;
}

// What goes to the directory for Active Directory's nesting: the in-chain rule on memberOf,
// the group DNs escaped as filter values.
TEST(LdapText, BuildsTheInChainFilterOfActiveDirectory)
{
    EXPECT_EQ(InChainFilter({"CN=Staff,OU=Groups,DC=example,DC=org"}),
              "(memberOf:1.2.840.113556.1.4.1941:=CN=Staff,OU=Groups,DC=example,DC=org)");
    // Two DNs need an OR around their clauses, where a single one stands bare. Commas and equals
    // signs stay, since the DN is escaped as a filter value.
    EXPECT_EQ(InChainFilter({"cn=a (old)*,dc=x", "cn=b,dc=x"}),
              "(|(memberOf:1.2.840.113556.1.4.1941:=cn=a \\28old\\29\\2A,dc=x)"
              "(memberOf:1.2.840.113556.1.4.1941:=cn=b,dc=x))");
}

TEST(LdapText, BuildsMemberFilters)
{
    // Even one DN gives an OR, because groupOfNames lists its members in member and
    // groupOfUniqueNames in uniqueMember.
    EXPECT_EQ(MemberFilter({"uid=a,dc=x"}), "(|(member=uid=a,dc=x)(uniqueMember=uid=a,dc=x))");
    EXPECT_EQ(MemberFilter({"cn=g*,dc=x", "cn=h,dc=x"}),
              "(|(member=cn=g\\2A,dc=x)(uniqueMember=cn=g\\2A,dc=x)(member=cn=h,dc=x)"
              "(uniqueMember=cn=h,dc=x))");
}

TEST(LdapText, ComparesDnsInOneSpelling)
{
    EXPECT_EQ(DnKey("CN=Staff, OU=Groups,DC=Example,DC=org"),
              DnKey("cn=staff,ou=groups,dc=example,dc=org"));
    // One key must not match another just because it begins the same way.
    EXPECT_NE(DnKey("cn=staff,ou=groups,dc=example,dc=org"),
              DnKey("cn=staff2,ou=groups,dc=example,dc=org"));
    EXPECT_TRUE(AsciiEqualsNoCase("Alice", "aLICE"));
    EXPECT_FALSE(AsciiEqualsNoCase("Alice", "Alic"));
}

} // namespace
