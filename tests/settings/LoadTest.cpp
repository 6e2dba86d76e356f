// Reading config.xml: defaults, value encodings, which element counts, failures.
#include "tests/settings/SettingsTestSupport.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

CStringArray List(std::initializer_list<const char*> items)
{
    CStringArray list;
    for (const char* item : items)
        list.Add(item);
    return list;
}

std::string Property(const std::string& name, const std::string& value)
{
    return "    <property name=\"" + name + "\" value=\"" + value + "\"/>\n";
}

void ExpectDefaults(CLocalSettings& s)
{
    EXPECT_FALSE(s.GetSSL());
    EXPECT_FALSE(s.GetPermitSelfSignedSSL());
    EXPECT_EQ(s.GetServer(), "localhost");
    EXPECT_EQ(s.GetPort(), 8080);
    EXPECT_EQ(s.GetContext(), "corvane");
    EXPECT_EQ(s.GetSecret(), "");
    EXPECT_TRUE(s.GetSingleChannel());
    EXPECT_TRUE(s.GetDualChannel());
    EXPECT_FALSE(s.GetOnDemandDualChannel());
    EXPECT_TRUE(s.GetPasswords());
    EXPECT_FALSE(s.GetSelfReset());
    EXPECT_FALSE(s.GetAllowStandardAuth());
    EXPECT_EQ(s.GetIdleTime(), 300);
    EXPECT_EQ(s.GetUsernameHeader(), "");
    EXPECT_EQ(s.GetCookieSecret(), "");
    EXPECT_TRUE(s.GetExcludedAddresses().IsEmpty());
    EXPECT_TRUE(s.GetExcludedPaths().IsEmpty());
    EXPECT_TRUE(s.GetIncludedPaths().IsEmpty());
    EXPECT_EQ(s.GetLogoutPath(), "");
    EXPECT_EQ(s.GetVirtualWebPath(), "/exchweb/bin/auth");
    EXPECT_EQ(s.GetInternalOWAHost(), "");
    EXPECT_EQ(s.GetDefaultPath(), "/exchange");
    EXPECT_EQ(s.GetHelpURL(), "");
    EXPECT_FALSE(s.m_bModified);
    EXPECT_FALSE(s.m_bRestartRequired);
}

TEST(SettingsLoad, MissingFileGivesOneDebugLineAndAllDefaults)
{
    TempDir dir;
    CLocalSettings settings{CString(dir.Path())};
    DebugCapture capture;
    EXPECT_TRUE(settings.Load());
    std::vector<std::string> expected = {"Unable to load config file \"" + dir.ConfigPath() + "\"\n"};
    EXPECT_EQ(capture.Lines(), expected);
    ExpectDefaults(settings);
    EXPECT_TRUE(ListDirectory(dir.Path()).empty()); // reading writes nothing
}

TEST(SettingsLoad, WellFormedFileWithoutTheLayoutGivesDefaultsWithoutALine)
{
    const std::string files[] = {
        "<settings><Corvane><property name=\"Port\" value=\"1\"/></Corvane></settings>",
        "<configuration><Other><property name=\"Port\" value=\"1\"/></Other></configuration>",
        "<configuration><property name=\"Port\" value=\"1\"/></configuration>",
        "<configuration/>",
        // Property elements in other places do not count.
        "<configuration><Corvane><x><property name=\"Port\" value=\"1\"/></x></Corvane>"
        "<Corvane2><property name=\"Port\" value=\"1\"/></Corvane2></configuration>",
    };
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        TempDir dir;
        WriteFile(dir.ConfigPath(), file);
        CLocalSettings settings{CString(dir.Path())};
        DebugCapture capture;
        EXPECT_TRUE(settings.Load());
        EXPECT_TRUE(capture.Lines().empty());
        ExpectDefaults(settings);
    }
}

struct IntCase
{
    const char* value; // nullptr: the element has no value attribute
    int expected;
};

TEST(SettingsLoad, IntegerValues)
{
    const IntCase cases[] = {
        {"443", 443},
        {"80abc", 80},
        {"abc", 0},
        {"", 0},
        {nullptr, -1}, // the default of the key
        {"  42", 42},
        {"\t7", 7},
        {"-5", -5},
        {"+9", 9},
        {"- 5", 0},
        {"0x10", 0},
        {"007", 7},
        {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN},
        // Beyond the 32-bit range the value saturates.
        {"2147483648", INT_MAX},
        {"99999999999999999999999", INT_MAX},
        {"-2147483649", INT_MIN},
        {"-99999999999999999999999", INT_MIN},
        {"4294967376", INT_MAX}, // would wrap to 80
    };
    struct Key
    {
        const char* name;
        int defaultValue;
        int (CSettings::*get)();
    };
    const Key keys[] = {{"Port", 8080, &CSettings::GetPort}, {"IdleTime", 300, &CSettings::GetIdleTime}};
    for (const Key& key : keys) {
        for (const IntCase& c : cases) {
            SCOPED_TRACE(std::string(key.name) + " = " + (c.value != nullptr ? c.value : "(no value)"));
            TempDir dir;
            std::string element = c.value != nullptr ? Property(key.name, c.value)
                                                     : "    <property name=\"" + std::string(key.name) + "\"/>\n";
            WriteFile(dir.ConfigPath(), ConfigWith(element));
            CLocalSettings settings{CString(dir.Path())};
            ASSERT_TRUE(settings.Load());
            CSettings& base = settings;
            EXPECT_EQ((base.*key.get)(), c.value != nullptr ? c.expected : key.defaultValue);
        }
    }
}

TEST(SettingsLoad, IntegerTextParsing)
{
    EXPECT_EQ(ParseIntValue(nullptr), 0);
    EXPECT_EQ(ParseIntValue(" \n\r\v\f-12x"), -12);
    EXPECT_EQ(ParseIntValue("--1"), 0);
    EXPECT_EQ(ParseIntValue("-0"), 0);
    EXPECT_EQ(ParseIntValue("21474836470000000000000000000000000000"), INT_MAX);
}

struct BoolCase
{
    const char* value;
    bool withDefaultFalse; // read as SSL (default false)
    bool withDefaultTrue;  // read as SingleChannel (default true)
};

TEST(SettingsLoad, BoolValues)
{
    const BoolCase cases[] = {
        {"true", true, true},   {"TRUE", true, true},     {"tRuE", true, true},    {"1", true, true},
        {"false", false, false}, {"FALSE", false, false}, {"False", false, false}, {"0", false, false},
        {"Yes", false, true},   {"no", false, true},      {"01", false, true},     {"", false, true},
        {" true", false, true}, {"true ", false, true},   {"2", false, true},      {"00", false, true},
    };
    for (const BoolCase& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.value + "\"");
        TempDir dir;
        WriteFile(dir.ConfigPath(), ConfigWith(Property("SSL", c.value) + Property("SingleChannel", c.value)));
        CLocalSettings settings{CString(dir.Path())};
        ASSERT_TRUE(settings.Load());
        EXPECT_EQ(settings.GetSSL(), c.withDefaultFalse);
        EXPECT_EQ(settings.GetSingleChannel(), c.withDefaultTrue);
    }
}

TEST(SettingsLoad, StringValuesAreTakenAsTheyAre)
{
    TempDir dir;
    WriteFile(dir.ConfigPath(), ConfigWith(Property("Server", "") + Property("Context", " spaced  ") +
                                           Property("Secret", "a&amp;b&lt;c&quot;d") +
                                           "    <property name=\"HelpURL\"/>\n" +
                                           Property("UsernameHeader", "X-Us\xC3\xA9r")));
    CLocalSettings settings{CString(dir.Path())};
    ASSERT_TRUE(settings.Load());
    EXPECT_EQ(settings.GetServer(), ""); // empty, not the default
    EXPECT_EQ(settings.GetContext(), " spaced  ");
    EXPECT_EQ(settings.GetSecret(), "a&b<c\"d");
    EXPECT_EQ(settings.GetHelpURL(), "");
    EXPECT_EQ(settings.GetUsernameHeader(), "X-Us\xC3\xA9r");
}

struct ListValueCase
{
    const char* value;
    CStringArray expected;
};

TEST(SettingsLoad, ListValuesSplitAtSemicolons)
{
    const ListValueCase cases[] = {
        {"", List({})},
        {";", List({})},
        {";;;", List({})},
        {"/a", List({"/a"})},
        {";/a;;/b;", List({"/a", "/b"})},
        {" /a; b ;c", List({" /a", " b ", "c"})},
        {"a;b c", List({"a", "b c"})},
        {"/a;/a", List({"/a", "/a"})},
    };
    for (const ListValueCase& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.value + "\"");
        TempDir dir;
        WriteFile(dir.ConfigPath(), ConfigWith(Property("ExcludedAddresses", c.value) + Property("ExcludedPaths", c.value) +
                                               Property("IncludedPaths", c.value)));
        CLocalSettings settings{CString(dir.Path())};
        ASSERT_TRUE(settings.Load());
        EXPECT_EQ(settings.GetExcludedAddresses(), c.expected);
        EXPECT_EQ(settings.GetExcludedPaths(), c.expected);
        EXPECT_EQ(settings.GetIncludedPaths(), c.expected);
        // The list setters ran, yet the loaded object reports nothing changed.
        EXPECT_FALSE(settings.m_bModified);
        EXPECT_FALSE(settings.m_bRestartRequired);
    }
}

TEST(SettingsLoad, FirstElementWithTheNameCounts)
{
    struct Case
    {
        const char* what;
        std::string properties;
        int expectedIdleTime;
    };
    const Case cases[] = {
        {"two elements", Property("IdleTime", "60") + Property("IdleTime", "90"), 60},
        {"first without value", "    <property name=\"IdleTime\"/>\n" + Property("IdleTime", "90"), 300},
        {"other case is another key", Property("idletime", "60") + Property("IDLETIME", "61"), 300},
        {"other case before the key", Property("idletime", "60") + Property("IdleTime", "70"), 70},
        {"name with blanks", Property(" IdleTime", "60") + Property("IdleTime ", "61"), 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        WriteFile(dir.ConfigPath(), ConfigWith(c.properties));
        CLocalSettings settings{CString(dir.Path())};
        ASSERT_TRUE(settings.Load());
        EXPECT_EQ(settings.GetIdleTime(), c.expectedIdleTime);
    }
}

TEST(SettingsLoad, LowerCaseSslDoesNotMatchSSL)
{
    TempDir dir;
    WriteFile(dir.ConfigPath(), ConfigWith(Property("ssl", "true") + Property("port", "1")));
    CLocalSettings settings{CString(dir.Path())};
    ASSERT_TRUE(settings.Load());
    EXPECT_FALSE(settings.GetSSL());
    EXPECT_EQ(settings.GetPort(), 8080);
}

TEST(SettingsLoad, EveryKeyIsRead)
{
    TempDir dir;
    WriteFile(dir.ConfigPath(),
              ConfigWith(Property("SSL", "true") + Property("PermitSelfSignedSSL", "true") + Property("Server", "s") +
                         Property("Port", "1") + Property("Context", "c") + Property("Secret", "t") +
                         Property("SingleChannel", "false") + Property("DualChannel", "false") +
                         Property("OnDemandDualChannel", "true") + Property("Passwords", "false") +
                         Property("SelfReset", "true") + Property("AllowStandardAuth", "true") +
                         Property("IdleTime", "2") + Property("UsernameHeader", "u") + Property("CookieSecret", "k") +
                         Property("ExcludedAddresses", "10.0.0.1") + Property("ExcludedPaths", "/x;/y") +
                         Property("IncludedPaths", "/i") + Property("LogoutPath", "/lo") +
                         Property("VirtualWebPath", "/v") + Property("InternalOWAHost", "h") +
                         Property("DefaultPath", "/d") + Property("HelpURL", "/help")));
    CLocalSettings s{CString(dir.Path())};
    DebugCapture capture;
    ASSERT_TRUE(s.Load());
    EXPECT_TRUE(capture.Lines().empty());
    EXPECT_TRUE(s.GetSSL());
    EXPECT_TRUE(s.GetPermitSelfSignedSSL());
    EXPECT_EQ(s.GetServer(), "s");
    EXPECT_EQ(s.GetPort(), 1);
    EXPECT_EQ(s.GetContext(), "c");
    EXPECT_EQ(s.GetSecret(), "t");
    EXPECT_FALSE(s.GetSingleChannel());
    EXPECT_FALSE(s.GetDualChannel());
    EXPECT_TRUE(s.GetOnDemandDualChannel());
    EXPECT_FALSE(s.GetPasswords());
    EXPECT_TRUE(s.GetSelfReset());
    EXPECT_TRUE(s.GetAllowStandardAuth());
    EXPECT_EQ(s.GetIdleTime(), 2);
    EXPECT_EQ(s.GetUsernameHeader(), "u");
    EXPECT_EQ(s.GetCookieSecret(), "k");
    EXPECT_EQ(s.GetExcludedAddresses(), List({"10.0.0.1"}));
    EXPECT_EQ(s.GetExcludedPaths(), List({"/x", "/y"}));
    EXPECT_EQ(s.GetIncludedPaths(), List({"/i"}));
    EXPECT_EQ(s.GetLogoutPath(), "/lo");
    EXPECT_EQ(s.GetVirtualWebPath(), "/v");
    EXPECT_EQ(s.GetInternalOWAHost(), "h");
    EXPECT_EQ(s.GetDefaultPath(), "/d");
    EXPECT_EQ(s.GetHelpURL(), "/help");
}

TEST(SettingsLoad, LoadAgainReadsEverythingAfreshAndClearsTheFlags)
{
    TempDir dir;
    WriteFile(dir.ConfigPath(), ConfigWith(Property("Port", "1") + Property("ExcludedPaths", "/a")));
    CLocalSettings settings{CString(dir.Path())};
    ASSERT_TRUE(settings.Load());
    EXPECT_EQ(settings.GetPort(), 1);
    settings.SetIdleTime(5);
    WriteFile(dir.ConfigPath(), ConfigWith(Property("Port", "2")));
    ASSERT_TRUE(settings.Load());
    EXPECT_EQ(settings.GetPort(), 2);
    EXPECT_EQ(settings.GetIdleTime(), 300);
    EXPECT_TRUE(settings.GetExcludedPaths().IsEmpty());
    EXPECT_FALSE(settings.m_bModified);
    EXPECT_FALSE(settings.m_bRestartRequired);
}

TEST(SettingsLoad, ConfigPathJoinsWithSlash)
{
    const std::pair<const char*, const char*> cases[] = {
        {"/opt/filter", "/opt/filter/config.xml"},
        {"", "/config.xml"},
        {"http://example.invalid/base", "http://example.invalid/base/config.xml"},
        {"relative", "relative/config.xml"},
    };
    for (const auto& [location, path] : cases)
        EXPECT_EQ(CLocalSettings(CString(location)).GetConfigPath(), path);
}

TEST(SettingsLoad, WebLocationIsNotFetchedAndSaveRaises)
{
    for (const char* location : {"http://127.0.0.1:9/cfg", "HTTPS://127.0.0.1:9", "hTtP", "Http:relative"}) {
        SCOPED_TRACE(location);
        CLocalSettings settings{CString(location)};
        DebugCapture capture;
        EXPECT_TRUE(settings.Load());
        std::vector<std::string> expected = {std::string("Unable to load config file \"") + location + "/config.xml\"\n"};
        EXPECT_EQ(capture.Lines(), expected);
        ExpectDefaults(settings);

        settings.SetPort(1);
        try {
            settings.Save();
            ADD_FAILURE() << "Save wrote to a web address";
        } catch (const CComError& e) {
            EXPECT_TRUE(FAILED(e.Error()));
        }
        EXPECT_TRUE(settings.m_bModified);
    }
    // "http" must be the first four characters.
    CLocalSettings local{CString("htt")};
    EXPECT_EQ(local.GetConfigPath(), "htt/config.xml");
}

TEST(SettingsLoad, NoDocumentReturnsFalseAndReadsNothing)
{
    TempDir dir;
    WriteFile(dir.ConfigPath(), ConfigWith(Property("Port", "1")));
    NoDocumentSettings settings{CString(dir.Path())};
    settings.SetIdleTime(7);
    DebugCapture capture;
    EXPECT_FALSE(settings.Load());
    EXPECT_TRUE(capture.Lines().empty());
    EXPECT_EQ(settings.GetIdleTime(), 7);
    EXPECT_EQ(settings.GetServer(), "");
    EXPECT_TRUE(settings.m_bModified);
    EXPECT_TRUE(settings.m_bRestartRequired);
}

} // namespace
