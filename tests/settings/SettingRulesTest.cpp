// The edit rules of the table of keys, the check of a value as text by those rules, and the
// typed access to a setting by its identifier.
#include "tests/settings/SettingsTestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

namespace
{

// Turns an unknown name into an exception that carries the name, so a mistyped key in a test
// reports itself instead of being dereferenced as null. The reference returned is to the entry
// that FindSettingKey found, not to a copy.
const SettingKey& Key(const char* name)
{
    const SettingKey* key = FindSettingKey(name);
    if (key == nullptr)
        throw std::invalid_argument(name);
    return *key;
}

// The rules of the settings pages, written out: the numbers' ranges and the texts' limits.
TEST(SettingRules, AreThoseOfTheSettingsPages)
{
    // A number key uses minValue and maxValue and leaves maxChars at 0; a text key does the
    // reverse. All three at 0 means that the key has no range and no limit.
    struct Expected
    {
        uint32_t minValue, maxValue;
        int maxChars;
    };
    const std::map<std::string, Expected> expected = {
        {"Port", {1, 65535, 0}},
        {"IdleTime", {0, 86400, 0}},
        {"UsernameHeader", {0, 0, 16}},
        {"LogoutPath", {0, 0, 255}},
        {"VirtualWebPath", {0, 0, 255}},
        {"DefaultPath", {0, 0, 255}},
        {"InternalOWAHost", {0, 0, 255}},
        {"HelpURL", {0, 0, 255}},
        {"ExcludedAddresses", {0, 0, 255}},
        {"ExcludedPaths", {0, 0, 255}},
        {"IncludedPaths", {0, 0, 255}},
        {"SigninPamService", {0, 0, 64}},
        {"SigninLdapUri", {0, 0, 1024}},
        {"SigninLdapCaFile", {0, 0, 255}},
        {"SigninLdapConnectTimeout", {100, 60000, 0}},
        {"SigninLdapTimeout", {100, 120000, 0}},
        {"SigninLdapUserDnTemplate", {0, 0, 1024}},
        {"SigninLdapSearchBase", {0, 0, 1024}},
        {"SigninLdapSearchFilter", {0, 0, 1024}},
        {"SigninLdapBindDn", {0, 0, 1024}},
        {"SigninLdapBindPasswordFile", {0, 0, 255}},
        {"SigninLdapNameAttribute", {0, 0, 64}},
        {"SigninLdapGroups", {0, 0, 4096}},
        {"SigninLdapGroupAttribute", {0, 0, 16}},
        {"SigninLdapNesting", {0, 0, 16}},
        {"SigninLdapNestingDepth", {0, 20, 0}},
        {"SigninLdapGroupBase", {0, 0, 1024}},
        // Not on the pages: the longest cookie lifetime up to a year; the revocations unbounded.
        {"MaxSessionLifetime", {0, 31536000, 0}},
        {"SigninBackend", {0, 0, 16}},
        {"SigninPasswordFile", {0, 0, 255}},
        {"SigninListen", {0, 0, 255}},
        {"SigninBanFailures", {1, 1000, 0}},
        {"SigninBanWindow", {1, 86400, 0}},
        {"SigninBanTime", {1, 86400, 0}},
        {"SigninFailureDelay", {0, 10000, 0}},
        {"SigninOrigins", {0, 0, 1024}},
    };
    // The loop runs over the table and not over the map, so a key that joins the table with a
    // range or a limit fails here until it is entered above.
    for (const SettingKey& key : kSettingKeys)
    {
        SCOPED_TRACE(key.name);
        auto it = expected.find(key.name);
        // A key without an entry must have no rule at all: Server, for example, is compared with
        // {0, 0, 0}.
        const Expected rule = it != expected.end() ? it->second : Expected{0, 0, 0};
        EXPECT_EQ(key.rule.minValue, rule.minValue);
        EXPECT_EQ(key.rule.maxValue, rule.maxValue);
        EXPECT_EQ(key.rule.maxChars, rule.maxChars);
        // Compares addresses, not contents: the lookup by identifier has to return this very
        // element, which ties each identifier to its own row of the table.
        EXPECT_EQ(&SettingKeyOf(key.id), &key);
    }
}

// These phrases are also the tail of the refusals: CheckSettingText puts "must be " before them,
// as in "Port \"0\": must be a whole number from 1 to 65535". A change of wording here therefore
// changes the expected messages of the tests below too.
TEST(SettingRules, InWords)
{
    EXPECT_EQ(SettingRuleText(Key("SSL")), "true or false");
    EXPECT_EQ(SettingRuleText(Key("Port")), "a whole number from 1 to 65535");
    EXPECT_EQ(SettingRuleText(Key("IdleTime")), "a whole number from 0 to 86400");
    EXPECT_EQ(SettingRuleText(Key("UsernameHeader")), "at most 16 characters");
    // Server has no length limit, hence "any text"; control bytes and broken UTF-8 are still
    // refused, as a later test shows.
    EXPECT_EQ(SettingRuleText(Key("Server")), "any text");
    EXPECT_EQ(SettingRuleText(Key("IncludedPaths")),
              "at most 255 characters, each entry counting two more for its line break");
}

// Entries "/xxx..." of `length` characters, joined with ";".
std::string Entries(int count, int length, char letter = 'a')
{
    std::string list;
    for (int i = 0; i < count; ++i)
    {
        // The separator goes in front of every entry but the first, so the list has neither a
        // leading nor a trailing ";". Entries(4, 49) is 4 * 49 + 3 = 199 characters long.
        if (!list.empty())
            list += ';';
        // The slash counts towards the length, so one letter fewer is added. A length of 0 would
        // turn into a huge size_t here; callers pass at least 1.
        list += "/" + std::string(static_cast<size_t>(length - 1), letter);
    }
    return list;
}

// Entries of ExcludedAddresses of 49 characters (a whole IPv6 address with its IPv4 tail and a
// prefix length), joined with ";".
std::string AddressEntries(int count)
{
    // Each entry is 30 characters of "ffff:", 15 of IPv4 tail and 4 of prefix length, 49 in all.
    // With two more for its line break it costs 51, so five entries come to exactly the 255 that
    // the list may hold.
    std::string list;
    for (int i = 0; i < count; ++i)
        list +=
            std::string(i == 0 ? "" : ";") + "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255/128";
    return list;
}

struct CheckRow
{
    const char* key;
    std::string text;
    const char* refusal; // the whole message; nullptr: accepted
};

// googletest finds this overload through the namespace of CheckRow and uses it to describe the
// parameter of a failed case; without it the struct would be printed as raw bytes.
void PrintTo(const CheckRow& row, std::ostream* os) { *os << row.key << "=" << row.text; }

class CheckText : public testing::TestWithParam<CheckRow>
{
};

TEST_P(CheckText, ByThePagesRule)
{
    // An accepted value gives an empty message, so both outcomes are checked through the same
    // return value, and a refusal is compared in full, not just for being there.
    const CheckRow& row = GetParam();
    const CString message = CheckSettingText(Key(row.key), row.text.c_str());
    if (row.refusal == nullptr)
        EXPECT_EQ(message, "");
    else
        EXPECT_EQ(message, row.refusal);
}

// The two sides of the 255 character limit: k255 is accepted in the table below, k256 is refused
// in LongTextNamesTheRule.
const std::string k255 = std::string(255, 'h');
const std::string k256 = std::string(256, 'h');

// Numbers are tried on both sides of their bounds. Blanks around a number are ignored, but a sign,
// a trailing letter or an empty text is refused. 4294967297 is 2^32 + 1: cut to 32 bits it would
// become 1 and pass as a port. "X-Authenticated-" has exactly 16 characters, and one more is too
// many. The five addresses already use up all 255, so the row with extra ";" passes only because
// empty pieces of the text form are dropped before counting. "10.1.2" fails because the beginning
// of an address has to end in ".".
INSTANTIATE_TEST_SUITE_P(
    Table, CheckText,
    testing::Values(
        CheckRow{"SSL", "true", nullptr}, CheckRow{"SSL", "FALSE", nullptr},
        CheckRow{"SSL", "1", nullptr}, CheckRow{"SSL", "0", nullptr},
        CheckRow{"SSL", "yes", "SSL \"yes\": must be true or false"},
        CheckRow{"SSL", "", "SSL \"\": must be true or false"}, CheckRow{"Port", "1", nullptr},
        CheckRow{"Port", "65535", nullptr}, CheckRow{"Port", " 8443\t", nullptr},
        CheckRow{"Port", "0", "Port \"0\": must be a whole number from 1 to 65535"},
        CheckRow{"Port", "65536", "Port \"65536\": must be a whole number from 1 to 65535"},
        CheckRow{"Port", "80a", "Port \"80a\": must be a whole number from 1 to 65535"},
        CheckRow{"Port", "", "Port \"\": must be a whole number from 1 to 65535"},
        CheckRow{"Port", "-1", "Port \"-1\": must be a whole number from 1 to 65535"},
        CheckRow{"Port", "+80", "Port \"+80\": must be a whole number from 1 to 65535"},
        CheckRow{"Port", "4294967297",
                 "Port \"4294967297\": must be a whole number from 1 to 65535"},
        CheckRow{"IdleTime", "0", nullptr}, CheckRow{"IdleTime", "86400", nullptr},
        CheckRow{"IdleTime", "86401", "IdleTime \"86401\": must be a whole number from 0 to 86400"},
        CheckRow{"UsernameHeader", "X-Authenticated-", nullptr},
        CheckRow{"UsernameHeader", "X-Authenticated-U",
                 "UsernameHeader \"X-Authenticated-U\": must be at most 16 characters"},
        CheckRow{"Server", std::string(1000, 's'), nullptr}, CheckRow{"Secret", "", nullptr},
        CheckRow{"HelpURL", k255, nullptr},
        CheckRow{"ExcludedAddresses", AddressEntries(5), nullptr},
        CheckRow{"ExcludedAddresses", ";;" + AddressEntries(5) + ";", nullptr},
        CheckRow{"ExcludedAddresses", "10.0.0.1;10.1.2",
                 "ExcludedAddresses entry \"10.1.2\" is neither an IPv4 or IPv6 address, nor a "
                 "network in CIDR notation (10.0.0.0/8), nor the beginning of an IPv4 address "
                 "ending in \".\" (192.168.)"},
        CheckRow{"ExcludedAddresses", "10.0.0.0/8;2001:db8::/32;192.168.;::ffff:10.0.0.1", nullptr},
        CheckRow{"IncludedPaths", "", nullptr}));

TEST(SettingRules, LongTextNamesTheRule)
{
    // The refused value appears whole in the message, even at this length; it is not shortened.
    EXPECT_EQ(CheckSettingText(Key("HelpURL"), k256.c_str()),
              ("HelpURL \"" + k256 + "\": must be at most 255 characters").c_str());
}

// Five entries of 49 characters, each with its line break: 255. One more character: refused.
TEST(SettingRules, AListCountsTwoForEveryEntrysLineBreak)
{
    const SettingKey& key = Key("ExcludedPaths");
    // The fifth entry has 50 characters, so the cost is 4 * 51 + 52 = 256, one too many. The text
    // itself is only 199 + 1 + 50 = 250 characters long: a check of its plain length would let it
    // through.
    const std::string over = Entries(4, 49) + ";/" + std::string(49, 'b');
    EXPECT_EQ(CheckSettingText(key, over.c_str()),
              ("ExcludedPaths \"" + over +
               "\": must be at most 255 characters, each entry counting two more for its line "
               "break")
                  .c_str());
    CStringArray entries;
    for (int i = 0; i < 5; ++i)
        entries.Add(CString('e', 49));
    // 5 * (49 + 2) = 255, which is still allowed.
    EXPECT_EQ(CheckSettingList(key, entries), "");
    // Costs 0 + 2 and brings the sum to 257. An empty entry of an array counts, unlike an empty
    // piece between two ";" in the text form.
    entries.Add("");
    EXPECT_NE(CheckSettingList(key, entries), "") << "an empty entry still has its line break";
    // Asking for a list check of a key that is not a list is a mistake in the calling code, so it
    // throws instead of returning a message for the user.
    EXPECT_THROW(CheckSettingList(Key("Server"), entries), std::logic_error);
}

// Bytes that change a value's meaning later (a line break read back as two entries), that XML
// 1.0 cannot hold, or that are not UTF-8, are refused in every text and every list entry, and
// the message shows them escaped.
TEST(SettingRules, RefuseControlBytesBrokenUtf8AndSeparatorsInEveryValue)
{
    struct Bad
    {
        // A std::string and not a char pointer, because one of the values holds a zero byte in the
        // middle and would otherwise end there.
        std::string bytes;
        const char* shown;  // the value as the message shows it
        const char* reason; // what the message says is wrong
    };
    // The reason names the first offending byte: for "/a\r\n/" that is \r, and for a broken
    // sequence its lead byte. The UTF-8 cases are a byte that can never occur (\xff), an overlong
    // form of "/" (\xc0\xaf), a surrogate (\xed\xa0\x80), a code point above U+10FFFF
    // (\xf4\x90...) and a sequence cut off after its lead byte (\xc3). A decoder that looks only
    // at the number of continuation bytes would miss several of them.
    const Bad bad[] = {
        {"10.9.9.9\n1", "10.9.9.9\\n1", "must not hold the control byte \\n"},
        {"/a\r\n/", "/a\\r\\n/", "must not hold the control byte \\r"},
        {"a\tb", "a\\tb", "must not hold the control byte \\t"},
        {std::string("a\0b", 3), "a\\x00b", "must not hold the control byte \\x00"},
        {"a\x01", "a\\x01", "must not hold the control byte \\x01"},
        {"a\x1b[31m", "a\\x1b[31m", "must not hold the control byte \\x1b"},
        {"a\x7f", "a\\x7f", "must not hold the control byte \\x7f"},
        {"a\xff", "a\\xff", "must be UTF-8 text (byte \\xff is not)"},
        {"\xc0\xaf", "\\xc0\\xaf", "must be UTF-8 text (byte \\xc0 is not)"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80", "must be UTF-8 text (byte \\xed is not)"},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "must be UTF-8 text (byte \\xf4 is not)"},
        {"caf\xc3", "caf\\xc3", "must be UTF-8 text (byte \\xc3 is not)"},
    };
    // Keys with and without a length limit. Every bad value is shorter than the smallest limit
    // here, 16, so only the byte rules can refuse it.
    for (const char* name : {"Server", "Context", "HelpURL", "DefaultPath", "UsernameHeader"})
    {
        for (const Bad& b : bad)
        {
            SCOPED_TRACE(std::string(name) + " " + b.shown);
            // Built from the std::string rather than from c_str(), so that the zero byte and what
            // follows it reach the check.
            EXPECT_EQ(CheckSettingText(Key(name), CString(b.bytes)),
                      (std::string(name) + " \"" + b.shown + "\": " + b.reason).c_str());
        }
    }
    for (const char* name : {"ExcludedAddresses", "ExcludedPaths", "IncludedPaths"})
    {
        for (const Bad& b : bad)
        {
            SCOPED_TRACE(std::string(name) + " " + b.shown);
            CStringArray entries;
            entries.Add("/fine");
            entries.Add(CString(b.bytes));
            // Only the offending entry is quoted, not the whole list, and "an entry" is put before
            // the reason.
            const std::string expected =
                std::string(name) + " \"" + b.shown + "\": an entry " + b.reason;
            EXPECT_EQ(CheckSettingList(Key(name), entries), expected.c_str());
            // For ExcludedAddresses "/fine" is no address, yet the message about the bytes of the
            // second entry is expected. The bytes of all entries are therefore judged before the
            // form of any of them.
            EXPECT_EQ(CheckSettingText(Key(name), CString("/fine;" + b.bytes)), expected.c_str());
        }
        // ";" separates the entries of the text form; inside an entry it would split it.
        CStringArray entries;
        entries.Add("/a;/b");
        EXPECT_EQ(CheckSettingList(Key(name), entries),
                  (std::string(name) +
                   " \"/a;/b\": an entry must not hold \";\", which separates the entries in "
                   "config.xml")
                      .c_str());
        // In the text form it is the separator: two entries, each valid for its list.
        const bool addresses = std::string_view(name) == "ExcludedAddresses";
        EXPECT_EQ(CheckSettingText(Key(name), addresses ? "10.0.0.1;10.0.0.2" : "/a;/b"), "");
    }
    // UTF-8 text, blanks and the other printable bytes pass.
    for (const char* good : {"Gr\xc3\xbc\xc3\x9f"
                             "e",
                             "a b", "\xe2\x82\xac", "\xf0\x9f\x94\x92", "~!\"#"})
    {
        // The first literal is split before its final "e" because a hex escape takes in every hex
        // digit that follows: unsplit, it would read \x9fe.
        EXPECT_EQ(CheckSettingText(Key("Server"), good), "") << good;
        CStringArray entries;
        entries.Add(good);
        EXPECT_EQ(CheckSettingList(Key("ExcludedPaths"), entries), "") << good;
    }
    // A secret's value is not shown.
    EXPECT_EQ(CheckSettingText(Key("CookieSecret"), "abc\n"),
              "CookieSecret \"xxxx\": must not hold the control byte \\n");
}

// The writer produces no such value, however it was set: the save is refused and the file keeps
// its bytes; a value the file already holds does not stop a save of another key.
TEST(SettingRules, TheWriterRefusesWhatTheRulesRefuse)
{
    TempDir dir;
    // The character reference &#10; puts a line feed into the value of Server, which the rules
    // would refuse today. A literal line break in an attribute would be read back as a blank
    // instead.
    const std::string old = ConfigWith("    <property name=\"Server\" value=\"a&#10;b\"/>\n");
    WriteFile(dir.ConfigPath(), old);
    struct Case
    {
        const char* name;
        // The lambdas below capture nothing, so they convert to this plain function pointer.
        void (*set)(CSettings&);
    };
    const Case cases[] = {
        {"list entry with a line break",
         [](CSettings& s)
         {
             CStringArray list;
             list.Add("10.9.9.9\n1");
             s.SetExcludedAddresses(list);
         }},
        {"text with a control byte", [](CSettings& s) { s.SetContext("a\x01"); }},
        {"text not UTF-8", [](CSettings& s) { s.SetHelpURL("http://x/\xff"); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new object for each case, so that a refused value left in one cannot cause the refusal
        // in the next.
        CLocalSettings settings{CString(dir.Path())};
        ASSERT_TRUE(settings.Load());
        c.set(settings);
        // The setters take the value without complaint; it is Save that applies the rules. The
        // comparison after it shows that the refusal comes before the file is touched.
        EXPECT_THROW(settings.Save(), CComError);
        EXPECT_EQ(ReadFile(dir.ConfigPath()), old);
    }
    CLocalSettings settings{CString(dir.Path())};
    ASSERT_TRUE(settings.Load());
    // Port is the only key changed. The line feed in Server was loaded, not set, and so does not
    // block this save.
    settings.SetPort(8443);
    settings.Save();
    // A second object reads what is on the disk, not what the first still holds in memory. The old
    // Server value has to survive the rewrite with its line feed intact.
    CLocalSettings reread{CString(dir.Path())};
    ASSERT_TRUE(reread.Load());
    EXPECT_EQ(reread.GetPort(), 8443);
    EXPECT_EQ(reread.GetServer(), "a\nb");
}

// ---------------------------------------------------------------------------------------------

class SettingAccess : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(settings.Load()); }
    // Has to stay above settings: members are built in order of declaration, and settings takes
    // its path from dir. In the other direction, settings is destroyed before the directory.
    TempDir dir;
    CLocalSettings settings{CString(dir.Path())};
};

TEST_F(SettingAccess, GoesThroughTheAccessorsOfTheKey)
{
    // Starts with a value other than the expected one, so the test fails if GetSetting leaves the
    // variable alone; ssl below starts as true for the same reason.
    int port = 0;
    GetSetting(settings, SettingId::Port, port);
    EXPECT_EQ(port, 8080);
    SetSetting(settings, SettingId::IdleTime, 60);
    EXPECT_EQ(settings.GetIdleTime(), 60);
    EXPECT_TRUE(settings.m_bRestartRequired) << "the setter raised its flags";

    bool ssl = true;
    GetSetting(settings, SettingId::SSL, ssl);
    EXPECT_FALSE(ssl);
    SetSetting(settings, SettingId::SSL, true);
    EXPECT_TRUE(settings.GetSSL());

    CString server;
    GetSetting(settings, SettingId::Server, server);
    EXPECT_EQ(server, "localhost");
    SetSetting(settings, SettingId::Server, CString("auth.example"));
    EXPECT_EQ(settings.GetServer(), "auth.example");

    CStringArray paths;
    // The typed way stores the array as it is. Only the text form gives ";" a meaning, and there
    // this entry would become two.
    paths.Add("/a;b");
    SetSetting(settings, SettingId::ExcludedPaths, paths);
    CStringArray back;
    GetSetting(settings, SettingId::ExcludedPaths, back);
    EXPECT_EQ(back, paths) << "an entry with \";\" stays one entry";
}

TEST_F(SettingAccess, OfAnotherTypeIsAnError)
{
    int number = 0;
    // The type of the variable has to match the type of the key; nothing is converted, not even
    // the text "true" for a bool key.
    EXPECT_THROW(GetSetting(settings, SettingId::Server, number), std::logic_error);
    EXPECT_THROW(SetSetting(settings, SettingId::Port, true), std::logic_error);
    EXPECT_THROW(SetSetting(settings, SettingId::SSL, CString("true")), std::logic_error);
    CStringArray list;
    EXPECT_THROW(GetSetting(settings, SettingId::HelpURL, list), std::logic_error);
    // The refused SetSetting calls must throw before they store anything or raise a flag.
    EXPECT_FALSE(settings.m_bModified);
}

TEST_F(SettingAccess, AsTextTakesWhatTheCheckAccepts)
{
    const SettingKey& ssl = Key("SSL");
    for (const char* yes : {"true", "TRUE", "True", "1"})
    {
        ASSERT_EQ(CheckSettingText(ssl, yes), "");
        // Sets the opposite first, so that each spelling has to change the value itself and cannot
        // pass on what the round before left behind.
        SetSettingText(settings, ssl, "false");
        SetSettingText(settings, ssl, yes);
        EXPECT_TRUE(settings.GetSSL()) << yes;
    }
    for (const char* no : {"false", "False", "0"})
    {
        ASSERT_EQ(CheckSettingText(ssl, no), "");
        SetSettingText(settings, ssl, "true");
        SetSettingText(settings, ssl, no);
        EXPECT_FALSE(settings.GetSSL()) << no;
    }
    // The blanks that the check tolerates around a number must be tolerated by the setter as well,
    // or an accepted text could still fail to be stored.
    SetSettingText(settings, Key("Port"), " 8443 ");
    EXPECT_EQ(settings.GetPort(), 8443);
}

} // namespace
