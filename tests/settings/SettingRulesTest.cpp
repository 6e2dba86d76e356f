// The edit rules of the table of keys, the check of a value as text by those rules, and the
// typed access to a setting by its identifier.
#include "tests/settings/SettingsTestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

namespace
{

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
        {"SigninBackend", {0, 0, 16}},
        {"SigninPasswordFile", {0, 0, 255}},
        {"SigninListen", {0, 0, 255}},
        {"SigninBanFailures", {1, 1000, 0}},
        {"SigninBanWindow", {1, 86400, 0}},
        {"SigninBanTime", {1, 86400, 0}},
        {"SigninFailureDelay", {0, 10000, 0}},
        {"SigninOrigins", {0, 0, 1024}},
    };
    for (const SettingKey& key : kSettingKeys)
    {
        SCOPED_TRACE(key.name);
        auto it = expected.find(key.name);
        const Expected rule = it != expected.end() ? it->second : Expected{0, 0, 0};
        EXPECT_EQ(key.rule.minValue, rule.minValue);
        EXPECT_EQ(key.rule.maxValue, rule.maxValue);
        EXPECT_EQ(key.rule.maxChars, rule.maxChars);
        EXPECT_EQ(&SettingKeyOf(key.id), &key);
    }
}

TEST(SettingRules, InWords)
{
    EXPECT_EQ(SettingRuleText(Key("SSL")), "true or false");
    EXPECT_EQ(SettingRuleText(Key("Port")), "a whole number from 1 to 65535");
    EXPECT_EQ(SettingRuleText(Key("IdleTime")), "a whole number from 0 to 86400");
    EXPECT_EQ(SettingRuleText(Key("UsernameHeader")), "at most 16 characters");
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
        if (!list.empty())
            list += ';';
        list += "/" + std::string(static_cast<size_t>(length - 1), letter);
    }
    return list;
}

struct CheckRow
{
    const char* key;
    std::string text;
    const char* refusal; // the whole message; nullptr: accepted
};

void PrintTo(const CheckRow& row, std::ostream* os) { *os << row.key << "=" << row.text; }

class CheckText : public testing::TestWithParam<CheckRow>
{
};

TEST_P(CheckText, ByThePagesRule)
{
    const CheckRow& row = GetParam();
    const CString message = CheckSettingText(Key(row.key), row.text.c_str());
    if (row.refusal == nullptr)
        EXPECT_EQ(message, "");
    else
        EXPECT_EQ(message, row.refusal);
}

const std::string k255 = std::string(255, 'h');
const std::string k256 = std::string(256, 'h');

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
        CheckRow{"HelpURL", k255, nullptr}, CheckRow{"ExcludedAddresses", Entries(5, 49), nullptr},
        CheckRow{"ExcludedAddresses", ";;" + Entries(5, 49) + ";", nullptr},
        CheckRow{"IncludedPaths", "", nullptr}));

TEST(SettingRules, LongTextNamesTheRule)
{
    EXPECT_EQ(CheckSettingText(Key("HelpURL"), k256.c_str()),
              ("HelpURL \"" + k256 + "\": must be at most 255 characters").c_str());
}

// Five entries of 49 characters, each with its line break: 255. One more character: refused.
TEST(SettingRules, AListCountsTwoForEveryEntrysLineBreak)
{
    const SettingKey& key = Key("ExcludedPaths");
    const std::string over = Entries(4, 49) + ";/" + std::string(49, 'b');
    EXPECT_EQ(CheckSettingText(key, over.c_str()),
              ("ExcludedPaths \"" + over +
               "\": must be at most 255 characters, each entry counting two more for its line "
               "break")
                  .c_str());
    CStringArray entries;
    for (int i = 0; i < 5; ++i)
        entries.Add(CString('e', 49));
    EXPECT_EQ(CheckSettingList(key, entries), "");
    entries.Add("");
    EXPECT_NE(CheckSettingList(key, entries), "") << "an empty entry still has its line break";
    EXPECT_THROW(CheckSettingList(Key("Server"), entries), std::logic_error);
}

// ---------------------------------------------------------------------------------------------

class SettingAccess : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(settings.Load()); }
    TempDir dir;
    CLocalSettings settings{CString(dir.Path())};
};

TEST_F(SettingAccess, GoesThroughTheAccessorsOfTheKey)
{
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
    paths.Add("/a;b");
    SetSetting(settings, SettingId::ExcludedPaths, paths);
    CStringArray back;
    GetSetting(settings, SettingId::ExcludedPaths, back);
    EXPECT_EQ(back, paths) << "an entry with \";\" stays one entry";
}

TEST_F(SettingAccess, OfAnotherTypeIsAnError)
{
    int number = 0;
    EXPECT_THROW(GetSetting(settings, SettingId::Server, number), std::logic_error);
    EXPECT_THROW(SetSetting(settings, SettingId::Port, true), std::logic_error);
    EXPECT_THROW(SetSetting(settings, SettingId::SSL, CString("true")), std::logic_error);
    CStringArray list;
    EXPECT_THROW(GetSetting(settings, SettingId::HelpURL, list), std::logic_error);
    EXPECT_FALSE(settings.m_bModified);
}

TEST_F(SettingAccess, AsTextTakesWhatTheCheckAccepts)
{
    const SettingKey& ssl = Key("SSL");
    for (const char* yes : {"true", "TRUE", "True", "1"})
    {
        ASSERT_EQ(CheckSettingText(ssl, yes), "");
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
    SetSettingText(settings, Key("Port"), " 8443 ");
    EXPECT_EQ(settings.GetPort(), 8443);
}

} // namespace
