// Reading config.xml: defaults, value encodings, which element counts, failures.
#include "tests/settings/SettingsTestSupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Keeps the order and any duplicates of the items, which matters because the list tests compare
// whole arrays.
CStringArray List(std::initializer_list<const char*> items)
{
    CStringArray list;
    for (const char* item : items)
        list.Add(item);
    return list;
}

// The value goes in unescaped, so a caller that needs & or < must pass the entity itself. The four
// leading blanks and the line end are part of the line and column numbers that OutcomeTable
// expects; changing them shifts those messages.
std::string Property(const std::string& name, const std::string& value)
{
    return "    <property name=\"" + name + "\" value=\"" + value + "\"/>\n";
}

// Every getter gives its key's default (the table's defaults are pinned against the documented
// complete file by SettingsSave.AfterMissingFileWritesAll23KeysInOrder).
void ExpectDefaults(CLocalSettings& s)
{
    for (const SettingKey& key : kSettingKeys)
        EXPECT_EQ(GetSettingText(s, key), key.defaultText) << key.name;
    EXPECT_FALSE(s.m_bModified);
    EXPECT_FALSE(s.m_bRestartRequired);
}

TEST(SettingsLoad, MissingFileGivesOneDebugLineAndAllDefaults)
{
    TempDir dir;
    CLocalSettings settings{CString(dir.Path())};
    DebugCapture capture;
    // Load returns true although there is no file; a missing file is a normal start with defaults,
    // not a failure.
    EXPECT_TRUE(settings.Load());
    std::vector<std::string> expected = {"Unable to load config file \"" + dir.ConfigPath() +
                                         "\"\n"};
    EXPECT_EQ(capture.Lines(), expected);
    ExpectDefaults(settings);
    EXPECT_TRUE(ListDirectory(dir.Path()).empty()); // reading writes nothing
}

TEST(SettingsLoad, WellFormedFileWithoutTheLayoutGivesDefaultsWithoutALineAndIsUnreadable)
{
    struct Case
    {
        std::string file;
        const char* error; // empty: read
    };
    const Case cases[] = {
        {"<settings><Corvane><property name=\"Port\" value=\"1\"/></Corvane></settings>",
         "it is not a settings file (its document element is <settings>, not <configuration>)"},
        {"<configuration><Other><property name=\"Port\" value=\"1\"/></Other></configuration>",
         "it is not a settings file (<configuration> holds no <Corvane> element)"},
        {"<configuration><property name=\"Port\" value=\"1\"/></configuration>",
         "it is not a settings file (<configuration> holds no <Corvane> element)"},
        {"<configuration/>", "it is not a settings file (<configuration> holds no <Corvane> "
                             "element)"},
        // Property elements in other places do not count; the layout is there.
        {"<configuration><Corvane><x><property name=\"Port\" value=\"1\"/></x></Corvane>"
         "<Corvane2><property name=\"Port\" value=\"1\"/></Corvane2></configuration>",
         ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.file);
        TempDir dir;
        WriteFile(dir.ConfigPath(), c.file);
        CLocalSettings settings{CString(dir.Path())};
        DebugCapture capture;
        EXPECT_TRUE(settings.Load());
        // A file that parses but has the wrong layout prints no debug line, unlike one that fails
        // to parse. The reason is found through GetLoadError alone.
        EXPECT_TRUE(capture.Lines().empty());
        ExpectDefaults(settings);
        // The error column also selects the expected outcome: an empty text means Read, other text
        // means Unreadable. The last case is Read because Corvane exists, even though neither
        // nested nor foreign property elements supply a port.
        EXPECT_EQ(settings.GetLoadOutcome(), *c.error == '\0'
                                                 ? CLocalSettings::LoadOutcome::Read
                                                 : CLocalSettings::LoadOutcome::Unreadable);
        EXPECT_EQ(std::string(settings.GetLoadError().GetString()), c.error);
    }
}

// The three outcomes of Load: read, no file (the first start), and a file that is there but
// cannot be read, which holds someone's settings and must never be written over.
TEST(SettingsLoad, OutcomeTable)
{
    using Outcome = CLocalSettings::LoadOutcome;
    struct Case
    {
        const char* what;
        // A std::function rather than a plain function pointer, because the lambdas made by the
        // file helper below capture their bytes.
        std::function<std::string(const TempDir&)> make; // gives the location
        Outcome outcome;
        const char* error;  // GetLoadError (Unreadable only)
        bool debugLine;     // "Unable to load config file ..."
        const char* server; // GetServer afterwards
    };
    // Returns a lambda that owns a copy of the bytes. The cases pass temporaries such as
    // good.substr(...), which are gone by the time the loop calls make.
    auto file = [](std::string bytes)
    {
        return [bytes](const TempDir& d)
        {
            WriteFile(d.ConfigPath(), bytes);
            return d.Path();
        };
    };
    const std::string good =
        ConfigWith(Property("Server", "auth.example.org") + Property("Port", "8443"));
    const Case cases[] = {
        {"a complete file", file(good), Outcome::Read, "", false, "auth.example.org"},
        {"an empty Corvane", file("<configuration><Corvane/></configuration>"), Outcome::Read, "",
         false, "localhost"},
        {"no file", [](const TempDir& d) { return d.Path(); }, Outcome::NoFile, "", true,
         "localhost"},
        {"a link to nothing",
         [](const TempDir& d)
         {
             // A dangling link counts as no file rather than as an unreadable one, so it is
             // treated like a first start.
             EXPECT_EQ(::symlink("nowhere.xml", d.ConfigPath().c_str()), 0);
             return d.Path();
         },
         Outcome::NoFile, "", true, "localhost"},
        {"a location that does not exist", [](const TempDir& d) { return d.File("missing"); },
         Outcome::NoFile, "", true, "localhost"},
        {"cut in an element", file(good.substr(0, good.find("Port") - 12)), Outcome::Unreadable,
         "it is not well-formed XML (Error parsing start element tag) at line 5, column 8", true,
         "localhost"},
        {"cut in an attribute", file(good.substr(0, good.find("8443"))), Outcome::Unreadable,
         "it is not well-formed XML (Error parsing element attribute) at line 5, column 33", true,
         "localhost"},
        {"cut after an element", file(good.substr(0, good.find("</Corvane>"))), Outcome::Unreadable,
         "it is not well-formed XML (Start-end tags mismatch) at line 6, column 2", true,
         "localhost"},
        {"an empty file", file(""), Outcome::Unreadable,
         "it is not well-formed XML (No document element found) at line 1, column 1", true,
         "localhost"},
        {"not XML at all", file("Server=auth.example.org\n"), Outcome::Unreadable,
         "it is not well-formed XML (No document element found) at line 2, column 1", true,
         "localhost"},
        {"a directory",
         [](const TempDir& d)
         {
             EXPECT_EQ(::mkdir(d.ConfigPath().c_str(), 0755), 0);
             return d.Path();
         },
         Outcome::Unreadable, "it is a directory", true, "localhost"},
        {"another document", file("<html><body/></html>"), Outcome::Unreadable,
         "it is not a settings file (its document element is <html>, not <configuration>)", false,
         "localhost"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // The location comes from make and not from dir, because one case points at a directory
        // that does not exist.
        const std::string location = c.make(dir);
        CLocalSettings settings{CString(location)};
        // Before the first Load the outcome is NotLoaded, which keeps an object that was never
        // loaded apart from one that found no file.
        EXPECT_EQ(settings.GetLoadOutcome(), Outcome::NotLoaded);
        DebugCapture capture;
        // True for each case in the table, damaged files included, so a caller has to ask
        // GetLoadOutcome before it relies on the values.
        EXPECT_TRUE(settings.Load());
        EXPECT_EQ(settings.GetLoadOutcome(), c.outcome);
        EXPECT_EQ(std::string(settings.GetLoadError().GetString()), c.error);
        std::vector<std::string> lines;
        if (c.debugLine)
            lines.push_back("Unable to load config file \"" + location + "/config.xml\"\n");
        EXPECT_EQ(capture.Lines(), lines);
        // A damaged file contributes none of its values. In "cut after an element" the Server
        // element is complete in the text, and the getter still gives localhost.
        EXPECT_EQ(settings.GetServer(), c.server);
        EXPECT_FALSE(settings.m_bModified);
    }
}

TEST(SettingsLoad, OutcomeOfALaterLoadReplacesTheEarlierOne)
{
    // One object goes through NoFile, Unreadable and Read in turn, with the file changed
    // underneath it between the loads.
    TempDir dir;
    CLocalSettings settings{CString(dir.Path())};
    ASSERT_TRUE(settings.Load());
    EXPECT_EQ(settings.GetLoadOutcome(), CLocalSettings::LoadOutcome::NoFile);
    WriteFile(dir.ConfigPath(), "<configuration><Corvane>");
    ASSERT_TRUE(settings.Load());
    EXPECT_EQ(settings.GetLoadOutcome(), CLocalSettings::LoadOutcome::Unreadable);
    EXPECT_FALSE(settings.GetLoadError().IsEmpty());
    WriteFile(dir.ConfigPath(), ConfigWith(Property("Port", "1")));
    ASSERT_TRUE(settings.Load());
    EXPECT_EQ(settings.GetLoadOutcome(), CLocalSettings::LoadOutcome::Read);
    // The error text of the second load must be gone; a stale one would contradict the Read
    // outcome.
    EXPECT_TRUE(settings.GetLoadError().IsEmpty());
    EXPECT_EQ(settings.GetPort(), 1);
}

struct IntCase
{
    const char* value; // nullptr: the element has no value attribute
    int expected;
};

TEST(SettingsLoad, IntegerValues)
{
    // The accepted form is leading blanks, one optional sign, then decimal digits up to the first
    // other character. So "80abc" gives 80, "- 5" gives 0 because a blank follows the sign, "0x10"
    // gives 0 because reading stops at the x, and "007" is 7 with no octal meaning. Text without
    // leading digits gives 0, not the default.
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
    const Key keys[] = {{"Port", 8080, &CSettings::GetPort},
                        {"IdleTime", 300, &CSettings::GetIdleTime}};
    // Each text is tried with two keys whose defaults differ, so a result that came from a default
    // instead of the parser would not match in both.
    for (const Key& key : keys)
    {
        for (const IntCase& c : cases)
        {
            SCOPED_TRACE(std::string(key.name) + " = " +
                         (c.value != nullptr ? c.value : "(no value)"));
            TempDir dir;
            std::string element = c.value != nullptr
                                      ? Property(key.name, c.value)
                                      : "    <property name=\"" + std::string(key.name) + "\"/>\n";
            WriteFile(dir.ConfigPath(), ConfigWith(element));
            CLocalSettings settings{CString(dir.Path())};
            ASSERT_TRUE(settings.Load());
            CSettings& base = settings;
            // A missing value attribute gives the key's default, 8080 or 300, while an empty value
            // parses to 0. The -1 in the table's nullptr row is never compared.
            EXPECT_EQ((base.*key.get)(), c.value != nullptr ? c.expected : key.defaultValue);
        }
    }
}

TEST(SettingsLoad, IntegerTextParsing)
{
    // The parser itself gives 0 for a null pointer. That a key without a value gets its default is
    // therefore decided before the parser's result is used.
    EXPECT_EQ(ParseIntValue(nullptr), 0);
    // Line feed, carriage return, vertical tab and form feed are skipped like blanks, and the x
    // ends the number.
    EXPECT_EQ(ParseIntValue(" \n\r\v\f-12x"), -12);
    // Just one sign is accepted; the second minus is not a digit, so no digits are read.
    EXPECT_EQ(ParseIntValue("--1"), 0);
    EXPECT_EQ(ParseIntValue("-0"), 0);
    // The first ten digits are exactly INT_MAX and the zeros after them go far beyond 64 bits. The
    // limit must hold while digits are still being read; a check on a finished 64-bit number would
    // come too late.
    EXPECT_EQ(ParseIntValue("21474836470000000000000000000000000000"), INT_MAX);
}

// The same text is read under both defaults. Equal columns mean the text was recognised; false and
// true side by side mean it was not, and each key kept its own default.
struct BoolCase
{
    const char* value;
    bool withDefaultFalse; // read as SSL (default false)
    bool withDefaultTrue;  // read as SingleChannel (default true)
};

TEST(SettingsLoad, BoolValues)
{
    // Recognised are true and false in upper, lower or mixed case, and the single characters 1 and
    // 0. Blanks are not trimmed and numbers are not evaluated, so " true", "01" and "2" all leave
    // the default in place.
    const BoolCase cases[] = {
        {"true", true, true},    {"TRUE", true, true},    {"tRuE", true, true},
        {"1", true, true},       {"false", false, false}, {"FALSE", false, false},
        {"False", false, false}, {"0", false, false},     {"Yes", false, true},
        {"no", false, true},     {"01", false, true},     {"", false, true},
        {" true", false, true},  {"true ", false, true},  {"2", false, true},
        {"00", false, true},
    };
    for (const BoolCase& c : cases)
    {
        SCOPED_TRACE(std::string("\"") + c.value + "\"");
        TempDir dir;
        WriteFile(dir.ConfigPath(),
                  ConfigWith(Property("SSL", c.value) + Property("SingleChannel", c.value)));
        CLocalSettings settings{CString(dir.Path())};
        ASSERT_TRUE(settings.Load());
        EXPECT_EQ(settings.GetSSL(), c.withDefaultFalse);
        EXPECT_EQ(settings.GetSingleChannel(), c.withDefaultTrue);
    }
}

TEST(SettingsLoad, StringValuesAreTakenAsTheyAre)
{
    TempDir dir;
    WriteFile(dir.ConfigPath(),
              ConfigWith(Property("Server", "") + Property("Context", " spaced  ") +
                         Property("Secret", "a&amp;b&lt;c&quot;d") +
                         "    <property name=\"HelpURL\"/>\n" +
                         Property("UsernameHeader", "X-Us\xC3\xA9r")));
    CLocalSettings settings{CString(dir.Path())};
    ASSERT_TRUE(settings.Load());
    EXPECT_EQ(settings.GetServer(), ""); // empty, not the default
    // Blanks at both ends survive; string values are not trimmed.
    EXPECT_EQ(settings.GetContext(), " spaced  ");
    // The entities are decoded by the XML parser, so the getter gives the plain characters.
    EXPECT_EQ(settings.GetSecret(), "a&b<c\"d");
    EXPECT_EQ(settings.GetHelpURL(), "");
    // The two bytes of the UTF-8 character come back unchanged, with no conversion to another
    // character set.
    EXPECT_EQ(settings.GetUsernameHeader(), "X-Us\xC3\xA9r");
}

struct ListValueCase
{
    const char* value;
    CStringArray expected;
};

TEST(SettingsLoad, ListValuesSplitAtSemicolons)
{
    // Empty pieces are dropped, while blanks, order and duplicates are kept. ";/a;;/b;" splits
    // into five pieces, three of them empty, which leaves /a and /b.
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
    for (const ListValueCase& c : cases)
    {
        SCOPED_TRACE(std::string("\"") + c.value + "\"");
        TempDir dir;
        WriteFile(dir.ConfigPath(), ConfigWith(Property("ExcludedAddresses", c.value) +
                                               Property("ExcludedPaths", c.value) +
                                               Property("IncludedPaths", c.value)));
        CLocalSettings settings{CString(dir.Path())};
        ASSERT_TRUE(settings.Load());
        EXPECT_EQ(settings.GetExcludedAddresses(), c.expected);
        EXPECT_EQ(settings.GetExcludedPaths(), c.expected);
        EXPECT_EQ(settings.GetIncludedPaths(), c.expected);
        // The list setters ran, yet the loaded object reports nothing changed.
        EXPECT_FALSE(settings.m_bModified);
        // SetIdleTime outside a load raises this flag, as NoDocumentReturnsFalseAndReadsNothing
        // shows, so Load must not leave such traces of its own.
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
    // The search ends at the first element whose name matches exactly, even if it has no value:
    // that case gives the default 300 and not the 90 that follows. Letter case and blanks are part
    // of the name, so "idletime" is passed over and the later IdleTime gives 70.
    const Case cases[] = {
        {"two elements", Property("IdleTime", "60") + Property("IdleTime", "90"), 60},
        {"first without value", "    <property name=\"IdleTime\"/>\n" + Property("IdleTime", "90"),
         300},
        {"other case is another key", Property("idletime", "60") + Property("IDLETIME", "61"), 300},
        {"other case before the key", Property("idletime", "60") + Property("IdleTime", "70"), 70},
        {"name with blanks", Property(" IdleTime", "60") + Property("IdleTime ", "61"), 300},
    };
    for (const Case& c : cases)
    {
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
    // Both values differ from the defaults, false and 8080, so a match that ignored letter case
    // would show.
    WriteFile(dir.ConfigPath(), ConfigWith(Property("ssl", "true") + Property("port", "1")));
    CLocalSettings settings{CString(dir.Path())};
    ASSERT_TRUE(settings.Load());
    EXPECT_FALSE(settings.GetSSL());
    EXPECT_EQ(settings.GetPort(), 8080);
}

// A value for each key that differs from its default, and what the getter then gives.
struct KeyValue
{
    std::string written;
    std::string read;
};

// Picks a value by the key's type. The name or index goes into strings, lists and numbers, so two
// keys mixed up with each other would show; Bool values can merely be the opposite of the default.
KeyValue NonDefaultValue(const SettingKey& key, int index)
{
    const std::string name = key.name;
    switch (key.type)
    {
    case SettingType::Bool:
        return std::string(key.defaultText) == "true" ? KeyValue{"false", "false"}
                                                      : KeyValue{"TRUE", "true"};
    case SettingType::Int:
        // Index plus one gives each Int key its own number and avoids 0, which is also what
        // unparsable text gives.
        return {std::to_string(index + 1), std::to_string(index + 1)};
    case SettingType::String:
        return {"v-" + name, "v-" + name};
    case SettingType::List:
        return {";/a-" + name + ";;/b", "/a-" + name + ";/b"};
    }
    // Reached just for a type outside the four cases; gives two empty strings.
    return {};
}

TEST(SettingsLoad, EveryKeyIsRead)
{
    TempDir dir;
    std::string properties;
    // All keys go into one file, so the test also covers them being read side by side.
    for (size_t i = 0; i < kSettingKeyCount; ++i)
        properties +=
            Property(kSettingKeys[i].name, NonDefaultValue(kSettingKeys[i], int(i)).written);
    WriteFile(dir.ConfigPath(), ConfigWith(properties));
    CLocalSettings s{CString(dir.Path())};
    DebugCapture capture;
    ASSERT_TRUE(s.Load());
    EXPECT_TRUE(capture.Lines().empty());
    for (size_t i = 0; i < kSettingKeyCount; ++i)
    {
        const SettingKey& key = kSettingKeys[i];
        EXPECT_EQ(GetSettingText(s, key), NonDefaultValue(key, int(i)).read) << key.name;
        // Guards the test itself. If a default in the table came to equal the chosen value, a key
        // that is not read at all would pass the check above.
        EXPECT_NE(GetSettingText(s, key), key.defaultText) << key.name;
    }
    // Compares the array directly, because the joined text "/a-ExcludedPaths;/b" would look the
    // same if the list held it as a single item.
    EXPECT_EQ(s.GetExcludedPaths(), List({"/a-ExcludedPaths", "/b"}));
    EXPECT_FALSE(s.m_bModified);
    EXPECT_FALSE(s.m_bRestartRequired);
}

TEST(SettingsLoad, LoadAgainReadsEverythingAfreshAndClearsTheFlags)
{
    TempDir dir;
    WriteFile(dir.ConfigPath(),
              ConfigWith(Property("Port", "1") + Property("ExcludedPaths", "/a")));
    CLocalSettings settings{CString(dir.Path())};
    ASSERT_TRUE(settings.Load());
    EXPECT_EQ(settings.GetPort(), 1);
    // An unsaved change, which the second Load must discard: IdleTime is not in the file and
    // returns to 300.
    settings.SetIdleTime(5);
    // The new file no longer has ExcludedPaths. The list must become empty; a Load that touched
    // just the keys it finds would keep /a.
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
    // The slash is added whatever the location is, so an empty one gives a path in the root
    // directory. A web address is joined in the same way as a directory.
    for (const auto& [location, path] : cases)
        EXPECT_EQ(CLocalSettings(CString(location)).GetConfigPath(), path);
}

TEST(SettingsLoad, WebLocationIsNotFetchedAndSaveRaises)
{
    // The last two entries share nothing with a full address but the first four letters, so the
    // test is a prefix match that ignores letter case and needs no "://".
    for (const char* location :
         {"http://127.0.0.1:9/cfg", "HTTPS://127.0.0.1:9", "hTtP", "Http:relative"})
    {
        SCOPED_TRACE(location);
        CLocalSettings settings{CString(location)};
        DebugCapture capture;
        EXPECT_TRUE(settings.Load());
        // The line carries the location as it was given, with its letter case unchanged.
        std::vector<std::string> expected = {std::string("Unable to load config file \"") +
                                             location + "/config.xml\"\n"};
        EXPECT_EQ(capture.Lines(), expected);
        ExpectDefaults(settings);

        settings.SetPort(1);
        // A try block rather than EXPECT_THROW, because the error code inside the exception is
        // checked too.
        try
        {
            settings.Save();
            ADD_FAILURE() << "Save wrote to a web address";
        }
        catch (const CComError& e)
        {
            // FAILED is true for a negative HRESULT, so the exception must carry a real error code
            // and not a success value.
            EXPECT_TRUE(FAILED(e.Error()));
        }
        // The port was not stored, so the object must still report an unsaved change.
        EXPECT_TRUE(settings.m_bModified);
    }
    // "http" must be the first four characters.
    CLocalSettings local{CString("htt")};
    EXPECT_EQ(local.GetConfigPath(), "htt/config.xml");
}

TEST(SettingsLoad, NoDocumentReturnsFalseAndReadsNothing)
{
    TempDir dir;
    // A readable file is present, so the false from Load below cannot come from a missing one.
    WriteFile(dir.ConfigPath(), ConfigWith(Property("Port", "1")));
    NoDocumentSettings settings{CString(dir.Path())};
    // Set before Load to show afterwards that neither the value nor the flags it raised were
    // touched.
    settings.SetIdleTime(7);
    DebugCapture capture;
    EXPECT_FALSE(settings.Load());
    EXPECT_EQ(settings.GetLoadOutcome(), CLocalSettings::LoadOutcome::NotLoaded);
    EXPECT_TRUE(capture.Lines().empty());
    EXPECT_EQ(settings.GetIdleTime(), 7);
    // Empty and not localhost: the defaults are put in by Load, not by the constructor, and this
    // Load gives up before that step. A caller must not take the getters of an object that was
    // never loaded for defaults.
    EXPECT_EQ(settings.GetServer(), "");
    // Both flags still stand from SetIdleTime. A Load that returns false does not clear them,
    // unlike the successful ones in the tests above.
    EXPECT_TRUE(settings.m_bModified);
    EXPECT_TRUE(settings.m_bRestartRequired);
}

} // namespace
