// Revoked sessions that can no longer refuse any valid cookie: the rule, and every save of the
// store dropping them without losing another writer's fresh revocation and without touching a
// list with nothing spent. Real files in a temporary directory, the time from a fake clock.
#include "settings/RevokedSessions.h"
#include "tests/settings/SettingsTestSupport.h"
#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>

namespace
{

// 2027-01-15 08:00:00 UTC.
constexpr int64_t kNow = 1800000000;

std::string Entry(const char* user, int64_t cutOff)
{
    return user + (":" + std::to_string(cutOff));
}

CStringArray List(const std::vector<std::string>& items)
{
    CStringArray list;
    for (const std::string& item : items)
        list.Add(CString(item));
    return list;
}

std::string Joined(const CStringArray& list)
{
    std::string text;
    for (const CString& item : list)
        text += (text.empty() ? "" : ";") + item.str();
    return text;
}

struct RuleCase
{
    const char* what;
    int64_t cutOff;
    int64_t lifetime;
    bool inForce;
};

// A valid cookie expires after now, and the entry refuses those expiring up to cut-off +
// lifetime: it is spent once that limit is now or earlier.
TEST(RevokedSessionRule, InForceWhileAValidCookieCanStillExpireByItsLimit)
{
    const RuleCase cases[] = {
        {"limit one second ahead", kNow - 299, 300, true},
        {"limit now: spent", kNow - 300, 300, false},
        {"limit a second ago", kNow - 301, 300, false},
        {"cut-off ahead (the margin)", kNow + 120, 300, true},
        {"a longer lifetime keeps it", kNow - 301, 3600, true},
        {"a cut-off at the end of time", std::numeric_limits<int64_t>::max(), 3600, true},
    };
    for (const RuleCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(IsRevocationInForce(c.cutOff, c.lifetime, kNow), c.inForce);
    }
    EXPECT_EQ(RevocationLimit(std::numeric_limits<int64_t>::max() - 10, 3600),
              std::numeric_limits<int64_t>::max());
}

TEST(RevokedSessionRule, DropsOnlyTheSpentKeepingOrderAndEntriesNotOfTheForm)
{
    CStringArray entries =
        List({Entry("carol", kNow - 400), Entry("Alice", kNow - 10), "junk",
              Entry("dave", kNow + 50), ":5", "eve:", "frank:-3", Entry("dom%5Cgus", kNow - 300)});
    EXPECT_TRUE(DropSpentRevocations(entries, 300, kNow));
    EXPECT_EQ(Joined(entries), Entry("Alice", kNow - 10) + ";junk;" + Entry("dave", kNow + 50) +
                                   ";:5;eve:;frank:-3");
    // Nothing more is spent: the list stays as it is.
    const CStringArray before = entries;
    EXPECT_FALSE(DropSpentRevocations(entries, 300, kNow));
    EXPECT_EQ(entries, before);
}

TEST(RevokedSessionRule, EntriesSplitAsWritten)
{
    CRevokedSessionText split;
    const std::string entry = MakeRevocationEntry("DOM\\al:ice", 1800000120);
    ASSERT_TRUE(SplitRevokedSession(entry, split));
    EXPECT_EQ(split.encodedUser, "DOM%5Cal%3Aice");
    EXPECT_EQ(split.cutOff, 1800000120);
    for (const char* text : {"", "alice", "alice:", ":5", "alice:5x", "alice:-1", "alice: 5"})
        EXPECT_FALSE(SplitRevokedSession(text, split)) << text;
}

// ---- Through the store

std::string Property(const std::string& name, const std::string& value)
{
    return "    <property name=\"" + name + "\" value=\"" + value + "\"/>\n";
}

struct StoreCase
{
    const char* what;
    std::string file; // the properties of config.xml before
    std::function<void(CLocalSettings&)> change;
    // Another writer between this object's Load and Save: it gets the directory.
    std::function<void(const TempDir&, FakeClock&)> meanwhile;
    std::optional<std::string> revokedInFile; // RevokedSessions in the file after; nullopt: absent
    std::string revokedHere;                  // the list of the object after its save
    bool fileUnchanged = false;               // config.xml byte for byte as before
};

const std::string kIdle300 = Property("IdleTime", "300");
const std::string kSpentCarol = Entry("carol", kNow - 400);
const std::string kAliceInForce = Entry("alice", kNow - 10);
const std::string kDaveInForce = Entry("dave", kNow + 50);
const std::string kBobFresh = Entry("bob", kNow + 120);

void SetPort(CLocalSettings& settings) { settings.SetPort(8444); }

// What another program that loaded the file after this one did (it saves on the same clock).
std::function<void(const TempDir&, FakeClock&)> AnotherProgramRevokes(std::vector<std::string> list)
{
    return [list](const TempDir& dir, FakeClock& clock)
    {
        CLocalSettings other{CString(dir.Path()), clock};
        ASSERT_TRUE(other.Load());
        other.SetRevokedSessions(List(list));
        other.Save();
    };
}

// An editor (or an older version) that writes the list in place, spent entries and all.
std::function<void(const TempDir&, FakeClock&)> EditorWritesTheList(std::string from,
                                                                    std::string to)
{
    return [from, to](const TempDir& dir, FakeClock&)
    {
        std::string text = ReadFile(dir.ConfigPath());
        const size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        WriteFile(dir.ConfigPath(), text);
    };
}

std::vector<StoreCase> StoreCases()
{
    return {
        {"spent dropped; in force and entries not of the form kept, in order",
         kIdle300 + Property("RevokedSessions",
                             kSpentCarol + ";" + kAliceInForce + ";junk;" + kDaveInForce),
         SetPort, nullptr, kAliceInForce + ";junk;" + kDaveInForce,
         kAliceInForce + ";junk;" + kDaveInForce},
        {"nothing spent: the list is not rewritten",
         kIdle300 + Property("RevokedSessions", kAliceInForce + ";" + kDaveInForce), SetPort,
         nullptr, kAliceInForce + ";" + kDaveInForce, kAliceInForce + ";" + kDaveInForce},
        {"no change, no save: nothing is written, spent or not",
         kIdle300 + Property("RevokedSessions", kSpentCarol), [](CLocalSettings&) {}, nullptr,
         kSpentCarol, kSpentCarol, true},
        {"a longer MaxSessionLifetime keeps it",
         kIdle300 + Property("MaxSessionLifetime", "3600") +
             Property("RevokedSessions", kSpentCarol),
         SetPort, nullptr, kSpentCarol, kSpentCarol},
        {"the file's longer idle time counts while this object lowers it",
         Property("IdleTime", "3600") + Property("RevokedSessions", kSpentCarol),
         [](CLocalSettings& s) { s.SetIdleTime(300); }, nullptr, kSpentCarol, kSpentCarol},
        {"every entry spent: the key stays, empty",
         kIdle300 + Property("RevokedSessions", kSpentCarol), SetPort, nullptr, "", ""},
        {"a list changed here (a revocation) loses its spent entries too",
         kIdle300 + Property("RevokedSessions", kSpentCarol + ";" + kDaveInForce),
         [](CLocalSettings& s) {
             s.SetRevokedSessions(List({kSpentCarol, kDaveInForce, kBobFresh}));
         },
         nullptr, kDaveInForce + ";" + kBobFresh, kDaveInForce + ";" + kBobFresh},
        {"another program's fresh revocation stays (its save dropped the spent one)",
         kIdle300 + Property("RevokedSessions", kSpentCarol), SetPort,
         AnotherProgramRevokes({kSpentCarol, kBobFresh}), kBobFresh,
         // This object did not change the list and the file held nothing spent: its own stays.
         kSpentCarol},
        {"an editor's fresh revocation beside a spent one: the file's list, without it",
         kIdle300 + Property("RevokedSessions", kSpentCarol), SetPort,
         EditorWritesTheList(kSpentCarol, kSpentCarol + ";" + kBobFresh), kBobFresh, kBobFresh},
        {"a spent entry of the file with bytes the rules refuse blocks no save",
         kIdle300 + Property("RevokedSessions", "ca&#1;rol:" + std::to_string(kNow - 400) +
                                                    ";al&#2;ice:" + std::to_string(kNow - 10)),
         SetPort, nullptr, "al\x02ice:" + std::to_string(kNow - 10),
         "al\x02ice:" + std::to_string(kNow - 10)},
        {"no list in the file: none is written", kIdle300, SetPort, nullptr, std::nullopt, ""},
    };
}

std::optional<std::string> RevokedInFile(const std::string& path)
{
    for (const auto& [name, value] : PropertiesInFile(path))
    {
        if (name == "RevokedSessions")
            return value;
    }
    return std::nullopt;
}

TEST(RevokedSessionsSave, DropsTheSpentEntriesOfEverySave)
{
    for (const StoreCase& c : StoreCases())
    {
        SCOPED_TRACE(c.what);
        TempDir dir;
        FakeClock clock(kNow);
        WriteFile(dir.ConfigPath(),
                  ConfigWith(Property("CookieSecret", "0123456789abcdef") + c.file));
        CLocalSettings settings{CString(dir.Path()), clock};
        ASSERT_TRUE(settings.Load());
        c.change(settings);
        if (c.meanwhile)
            c.meanwhile(dir, clock);
        const std::string before = ReadFile(dir.ConfigPath());
        const bool restart = settings.m_bRestartRequired;
        settings.Save();

        EXPECT_EQ(RevokedInFile(dir.ConfigPath()), c.revokedInFile);
        EXPECT_EQ(Joined(settings.GetRevokedSessions()), c.revokedHere);
        if (c.fileUnchanged)
        {
            EXPECT_EQ(ReadFile(dir.ConfigPath()), before);
        }
        // Dropping is no change to report, to save again or to restart for, and writes no other
        // writer's list over. (The program that saved meanwhile wrote every key, Port too, so
        // this object's Port counts as written over: the store's rule for a key both changed.)
        EXPECT_TRUE(settings.GetChangedKeys().empty());
        const std::vector<SettingId>& overwritten = settings.GetOverwrittenKeys();
        EXPECT_EQ(std::count(overwritten.begin(), overwritten.end(), SettingId::RevokedSessions),
                  0);
        EXPECT_EQ(settings.m_bRestartRequired, restart);
        // The file reads back as what was written.
        CLocalSettings reread{CString(dir.Path()), clock};
        ASSERT_TRUE(reread.Load());
        EXPECT_EQ(Joined(reread.GetRevokedSessions()), c.revokedInFile.value_or(""));
    }
}

// With nothing spent, a save changes the file at the changed key only: the list's bytes stay.
TEST(RevokedSessionsSave, NothingSpentLeavesEveryOtherByte)
{
    TempDir dir;
    FakeClock clock(kNow);
    const std::string list = kAliceInForce + ";" + kDaveInForce;
    WriteFile(dir.ConfigPath(),
              ConfigWith(kIdle300 + Property("Port", "8080") + Property("RevokedSessions", list)));
    const std::string before = ReadFile(dir.ConfigPath());
    CLocalSettings settings{CString(dir.Path()), clock};
    ASSERT_TRUE(settings.Load());
    settings.SetPort(8444);
    settings.Save();
    std::string expected = before;
    expected.replace(expected.find("\"8080\""), 6, "\"8444\"");
    // Save writes every key into the file it read: the keys it lacked are appended; the rest is
    // the file as it was.
    const std::string after = ReadFile(dir.ConfigPath());
    EXPECT_EQ(after.substr(0, after.find("RevokedSessions")),
              expected.substr(0, expected.find("RevokedSessions")));
    EXPECT_NE(after.find(Property("RevokedSessions", list)), std::string::npos);
}

// The time is the clock's: the same entry stays while it can refuse a cookie, and goes with the
// first save after its limit.
TEST(RevokedSessionsSave, TheClockDecides)
{
    TempDir dir;
    FakeClock clock(kNow);
    WriteFile(dir.ConfigPath(), ConfigWith(kIdle300 + Property("RevokedSessions", kAliceInForce)));
    CLocalSettings settings{CString(dir.Path()), clock};
    ASSERT_TRUE(settings.Load());
    settings.SetPort(8444);
    settings.Save();
    EXPECT_EQ(RevokedInFile(dir.ConfigPath()), kAliceInForce);
    clock.Set(kNow - 10 + 300); // the limit
    settings.SetPort(8445);
    settings.Save();
    EXPECT_EQ(RevokedInFile(dir.ConfigPath()), "");
}

} // namespace
