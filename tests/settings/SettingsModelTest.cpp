// The settings model: what the setters change, the two flags, the path helpers.
#include "tests/settings/SettingsTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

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
    void SetUp() override
    {
        ASSERT_TRUE(settings.Load());
        ASSERT_FALSE(settings.m_bModified);
        ASSERT_FALSE(settings.m_bRestartRequired);
    }
    TempDir dir;
    CLocalSettings settings{CString(dir.Path())};
};

struct ScalarCase
{
    const char* key;
    std::function<void(CLocalSettings&)> setEqual;   // sets the value it already has
    std::function<void(CLocalSettings&)> setOther;   // sets a different value
    std::function<bool(CLocalSettings&)> holdsOther; // the different value is stored
    bool restart;                                    // marked R
};

std::vector<ScalarCase> ScalarCases()
{
    using S = CLocalSettings;
    return {
        {"SSL", [](S& s) { s.SetSSL(false); }, [](S& s) { s.SetSSL(true); }, [](S& s) { return s.GetSSL(); }, false},
        {"PermitSelfSignedSSL", [](S& s) { s.SetPermitSelfSignedSSL(false); }, [](S& s) { s.SetPermitSelfSignedSSL(true); },
         [](S& s) { return s.GetPermitSelfSignedSSL(); }, false},
        {"Server", [](S& s) { s.SetServer("localhost"); }, [](S& s) { s.SetServer("auth.example"); },
         [](S& s) { return s.GetServer() == "auth.example"; }, false},
        {"Port", [](S& s) { s.SetPort(8080); }, [](S& s) { s.SetPort(8443); }, [](S& s) { return s.GetPort() == 8443; }, false},
        {"Context", [](S& s) { s.SetContext("corvane"); }, [](S& s) { s.SetContext("other"); },
         [](S& s) { return s.GetContext() == "other"; }, false},
        {"Secret", [](S& s) { s.SetSecret(""); }, [](S& s) { s.SetSecret("s3"); }, [](S& s) { return s.GetSecret() == "s3"; }, false},
        {"SingleChannel", [](S& s) { s.SetSingleChannel(true); }, [](S& s) { s.SetSingleChannel(false); },
         [](S& s) { return !s.GetSingleChannel(); }, false},
        {"DualChannel", [](S& s) { s.SetDualChannel(true); }, [](S& s) { s.SetDualChannel(false); },
         [](S& s) { return !s.GetDualChannel(); }, false},
        {"OnDemandDualChannel", [](S& s) { s.SetOnDemandDualChannel(false); }, [](S& s) { s.SetOnDemandDualChannel(true); },
         [](S& s) { return s.GetOnDemandDualChannel(); }, false},
        {"Passwords", [](S& s) { s.SetPasswords(true); }, [](S& s) { s.SetPasswords(false); },
         [](S& s) { return !s.GetPasswords(); }, false},
        {"SelfReset", [](S& s) { s.SetSelfReset(false); }, [](S& s) { s.SetSelfReset(true); },
         [](S& s) { return s.GetSelfReset(); }, false},
        {"AllowStandardAuth", [](S& s) { s.SetAllowStandardAuth(false); }, [](S& s) { s.SetAllowStandardAuth(true); },
         [](S& s) { return s.GetAllowStandardAuth(); }, false},
        {"IdleTime", [](S& s) { s.SetIdleTime(300); }, [](S& s) { s.SetIdleTime(600); },
         [](S& s) { return s.GetIdleTime() == 600; }, true},
        {"UsernameHeader", [](S& s) { s.SetUsernameHeader(""); }, [](S& s) { s.SetUsernameHeader("X-User"); },
         [](S& s) { return s.GetUsernameHeader() == "X-User"; }, true},
        {"CookieSecret", [](S& s) { s.SetCookieSecret(""); }, [](S& s) { s.SetCookieSecret("abc"); },
         [](S& s) { return s.GetCookieSecret() == "abc"; }, false},
        {"LogoutPath", [](S& s) { s.SetLogoutPath(""); }, [](S& s) { s.SetLogoutPath("/logout"); },
         [](S& s) { return s.GetLogoutPath() == "/logout"; }, true},
        {"VirtualWebPath", [](S& s) { s.SetVirtualWebPath("/exchweb/bin/auth"); }, [](S& s) { s.SetVirtualWebPath("/auth"); },
         [](S& s) { return s.GetVirtualWebPath() == "/auth"; }, true},
        {"InternalOWAHost", [](S& s) { s.SetInternalOWAHost(""); }, [](S& s) { s.SetInternalOWAHost("owa.internal"); },
         [](S& s) { return s.GetInternalOWAHost() == "owa.internal"; }, true},
        {"DefaultPath", [](S& s) { s.SetDefaultPath("/exchange"); }, [](S& s) { s.SetDefaultPath("/owa"); },
         [](S& s) { return s.GetDefaultPath() == "/owa"; }, false},
        {"HelpURL", [](S& s) { s.SetHelpURL(""); }, [](S& s) { s.SetHelpURL("http://help"); },
         [](S& s) { return s.GetHelpURL() == "http://help"; }, false},
    };
}

TEST_F(SettingsModel, ScalarSetterWithEqualValueChangesNothing)
{
    for (const ScalarCase& c : ScalarCases()) {
        SCOPED_TRACE(c.key);
        c.setEqual(settings);
        EXPECT_FALSE(settings.m_bModified);
        EXPECT_FALSE(settings.m_bRestartRequired);
        EXPECT_FALSE(c.holdsOther(settings));
    }
}

TEST_F(SettingsModel, ScalarSetterWithNewValueSetsModifiedAndRestartOnlyForRestartKeys)
{
    for (const ScalarCase& c : ScalarCases()) {
        SCOPED_TRACE(c.key);
        ASSERT_TRUE(settings.Load()); // both flags clear again
        c.setOther(settings);
        EXPECT_TRUE(c.holdsOther(settings));
        EXPECT_TRUE(settings.m_bModified);
        EXPECT_EQ(settings.m_bRestartRequired, c.restart);
        // Setting the same value again keeps the flags as they are.
        settings.m_bModified = false;
        c.setOther(settings);
        EXPECT_FALSE(settings.m_bModified);
    }
}

TEST_F(SettingsModel, StringSettersCompareCaseSensitively)
{
    settings.SetServer("localhost");
    EXPECT_FALSE(settings.m_bModified);
    settings.SetServer("LocalHost");
    EXPECT_TRUE(settings.m_bModified);
    EXPECT_EQ(settings.GetServer(), "LocalHost");

    ASSERT_TRUE(settings.Load());
    settings.SetVirtualWebPath("/EXCHWEB/bin/auth");
    EXPECT_TRUE(settings.m_bModified);
    EXPECT_TRUE(settings.m_bRestartRequired);
}

TEST_F(SettingsModel, RestartFlagStaysSetWhenLaterChangesAreNotRestartKeys)
{
    settings.SetIdleTime(10);
    settings.SetPort(1);
    EXPECT_TRUE(settings.m_bRestartRequired);
    settings.SetIdleTime(10);
    EXPECT_TRUE(settings.m_bRestartRequired);
}

struct ListCase
{
    const char* key;
    void (CSettings::*set)(const CStringArray&);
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
    for (const ListCase& c : kListCases) {
        SCOPED_TRACE(c.key);
        ASSERT_TRUE(settings.Load());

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
        EXPECT_EQ((base.*c.get)(), List({"x", "y"}));
    }
}

TEST_F(SettingsModel, SaveClearsModifiedButKeepsRestartAndLoadClearsBoth)
{
    settings.SetIdleTime(42);
    settings.Save();
    EXPECT_FALSE(settings.m_bModified);
    EXPECT_TRUE(settings.m_bRestartRequired);

    settings.SetPort(81);
    settings.Save();
    EXPECT_FALSE(settings.m_bModified);
    EXPECT_TRUE(settings.m_bRestartRequired);

    settings.SetServer("x");
    ASSERT_TRUE(settings.Load());
    EXPECT_FALSE(settings.m_bModified);
    EXPECT_FALSE(settings.m_bRestartRequired);
}

TEST(SettingsConstruction, HoldsLocationEmptyStringsAndListsAndNoDocument)
{
    TestableSettings settings(CString("/some/dir"));
    EXPECT_EQ(settings.GetConfigPath(), "/some/dir/config.xml");
    EXPECT_FALSE(settings.m_bRestartRequired);
    EXPECT_EQ(settings.m_pDocument, nullptr);
    for (const CString& text : {settings.GetServer(), settings.GetContext(), settings.GetSecret(),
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
    WriteFile(dir.ConfigPath(), ConfigWith("    <property name=\"ExcludedPaths\" value=\"/a;/b\"/>\n"));
    CSettings* settings = new CLocalSettings(CString(dir.Path()));
    ASSERT_TRUE(settings->Load());
    EXPECT_EQ(settings->GetExcludedPaths().GetSize(), 2);
    delete settings; // the leak checker sees whether the whole object, document included, went
}

struct PathCase
{
    const char* virtualWebPath;
    CString (CSettings::*helper)();
    const char* expected;
};

TEST_F(SettingsModel, PathHelpersAppendTheirPageToTheVirtualWebPath)
{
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
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.expected);
        if (c.virtualWebPath != nullptr)
            settings.SetVirtualWebPath(c.virtualWebPath); // seen by the helper at once
        EXPECT_EQ((base.*c.helper)(), c.expected);
    }
}

} // namespace
