// The settings model: what the setters change, the two flags, the path helpers.
#include "tests/settings/SettingsTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>

namespace
{

// Keeps order, duplicates and empty strings as given; the list tests below depend on that.
CStringArray List(std::initializer_list<const char*> items)
{
    CStringArray list;
    for (const char* item : items)
        list.Add(item);
    return list;
}

// A settings object freshly loaded from a directory without config.xml: defaults, flags clear.
class SettingsModel : public ::testing::Test
{
protected:
    // Checks the starting state with ASSERT, so a test that looks for a raised flag never runs on
    // an object that had it raised from the start.
    void SetUp() override
    {
        ASSERT_TRUE(settings.Load());
        ASSERT_FALSE(settings.m_bModified);
        ASSERT_FALSE(settings.m_bRestartRequired);
    }
    TempDir dir;
    CLocalSettings settings{CString(dir.Path())};
};

// The scalar keys have three C++ types. Behind these function objects a case has the same shape
// for each of them, so one loop can go through all keys.
struct ScalarCase
{
    const char* key;
    std::function<void(CLocalSettings&)> setEqual;   // sets the value it already has
    std::function<void(CLocalSettings&)> setOther;   // sets a different value
    std::function<bool(CLocalSettings&)> holdsOther; // the different value is stored
    bool restart;                                    // marked R
};

// A different value of each kind.
bool Other(bool value) { return !value; }
// 8080 becomes 8081. The result may lie outside the key's range, which does not matter here, since
// setters do not apply the rules.
int Other(int value) { return value + 1; }
// Appending always gives a different text, also for an empty default.
CString Other(const CString& value) { return value + "-other"; }

// Compares with the whole mask: should kRaisesRestart consist of several bits, a mere test for
// nonzero would also accept a key that has only some of them.
constexpr bool RaisesRestart(unsigned flags) { return (flags & kRaisesRestart) == kRaisesRestart; }

// One case per scalar key of the table; the default is the value a fresh Load leaves.
std::vector<ScalarCase> ScalarCases()
{
    using S = CLocalSettings;
    std::vector<ScalarCase> cases;
// Setter and getter names are pasted together from the key, so a key without a matching Set or Get
// does not compile. The default is cast to the key's C++ type so that the right overload of Other
// is chosen: a bare string literal would convert to bool in preference to CString.
#define SCALAR_CASE(key, type, def, flags)                                                         \
    cases.push_back({#key, [](S& s) { s.Set##key(OSTRA_SETTING_CTYPE(type)(def)); },               \
                     [](S& s) { s.Set##key(Other(OSTRA_SETTING_CTYPE(type)(def))); },              \
                     [](S& s) { return s.Get##key() == Other(OSTRA_SETTING_CTYPE(type)(def)); },   \
                     RaisesRestart(flags)});
#define SCALAR_CASE_IF_Bool(...) SCALAR_CASE(__VA_ARGS__)
#define SCALAR_CASE_IF_Int(...) SCALAR_CASE(__VA_ARGS__)
#define SCALAR_CASE_IF_String(...) SCALAR_CASE(__VA_ARGS__)
// List keys expand to nothing. Their setters raise the flags even for an equal list, so the scalar
// tests would fail on them; they are covered by kListCases.
#define SCALAR_CASE_IF_List(...)
// Pastes the type column onto the macro name, which selects one of the four variants above. The
// trailing ... takes up the columns of the table that the cases do not need.
#define SCALAR_CASE_OF(key, type, def, flags, ...) SCALAR_CASE_IF_##type(key, type, def, flags)
    OSTRA_SETTING_KEYS(SCALAR_CASE_OF)
#undef SCALAR_CASE_OF
    return cases;
}

// The keys whose change asks for a restart of the web service: those the filter reads at
// start-up (except the cookie secrets, which only the filter itself and the secret rotation set)
// and InternalOWAHost.
TEST(SettingKeys, RestartKeysAreTheDocumentedOnes)
{
    // Written out by hand rather than derived from the flags, so that a changed flag in the table
    // shows up as a difference.
    const std::set<std::string> documented = {"IdleTime",           "UsernameHeader",
                                              "ExcludedAddresses",  "ExcludedPaths",
                                              "IncludedPaths",      "LogoutPath",
                                              "VirtualWebPath",     "InternalOWAHost",
                                              "MaxSessionLifetime", "BackgroundRequests401",
                                              "RevokedSessions"};
    std::set<std::string> table;
    for (const SettingKey& key : kSettingKeys)
    {
        // Every key has to mark the settings as modified, whether it asks for a restart or not.
        EXPECT_NE(key.flags & kRaisesModified, 0u) << key.name;
        if (RaisesRestart(key.flags))
            table.insert(key.name);
    }
    // Comparing whole sets catches both a restart key that lost its flag and one that gained it by
    // accident.
    EXPECT_EQ(table, documented);
    // 23 of the filter and the configuration program, 7 of the sign-in service, 18 of its back
    // ends.
    EXPECT_EQ(ScalarCases().size(), 48u);
}

// The secrets, the optional keys (the previous cookie secret, the command line's keys and the
// sign-in service's and its back ends' keys), and the keys that the settings pages do not show.
TEST(SettingKeys, SecretAndOptionalKeys)
{
    const std::set<std::string> backends = {
        "SigninPamService",          "SigninLdapUri",
        "SigninLdapRequireTls",      "SigninLdapCaFile",
        "SigninLdapConnectTimeout",  "SigninLdapTimeout",
        "SigninLdapFollowReferrals", "SigninLdapUserDnTemplate",
        "SigninLdapSearchBase",      "SigninLdapSearchFilter",
        "SigninLdapBindDn",          "SigninLdapBindPasswordFile",
        "SigninLdapNameAttribute",   "SigninLdapGroups",
        "SigninLdapGroupAttribute",  "SigninLdapNesting",
        "SigninLdapNestingDepth",    "SigninLdapGroupBase"};
    // One set for each predicate, all filled in a single pass over the table and then compared
    // with the lists written out below.
    std::set<std::string> secret;
    std::set<std::string> optional;
    std::set<std::string> serviceKeys;
    std::set<std::string> offPages;
    for (const SettingKey& key : kSettingKeys)
    {
        if (IsSecretKey(key))
            secret.insert(key.name);
        if (IsOptionalKey(key))
            optional.insert(key.name);
        if (IsServiceKey(key))
            serviceKeys.insert(key.name);
        if (!IsOnPages(key))
            offPages.insert(key.name);
    }
    EXPECT_EQ(secret, (std::set<std::string>{"CookieSecret", "PreviousCookieSecret"}));
    std::set<std::string> service = {"SigninBackend",      "SigninPasswordFile", "SigninListen",
                                     "SigninBanFailures",  "SigninBanWindow",    "SigninBanTime",
                                     "SigninFailureDelay", "SigninOrigins"};
    service.insert(backends.begin(), backends.end());
    // The expectations build on each other: every service key is optional, and four more keys are
    // as well.
    std::set<std::string> expectedOptional = service;
    expectedOptional.insert(
        {"PreviousCookieSecret", "MaxSessionLifetime", "BackgroundRequests401", "RevokedSessions"});
    EXPECT_EQ(optional, expectedOptional);
    EXPECT_EQ(serviceKeys, service);
    std::set<std::string> expectedOffPages = service;
    // The same four keys again and CookieSecret, which the pages do not show although it is not
    // optional.
    expectedOffPages.insert({"CookieSecret", "PreviousCookieSecret", "MaxSessionLifetime",
                             "BackgroundRequests401", "RevokedSessions"});
    EXPECT_EQ(offPages, expectedOffPages);
    EXPECT_EQ(SettingKeyOf(SettingId::PreviousCookieSecret).defaultText, std::string());
    // 0 stands for no limit, so the list of revocations may grow beyond any fixed length.
    EXPECT_EQ(SettingKeyOf(SettingId::RevokedSessions).rule.maxChars, 0);
}

TEST_F(SettingsModel, ScalarSetterWithEqualValueChangesNothing)
{
    // Runs through all keys on one object without loading again: since no setter may change
    // anything, the flags have to stay clear to the end.
    for (const ScalarCase& c : ScalarCases())
    {
        SCOPED_TRACE(c.key);
        c.setEqual(settings);
        EXPECT_FALSE(settings.m_bModified);
        EXPECT_FALSE(settings.m_bRestartRequired);
        // Also shows that the other value really differs from the default, without which the next
        // test would prove nothing.
        EXPECT_FALSE(c.holdsOther(settings));
    }
}

TEST_F(SettingsModel, ScalarSetterWithNewValueSetsModifiedAndRestartOnlyForRestartKeys)
{
    for (const ScalarCase& c : ScalarCases())
    {
        SCOPED_TRACE(c.key);
        ASSERT_TRUE(settings.Load()); // both flags clear again
        c.setOther(settings);
        EXPECT_TRUE(c.holdsOther(settings));
        EXPECT_TRUE(settings.m_bModified);
        // Compared for equality, so a key that raises the restart flag without being marked for it
        // fails just as one that forgets to.
        EXPECT_EQ(settings.m_bRestartRequired, c.restart);
        // Setting the same value again keeps the flags as they are.
        settings.m_bModified = false;
        // The value is now the stored one, so the flag cleared by hand must stay clear.
        c.setOther(settings);
        EXPECT_FALSE(settings.m_bModified);
    }
}

TEST_F(SettingsModel, StringSettersCompareCaseSensitively)
{
    // This is the default after Load, hence no change; the same word in other capitals counts as a
    // new value and is stored as written.
    settings.SetServer("localhost");
    EXPECT_FALSE(settings.m_bModified);
    settings.SetServer("LocalHost");
    EXPECT_TRUE(settings.m_bModified);
    EXPECT_EQ(settings.GetServer(), "LocalHost");

    ASSERT_TRUE(settings.Load());
    // Differs from the default "/exchweb/bin/auth" in capitals only, and that is enough to ask for
    // a restart.
    settings.SetVirtualWebPath("/EXCHWEB/bin/auth");
    EXPECT_TRUE(settings.m_bModified);
    EXPECT_TRUE(settings.m_bRestartRequired);
}

TEST_F(SettingsModel, RestartFlagStaysSetWhenLaterChangesAreNotRestartKeys)
{
    settings.SetIdleTime(10);
    // Port is no restart key. Its setter may leave the flag alone but must not write false into
    // it, or the restart due for IdleTime would be lost.
    settings.SetPort(1);
    EXPECT_TRUE(settings.m_bRestartRequired);
    settings.SetIdleTime(10);
    EXPECT_TRUE(settings.m_bRestartRequired);
}

struct ListCase
{
    const char* key;
    void (CSettings::*set)(const CStringArray&);
    // Returns a reference to the stored list, not a copy, which matters where the list is handed
    // back to its own setter below.
    const CStringArray& (CSettings::*get)();
};

const ListCase kListCases[] = {
    {"ExcludedAddresses", &CSettings::SetExcludedAddresses, &CSettings::GetExcludedAddresses},
    {"ExcludedPaths", &CSettings::SetExcludedPaths, &CSettings::GetExcludedPaths},
    {"IncludedPaths", &CSettings::SetIncludedPaths, &CSettings::GetIncludedPaths},
};

TEST_F(SettingsModel, ListSettersCopyTheListAndAlwaysSetBothFlags)
{
    CSettings& base = settings; // called through the interface, as the pages do
    for (const ListCase& c : kListCases)
    {
        SCOPED_TRACE(c.key);
        ASSERT_TRUE(settings.Load());

        // A duplicate, an empty entry and a leading blank: the setter has to keep all of them and
        // does not tidy the list.
        CStringArray given = List({"/a", "", " b", "/a"});
        (base.*c.set)(given);
        EXPECT_TRUE(settings.m_bModified);
        EXPECT_TRUE(settings.m_bRestartRequired);
        EXPECT_EQ((base.*c.get)(), List({"/a", "", " b", "/a"}));

        // The stored list is a copy: the caller's later changes do not reach it.
        given.Add("/later");
        EXPECT_EQ((base.*c.get)().GetSize(), 4);

        // An equal list still raises both flags.
        ASSERT_TRUE(settings.Load());
        (base.*c.set)(List({}));
        // The list is already empty after Load, so this setter received an equal value and still
        // raised the flag; a scalar setter would have done nothing.
        EXPECT_TRUE(settings.m_bModified);
        EXPECT_TRUE(settings.m_bRestartRequired);
        EXPECT_TRUE((base.*c.get)().IsEmpty());

        // An empty list empties a filled one.
        (base.*c.set)(List({"x", "y"}));
        (base.*c.set)(List({}));
        EXPECT_TRUE((base.*c.get)().IsEmpty());

        // Handing the stored list itself back keeps it.
        (base.*c.set)(List({"x", "y"}));
        (base.*c.set)((base.*c.get)());
        // The argument was a reference to the very list being set. A setter that emptied its own
        // list before copying would have emptied the argument too and ended with nothing.
        EXPECT_EQ((base.*c.get)(), List({"x", "y"}));
    }
}

TEST_F(SettingsModel, SaveClearsModifiedButKeepsRestartAndLoadClearsBoth)
{
    settings.SetIdleTime(42);
    settings.Save();
    EXPECT_FALSE(settings.m_bModified);
    EXPECT_TRUE(settings.m_bRestartRequired);

    // The second save involves no restart key, yet the flag from the first remains: a save writes
    // the file but does not restart the service.
    settings.SetPort(81);
    settings.Save();
    EXPECT_FALSE(settings.m_bModified);
    EXPECT_TRUE(settings.m_bRestartRequired);

    // This change is never saved. Load drops it and returns both flags to clear, including the
    // restart flag left by IdleTime.
    settings.SetServer("x");
    ASSERT_TRUE(settings.Load());
    EXPECT_FALSE(settings.m_bModified);
    EXPECT_FALSE(settings.m_bRestartRequired);
}

TEST(SettingsConstruction, HoldsLocationEmptyStringsAndListsAndNoDocument)
{
    // The directory need not exist, because nothing is read before Load. The defaults come with
    // Load as well: Server is empty here but "localhost" after loading.
    TestableSettings settings(CString("/some/dir"));
    EXPECT_EQ(settings.GetConfigPath(), "/some/dir/config.xml");
    EXPECT_FALSE(settings.m_bRestartRequired);
    EXPECT_EQ(settings.m_pDocument, nullptr);
    for (const CString& text :
         {settings.GetServer(), settings.GetContext(), settings.GetSecret(),
          settings.GetUsernameHeader(), settings.GetCookieSecret(), settings.GetLogoutPath(),
          settings.GetVirtualWebPath(), settings.GetInternalOWAHost(), settings.GetDefaultPath(),
          settings.GetHelpURL()})
        EXPECT_TRUE(text.IsEmpty());
    EXPECT_TRUE(settings.GetExcludedAddresses().IsEmpty());
    EXPECT_TRUE(settings.GetExcludedPaths().IsEmpty());
    EXPECT_TRUE(settings.GetIncludedPaths().IsEmpty());
}

TEST(SettingsConstruction, OwnerDeletesThroughTheInterface)
{
    TempDir dir;
    WriteFile(dir.ConfigPath(),
              ConfigWith("    <property name=\"ExcludedPaths\" value=\"/a;/b\"/>\n"));
    // Held through a pointer to the base class, so the delete below depends on a virtual
    // destructor in CSettings. Without one it would be undefined behaviour, and the members of
    // CLocalSettings could be left behind.
    CSettings* settings = new CLocalSettings(CString(dir.Path()));
    ASSERT_TRUE(settings->Load());
    EXPECT_EQ(settings->GetExcludedPaths().GetSize(), 2);
    delete settings; // the leak checker sees whether the whole object, document included, went
}

struct PathCase
{
    // nullptr leaves the path as it is; "" is a value of its own and sets an empty path.
    const char* virtualWebPath;
    CString (CSettings::*helper)();
    const char* expected;
};

TEST_F(SettingsModel, PathHelpersAppendTheirPageToTheVirtualWebPath)
{
    // The order matters: all rows share one object, so the nullptr rows have to come first, while
    // the default path is still in place. The helpers put "/" and the page name after whatever is
    // stored and do not tidy the result: "/auth/" gives "/auth//bin", and an empty path gives
    // "/bin".
    const PathCase cases[] = {
        {nullptr, &CSettings::GetLoginPagePath, "/exchweb/bin/auth/owalogon.asp"},
        {nullptr, &CSettings::GetStyleSheetPath, "/exchweb/bin/auth/corvane.css"},
        {nullptr, &CSettings::GetImagePagePath, "/exchweb/bin/auth/image.asp"},
        {nullptr, &CSettings::GetMessagePagePath, "/exchweb/bin/auth/message.asp"},
        {nullptr, &CSettings::GetResetPagePath, "/exchweb/bin/auth/reset.asp"},
        {nullptr, &CSettings::GetBinPath, "/exchweb/bin/auth/bin"},
        {nullptr, &CSettings::GetLogoPath, "/exchweb/bin/auth/halvet-logo.gif"},
        {nullptr, &CSettings::GetOwaAuthPath, "/exchweb/bin/auth/owaauth.dll"},
        {nullptr, &CSettings::GetCheckUserPath, "/exchweb/bin/auth/checkUser.asp"},
        {"/auth/", &CSettings::GetLoginPagePath, "/auth//owalogon.asp"},
        {"/auth/", &CSettings::GetStyleSheetPath, "/auth//corvane.css"},
        {"/auth/", &CSettings::GetImagePagePath, "/auth//image.asp"},
        {"/auth/", &CSettings::GetMessagePagePath, "/auth//message.asp"},
        {"/auth/", &CSettings::GetResetPagePath, "/auth//reset.asp"},
        {"/auth/", &CSettings::GetBinPath, "/auth//bin"},
        {"/auth/", &CSettings::GetLogoPath, "/auth//halvet-logo.gif"},
        {"/auth/", &CSettings::GetOwaAuthPath, "/auth//owaauth.dll"},
        {"/auth/", &CSettings::GetCheckUserPath, "/auth//checkUser.asp"},
        {"", &CSettings::GetLoginPagePath, "/owalogon.asp"},
        {"", &CSettings::GetStyleSheetPath, "/corvane.css"},
        {"", &CSettings::GetImagePagePath, "/image.asp"},
        {"", &CSettings::GetMessagePagePath, "/message.asp"},
        {"", &CSettings::GetResetPagePath, "/reset.asp"},
        {"", &CSettings::GetBinPath, "/bin"},
        {"", &CSettings::GetLogoPath, "/halvet-logo.gif"},
        {"", &CSettings::GetOwaAuthPath, "/owaauth.dll"},
        {"", &CSettings::GetCheckUserPath, "/checkUser.asp"},
    };
    CSettings& base = settings;
    for (const PathCase& c : cases)
    {
        SCOPED_TRACE(c.expected);
        if (c.virtualWebPath != nullptr)
            settings.SetVirtualWebPath(c.virtualWebPath); // seen by the helper at once
        EXPECT_EQ((base.*c.helper)(), c.expected);
    }
}

} // namespace
