// Writing config.xml: what is written, what survives, failures, the atomic replace, file modes.
#include "platform/xml/AtomicFile.h"
#include "tests/settings/SettingsTestSupport.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <csignal>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using Properties = std::vector<std::pair<std::string, std::string>>;

// Adds each literal as an item of its own, without splitting or trimming, so a test can pass an
// empty item or one that contains ";" and see what Save and Load make of it.
CStringArray List(std::initializer_list<const char*> items)
{
    CStringArray list;
    for (const char* item : items)
        list.Add(item);
    return list;
}

// The 23 keys with their defaults, in the order Save gives them in a new file. Tests below reach
// into it by position: 3 is Port, 12 IdleTime, 14 CookieSecret, and 20 to 22 the three address and
// path lists. Adding or moving a row shifts those indexes, so they must be changed with it.
const Properties kDefaultFile = {
    {"SSL", "false"},
    {"PermitSelfSignedSSL", "false"},
    {"Server", "localhost"},
    {"Port", "8080"},
    {"Context", "corvane"},
    {"Secret", ""},
    {"SingleChannel", "true"},
    {"DualChannel", "true"},
    {"OnDemandDualChannel", "false"},
    {"Passwords", "true"},
    {"SelfReset", "false"},
    {"AllowStandardAuth", "false"},
    {"IdleTime", "300"},
    {"UsernameHeader", ""},
    {"CookieSecret", ""},
    {"LogoutPath", ""},
    {"VirtualWebPath", "/exchweb/bin/auth"},
    {"DefaultPath", "/exchange"},
    {"InternalOWAHost", ""},
    {"HelpURL", ""},
    {"ExcludedAddresses", ""},
    {"ExcludedPaths", ""},
    {"IncludedPaths", ""},
};

// Save acts on changes, not on the state of the disk: after a Load that found no file the object
// holds defaults, and neither a bare Save nor a setter given the value already held may create
// config.xml or leave a temporary file behind.
TEST(SettingsSave, UnmodifiedObjectWritesNothingEvenWithoutAFile)
{
    TempDir dir;
    CLocalSettings settings{CString(dir.Path())};
    ASSERT_TRUE(settings.Load());
    settings.Save();
    EXPECT_TRUE(ListDirectory(dir.Path()).empty());

    // An equal value is no change either.
    settings.SetServer("localhost");
    settings.Save();
    EXPECT_TRUE(ListDirectory(dir.Path()).empty());
}

TEST(SettingsSave, SecondSaveWithoutChangesDoesNotTouchTheFile)
{
    TempDir dir;
    CLocalSettings settings{CString(dir.Path())};
    ASSERT_TRUE(settings.Load());
    settings.SetPort(1);
    settings.Save();
    // The text is not XML either, so a Save that went on to read or merge the file could not pass
    // unnoticed.
    WriteFile(dir.ConfigPath(), "sentinel"); // any write would replace this
    settings.Save();
    EXPECT_EQ(ReadFile(dir.ConfigPath()), "sentinel");
}

// With no file to merge into, one changed value is enough for Save to write the whole table,
// defaults included.
TEST(SettingsSave, AfterMissingFileWritesAll23KeysInOrder)
{
    TempDir dir;
    CLocalSettings settings{CString(dir.Path())};
    ASSERT_TRUE(settings.Load());
    // A negative number is neither clamped nor refused; it reaches the file as the text "-5".
    settings.SetIdleTime(-5);
    settings.Save();
    EXPECT_FALSE(settings.m_bModified);
    // Save clears m_bModified but leaves m_bRestartRequired set: writing the file does not bring
    // the change into effect.
    EXPECT_TRUE(settings.m_bRestartRequired);

    Properties expected = kDefaultFile;
    // Index 12 is IdleTime, the one value that differs from the defaults.
    expected[12].second = "-5";
    EXPECT_EQ(PropertiesInFile(dir.ConfigPath()), expected);
    EXPECT_EQ(expected.size(), 23u);
    // Ties the table here to kKeysInSaveOrder, so that a key added or moved in one of them and not
    // in the other shows up by name.
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(expected[i].first, kKeysInSaveOrder[i]);

    // Each element holds the attributes name and value, in that order, and nothing else.
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(dir.ConfigPath().c_str()));
    EXPECT_EQ(std::string(doc.document_element().name()), "configuration");
    int count = 0;
    // Walks every child rather than only those named "property", so any stray element or text node
    // inside Corvane fails the name check.
    for (pugi::xml_node p : doc.child("configuration").child("Corvane").children())
    {
        ASSERT_EQ(std::string(p.name()), "property");
        pugi::xml_attribute a = p.first_attribute();
        EXPECT_EQ(std::string(a.name()), "name");
        EXPECT_EQ(std::string(a.next_attribute().name()), "value");
        // pugixml gives an empty handle past the last attribute, and asking an empty handle for
        // its next one is allowed, so this is false exactly when there is no third attribute.
        EXPECT_FALSE(a.next_attribute().next_attribute());
        ++count;
    }
    EXPECT_EQ(count, 23);
}

// A hand-edited file: comments, a processing instruction, other elements and attributes, two
// Port elements and a "port" that is another key. Written the way the XML writer writes it, so
// that the bytes around the changes can be compared exactly.
const std::string kHandEdited = R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- Settings of the login pages; edit with care. -->
<configuration build="7">
  <appSettings>
    <add key="x" value="y"/>
  </appSettings>
  <Corvane comment="kept">
    <!-- server -->
    <property name="Server" value="old.example" note="kept"/>
    <property name="Port" value="1"/>
    <property name="Port" value="2"/>
    <?pi data?>
    <property name="port" value="3"/>
    <property name="IdleTime" value="60"/>
    <property name="ExcludedPaths" value="/a;/b"/>
  </Corvane>
  <Trailer>text &amp; more</Trailer>
</configuration>
)";

// Compares whole files byte by byte. Two values change where they stand, and the 19 keys the file
// lacks (23 less Server, Port, IdleTime and ExcludedPaths) follow the last property in table
// order. Comments, the processing instruction, the note attribute and the elements around Corvane
// must come through as they were.
TEST(SettingsSave, IntoHandEditedFileChangesOnlyValuesAndAppendsMissingKeysEachOnItsOwnLine)
{
    TempDir dir;
    WriteFile(dir.ConfigPath(), kHandEdited);
    CLocalSettings settings{CString(dir.Path())};
    ASSERT_TRUE(settings.Load());
    // Of two elements with the same name the first counts: Load takes 1, not 2, and Save below
    // changes that same element and leaves the second at "2". The lower-case "port" is a different
    // key and plays no part.
    EXPECT_EQ(settings.GetPort(), 1);
    settings.SetPort(8443);
    settings.SetServer("new.example");
    settings.Save();

    const std::string expected = R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- Settings of the login pages; edit with care. -->
<configuration build="7">
  <appSettings>
    <add key="x" value="y"/>
  </appSettings>
  <Corvane comment="kept">
    <!-- server -->
    <property name="Server" value="new.example" note="kept"/>
    <property name="Port" value="8443"/>
    <property name="Port" value="2"/>
    <?pi data?>
    <property name="port" value="3"/>
    <property name="IdleTime" value="60"/>
    <property name="ExcludedPaths" value="/a;/b"/>
    <property name="SSL" value="false"/>
    <property name="PermitSelfSignedSSL" value="false"/>
    <property name="Context" value="corvane"/>
    <property name="Secret" value=""/>
    <property name="SingleChannel" value="true"/>
    <property name="DualChannel" value="true"/>
    <property name="OnDemandDualChannel" value="false"/>
    <property name="Passwords" value="true"/>
    <property name="SelfReset" value="false"/>
    <property name="AllowStandardAuth" value="false"/>
    <property name="UsernameHeader" value=""/>
    <property name="CookieSecret" value=""/>
    <property name="LogoutPath" value=""/>
    <property name="VirtualWebPath" value="/exchweb/bin/auth"/>
    <property name="DefaultPath" value="/exchange"/>
    <property name="InternalOWAHost" value=""/>
    <property name="HelpURL" value=""/>
    <property name="ExcludedAddresses" value=""/>
    <property name="IncludedPaths" value=""/>
  </Corvane>
  <Trailer>text &amp; more</Trailer>
</configuration>
)";
    EXPECT_EQ(ReadFile(dir.ConfigPath()), expected);

    // Saving again with every key present changes only the values.
    settings.SetPort(9);
    settings.Save();
    std::string again = expected;
    // 12 is the length of value="8443": seven characters up to and including the opening quote,
    // four digits and the closing quote. The first match is the Port element changed above.
    again.replace(again.find("value=\"8443\""), 12, "value=\"9\"");
    EXPECT_EQ(ReadFile(dir.ConfigPath()), again);
}

// The optional key PreviousCookieSecret: a file that never held it keeps its bytes, whatever
// else is saved into it; once set it is written, and once in the file it stays there, emptied.
TEST(SettingsSave, FileWithoutThePreviousSecretRoundTripsByteForByte)
{
    // The hand-edited file, and one that Save wrote from nothing.
    std::string written;
    {
        TempDir dir;
        CLocalSettings settings{CString(dir.Path())};
        ASSERT_TRUE(settings.Load());
        // Some change is needed for Save to write at all. CookieSecret is used because its name is
        // contained in PreviousCookieSecret, so the search below has to look for the longer name.
        settings.SetCookieSecret("current");
        settings.Save();
        written = ReadFile(dir.ConfigPath());
    }
    EXPECT_EQ(written.find("PreviousCookieSecret"), std::string::npos);
    // The braces make copies of both strings, which live until the loop ends, so the reference
    // stays valid in each turn.
    for (const std::string& original : {kHandEdited, written})
    {
        SCOPED_TRACE(original);
        TempDir dir;
        WriteFile(dir.ConfigPath(), original);
        CLocalSettings settings{CString(dir.Path())};
        ASSERT_TRUE(settings.Load());
        EXPECT_EQ(settings.GetPreviousCookieSecret(), "");
        // Changed and changed back, twice: the first round writes the file as the store writes
        // it (with the keys a hand-edited file lacked), and the second gives the same bytes.
        const CString server = settings.GetServer();
        // Holds the file's bytes after each round. The original text cannot serve for comparison,
        // since the first round adds the missing keys to the hand-edited file.
        std::string rounds[2];
        for (std::string& round : rounds)
        {
            // The other name has to be saved before it is set back, so that both Saves have a real
            // change to write and the file goes through two replacements in each round.
            settings.SetServer("elsewhere.example");
            settings.Save();
            settings.SetServer(server);
            settings.Save();
            round = ReadFile(dir.ConfigPath());
            EXPECT_EQ(round.find("PreviousCookieSecret"), std::string::npos);
        }
        EXPECT_EQ(rounds[1], rounds[0]);
        // Setting the previous secret to the empty text it has is no change at all.
        settings.SetPreviousCookieSecret("");
        EXPECT_FALSE(settings.m_bModified);
        // Another object, which loaded before, writes only its own change beside it.
        CLocalSettings other{CString(dir.Path())};
        ASSERT_TRUE(other.Load());
        settings.SetPort(9);
        settings.Save();
        // The other object read the file before Port became 9, so its Save meets a file that is
        // newer than what it loaded. Even then the absent optional key must not slip in.
        other.SetIdleTime(61);
        other.Save();
        EXPECT_EQ(ReadFile(dir.ConfigPath()).find("PreviousCookieSecret"), std::string::npos);
    }
}

// The sign-in service's back-end keys are optional with defaults that are not empty (a text, a
// bool that is true, a number): at their defaults they stay out of the file; set to another
// value they are written, and set back they stay in the file with the default.
TEST(SettingsSave, BackendKeysAreWrittenOnlyOnceSetAwayFromTheirDefault)
{
    TempDir dir;
    WriteFile(dir.ConfigPath(), kHandEdited);
    CLocalSettings settings{CString(dir.Path())};
    ASSERT_TRUE(settings.Load());
    EXPECT_EQ(settings.GetSigninPamService(), "ostragate");
    EXPECT_TRUE(settings.GetSigninLdapRequireTls());
    EXPECT_EQ(settings.GetSigninLdapTimeout(), 5000);
    // Changing an unrelated key forces a real write, so the missing Signin keys show a choice made
    // by Save and not merely that nothing was written.
    settings.SetPort(9);
    settings.Save();
    EXPECT_EQ(ReadFile(dir.ConfigPath()).find("Signin"), std::string::npos);
    // Once a Save has succeeded, the list of changed keys is empty again.
    EXPECT_TRUE(settings.GetChangedKeys().empty());

    // False is the value away from the default here, as this bool starts out true. A rule that
    // skipped false or empty values would lose it.
    settings.SetSigninLdapRequireTls(false);
    settings.SetSigninLdapTimeout(700);
    settings.Save();
    const std::string set = ReadFile(dir.ConfigPath());
    EXPECT_NE(set.find("<property name=\"SigninLdapRequireTls\" value=\"false\"/>"),
              std::string::npos)
        << set;
    EXPECT_NE(set.find("<property name=\"SigninLdapTimeout\" value=\"700\"/>"), std::string::npos)
        << set;
    // Each optional key is decided on its own: writing two of the group does not pull in a third
    // that is still at its default.
    EXPECT_EQ(set.find("SigninPamService"), std::string::npos) << set;

    // True is the default again, but the element is in the file by now. It has to be updated
    // there; were it skipped as a default, the file would go on saying "false".
    settings.SetSigninLdapRequireTls(true);
    settings.Save();
    // Reads through a new object, so the values come from the file and not from the memory of the
    // one that set them.
    CLocalSettings again{CString(dir.Path())};
    ASSERT_TRUE(again.Load());
    EXPECT_TRUE(again.GetSigninLdapRequireTls());
    EXPECT_EQ(again.GetSigninLdapTimeout(), 700);
    EXPECT_NE(
        ReadFile(dir.ConfigPath()).find("<property name=\"SigninLdapRequireTls\" value=\"true\"/>"),
        std::string::npos);
}

// Follows the optional key through three objects, each loading what the one before it saved: set,
// emptied, and then left alone while another key changes.
TEST(SettingsSave, PreviousSecretIsWrittenOnceSetAndStaysInTheFileEmptied)
{
    TempDir dir;
    WriteFile(dir.ConfigPath(), kHandEdited);
    {
        CLocalSettings settings{CString(dir.Path())};
        ASSERT_TRUE(settings.Load());
        settings.SetPreviousCookieSecret("old-secret");
        EXPECT_TRUE(settings.m_bModified);
        // A change to this key alone must be saved but asks for no restart, unlike the IdleTime
        // change in AfterMissingFileWritesAll23KeysInOrder, which sets both flags.
        EXPECT_FALSE(settings.m_bRestartRequired);
        settings.Save();
    }
    // Appended in the order of the table, after CookieSecret, each key on a line of its own.
    const std::string withPrevious = ReadFile(dir.ConfigPath());
    // Searches for both neighbours together with their indent and line ends, so one match proves
    // the place of the key as well as its layout.
    EXPECT_NE(withPrevious.find("    <property name=\"CookieSecret\" value=\"\"/>\n"
                                "    <property name=\"PreviousCookieSecret\" "
                                "value=\"old-secret\"/>\n"
                                "    <property name=\"LogoutPath\""),
              std::string::npos)
        << withPrevious;
    {
        CLocalSettings settings{CString(dir.Path())};
        ASSERT_TRUE(settings.Load());
        EXPECT_EQ(settings.GetPreviousCookieSecret(), "old-secret");
        settings.SetPreviousCookieSecret("");
        settings.Save();
    }
    // Emptied, it stays where it was.
    std::string emptied = withPrevious;
    // Cutting the ten characters of "old-secret" out of the earlier bytes leaves value="", so the
    // comparison allows no other difference in the file.
    emptied.erase(emptied.find("old-secret"), std::string("old-secret").size());
    EXPECT_EQ(ReadFile(dir.ConfigPath()), emptied);
    // And an emptied key in the file is written with every other key, as any key is.
    CLocalSettings settings{CString(dir.Path())};
    ASSERT_TRUE(settings.Load());
    settings.SetPort(7);
    settings.Save();
    Properties properties = PropertiesInFile(dir.ConfigPath());
    // Counts instead of searching: exactly one match rules out a second element for the same key
    // as well as a missing one.
    EXPECT_EQ(std::count(properties.begin(), properties.end(),
                         std::pair<std::string, std::string>{"PreviousCookieSecret", ""}),
              1);
}

TEST(SettingsSave, NewFileHoldsThePreviousSecretAfterTheCookieSecretWhenSet)
{
    TempDir dir;
    CLocalSettings settings{CString(dir.Path())};
    ASSERT_TRUE(settings.Load());
    settings.SetCookieSecret("new");
    settings.SetPreviousCookieSecret("old");
    settings.Save();
    Properties expected = kDefaultFile;
    // CookieSecret sits at 14 and is changed first; inserting at 15 then puts the optional key
    // ahead of LogoutPath and makes 24 entries. Indexes above 14 no longer fit the table after
    // that.
    expected[14].second = "new";
    expected.insert(expected.begin() + 15, {"PreviousCookieSecret", "old"});
    EXPECT_EQ(PropertiesInFile(dir.ConfigPath()), expected);
}

// The sign-in service's optional keys have defaults of their own: at their default they are not
// written into a file that lacks them; once set they are, and they stay when set back.
TEST(SettingsSave, SigninKeysAreWrittenOnlyOnceSet)
{
    // Unlike the hand-edited case above, this one starts without a file, so Save builds the
    // document itself and must still leave the optional keys out.
    TempDir dir;
    CLocalSettings settings{CString(dir.Path())};
    ASSERT_TRUE(settings.Load());
    EXPECT_EQ(settings.GetSigninBanFailures(), 5);
    EXPECT_EQ(settings.GetSigninBackend(), "file");
    // Any ordinary key will do here; it makes Save write a file in which the absence of the Signin
    // keys can be checked.
    settings.SetCookieSecret("s");
    settings.Save();
    EXPECT_EQ(ReadFile(dir.ConfigPath()).find("Signin"), std::string::npos);

    settings.SetSigninBanFailures(7);
    CStringArray origins;
    // A list of one item is written as the bare text, with no separator after it.
    origins.Add("https://mail.example");
    settings.SetSigninOrigins(origins);
    settings.Save();
    Properties properties = PropertiesInFile(dir.ConfigPath());
    EXPECT_EQ(std::count(properties.begin(), properties.end(),
                         std::pair<std::string, std::string>{"SigninBanFailures", "7"}),
              1);
    EXPECT_EQ(
        std::count(properties.begin(), properties.end(),
                   std::pair<std::string, std::string>{"SigninOrigins", "https://mail.example"}),
        1);
    EXPECT_EQ(ReadFile(dir.ConfigPath()).find("SigninBackend"), std::string::npos);

    CLocalSettings again{CString(dir.Path())};
    ASSERT_TRUE(again.Load());
    EXPECT_EQ(again.GetSigninBanFailures(), 7);
    // 5 is the default, yet the key is in the file with 7. Save must write "5" over it, or the
    // next Load would bring the 7 back.
    again.SetSigninBanFailures(5);
    again.Save();
    properties = PropertiesInFile(dir.ConfigPath());
    EXPECT_EQ(std::count(properties.begin(), properties.end(),
                         std::pair<std::string, std::string>{"SigninBanFailures", "5"}),
              1);
}

TEST(SettingsSave, LowerCasePortIsLeftAloneAndPortIsAppended)
{
    TempDir dir;
    // The only property has a name that differs from Port in case alone. It must be neither read
    // as the port nor overwritten.
    WriteFile(dir.ConfigPath(), ConfigWith("    <property name=\"port\" value=\"3\"/>\n"));
    CLocalSettings settings{CString(dir.Path())};
    ASSERT_TRUE(settings.Load());
    settings.SetPort(81);
    settings.Save();
    Properties expected = {{"port", "3"}};
    for (const auto& property : kDefaultFile)
        expected.push_back(property);
    // The kept "port" element comes first, so everything from the table moves up by one: Port, at
    // 3 there, is at 4 here.
    expected[1 + 3].second = "81";
    EXPECT_EQ(PropertiesInFile(dir.ConfigPath()), expected);
}

// Sets all 23 regular keys, most of them to awkward values, saves, and reads them back through a
// second object. The raw values in the file are checked last, because the lists do not come back
// item for item.
TEST(SettingsSave, SaveThenLoadGivesBackEveryValue)
{
    TempDir dir;
    {
        CLocalSettings s{CString(dir.Path())};
        ASSERT_TRUE(s.Load());
        s.SetSSL(true);
        s.SetPermitSelfSignedSSL(true);
        // Quotes, angle brackets and the ampersand have a meaning in XML, so this value survives
        // only if it is escaped on writing and unescaped on reading.
        s.SetServer("auth \"quoted\" <&> 'x'");
        // The port is not held to a valid range: the lowest int, and the highest for IdleTime
        // below, must pass through the text form unchanged.
        s.SetPort(INT_MIN);
        s.SetContext("ctx");
        // The literal is split because a hex escape takes in every hex digit that follows. Joined
        // up, the "c" of "cret" would become part of \xA9.
        s.SetSecret("s\xC3\xA9"
                    "cret");
        s.SetSingleChannel(false);
        s.SetDualChannel(false);
        s.SetOnDemandDualChannel(true);
        s.SetPasswords(false);
        s.SetSelfReset(true);
        s.SetAllowStandardAuth(true);
        s.SetIdleTime(INT_MAX);
        s.SetUsernameHeader("X-User");
        // Has punctuation, both kinds of quote and a space at the end, which is lost if values are
        // trimmed on the way out or in.
        s.SetCookieSecret("!\"#$%&'()*+,-./0123456789:;<=>?@AZ[\\]^_`az{|}~ ");
        s.SetExcludedAddresses(List({"10.0.0.1", " 10.0.0.2"}));
        s.SetExcludedPaths(List({"/a;/b", "", "/c"})); // ";" splits, empty items vanish
        s.SetIncludedPaths(List({""}));                // one empty item: an empty value
        s.SetLogoutPath("/logout");
        s.SetVirtualWebPath("/auth/");
        s.SetInternalOWAHost("owa.internal");
        // Empty differs from the default "/exchange". The value must load as empty and not be
        // taken for a missing key, which would get the default.
        s.SetDefaultPath("");
        s.SetHelpURL("http://help/?a=1&b=2");
        s.Save();
    }
    CLocalSettings s{CString(dir.Path())};
    // Starts before Load and collects its debug output. A file that Save wrote must give Load
    // nothing to report.
    DebugCapture capture;
    ASSERT_TRUE(s.Load());
    EXPECT_TRUE(capture.Lines().empty());
    EXPECT_TRUE(s.GetSSL());
    EXPECT_TRUE(s.GetPermitSelfSignedSSL());
    EXPECT_EQ(s.GetServer(), "auth \"quoted\" <&> 'x'");
    EXPECT_EQ(s.GetPort(), INT_MIN);
    EXPECT_EQ(s.GetContext(), "ctx");
    EXPECT_EQ(s.GetSecret(), "s\xC3\xA9"
                             "cret");
    EXPECT_FALSE(s.GetSingleChannel());
    EXPECT_FALSE(s.GetDualChannel());
    EXPECT_TRUE(s.GetOnDemandDualChannel());
    EXPECT_FALSE(s.GetPasswords());
    EXPECT_TRUE(s.GetSelfReset());
    EXPECT_TRUE(s.GetAllowStandardAuth());
    EXPECT_EQ(s.GetIdleTime(), INT_MAX);
    EXPECT_EQ(s.GetUsernameHeader(), "X-User");
    EXPECT_EQ(s.GetCookieSecret(), "!\"#$%&'()*+,-./0123456789:;<=>?@AZ[\\]^_`az{|}~ ");
    // The space in front of the second address is kept: items are split at ";" but not trimmed.
    EXPECT_EQ(s.GetExcludedAddresses(), List({"10.0.0.1", " 10.0.0.2"}));
    // Three items went in and three others come out: "/a;/b", "" and "/c" are joined to
    // "/a;/b;;/c", which splits into "/a", "/b", an empty piece that is dropped, and "/c".
    EXPECT_EQ(s.GetExcludedPaths(), List({"/a", "/b", "/c"}));
    EXPECT_TRUE(s.GetIncludedPaths().IsEmpty());
    EXPECT_EQ(s.GetLogoutPath(), "/logout");
    EXPECT_EQ(s.GetVirtualWebPath(), "/auth/");
    EXPECT_EQ(s.GetInternalOWAHost(), "owa.internal");
    EXPECT_EQ(s.GetDefaultPath(), "");
    EXPECT_EQ(s.GetHelpURL(), "http://help/?a=1&b=2");

    const Properties written = PropertiesInFile(dir.ConfigPath());
    // Positions are those of kDefaultFile, as the file was written from nothing and no optional
    // key was set.
    EXPECT_EQ(written[3], (std::pair<std::string, std::string>{"Port", "-2147483648"}));
    EXPECT_EQ(written[20],
              (std::pair<std::string, std::string>{"ExcludedAddresses", "10.0.0.1; 10.0.0.2"}));
    EXPECT_EQ(written[21], (std::pair<std::string, std::string>{"ExcludedPaths", "/a;/b;;/c"}));
    EXPECT_EQ(written[22], (std::pair<std::string, std::string>{"IncludedPaths", ""}));
}

// Whatever stops a Save, config.xml keeps its old bytes and the object still has changes to write.
void ExpectFailedSave(CLocalSettings& settings, const TempDir& dir, const std::string& oldBytes,
                      HRESULT code)
{
    try
    {
        settings.Save();
        // ADD_FAILURE records the failure without leaving the function, so the checks of the
        // object and the directory below still run.
        ADD_FAILURE() << "Save did not raise";
    }
    catch (const CComError& e)
    {
        // Failure codes have the top bit set and would print as negative numbers; as unsigned both
        // sides show the familiar form.
        EXPECT_EQ(static_cast<unsigned>(e.Error()), static_cast<unsigned>(code)) << e.what();
    }
    // The flag must outlive the failure, because a later Save on the same object would otherwise
    // find nothing to write and the change would be lost.
    EXPECT_TRUE(settings.m_bModified);
    EXPECT_EQ(ReadFile(dir.ConfigPath()), oldBytes);
    EXPECT_EQ(ListDirectory(dir.Path()),
              std::vector<std::string>{"config.xml"}); // no temporary left
}

TEST(SettingsSave, NoDocumentRaisesInvalidPointerAndWritesNothing)
{
    TempDir dir;
    const std::string old = ConfigWith("    <property name=\"Port\" value=\"1\"/>\n");
    WriteFile(dir.ConfigPath(), old);
    NoDocumentSettings settings{CString(dir.Path())};
    // Load returns false here, while for a damaged file it returns true with the outcome
    // Unreadable. The two states also give different codes in Save: E_POINTER here, E_FAIL there.
    EXPECT_FALSE(settings.Load());
    // Without a change Save would return before it came to the missing document, and nothing would
    // be raised.
    settings.SetCookieSecret("new secret");
    ExpectFailedSave(settings, dir, old, E_POINTER);
}

// A file that Load could not read holds someone's settings: Save never writes over it, whatever
// was changed, and says why.
TEST(SettingsSave, FileThatLoadCouldNotReadIsNeverWrittenOver)
{
    const std::string good = ConfigWith("    <property name=\"Port\" value=\"1\"/>\n"
                                        "    <property name=\"CookieSecret\" value=\"s\"/>\n");
    // Two files cut short, an empty one, one that is not XML, and three that are well formed but
    // have no Corvane element inside configuration. The first cut, 8 characters before
    // "CookieSecret", ends the text at "<propert"; the second, 7 after the start of value="s",
    // ends it just past the opening quote.
    const std::string files[] = {
        good.substr(0, good.find("CookieSecret") - 8), // cut in an element
        good.substr(0, good.find("value=\"s\"") + 7),  // cut in an attribute
        "",
        "CookieSecret=s\n",
        "<configuration><Other/></configuration>\n",
        "<settings><Corvane/></settings>\n",
        "<configuration><property name=\"SSL\" value=\"true\"/></configuration>\n",
    };
    for (const std::string& old : files)
    {
        SCOPED_TRACE(old);
        TempDir dir;
        WriteFile(dir.ConfigPath(), old);
        CLocalSettings settings{CString(dir.Path())};
        ASSERT_TRUE(settings.Load());
        // Load still returns true for such a file, so the return value alone does not tell a
        // caller that Save will refuse.
        ASSERT_EQ(settings.GetLoadOutcome(), CLocalSettings::LoadOutcome::Unreadable);
        settings.SetPort(1);
        settings.SetCookieSecret("new secret");
        ExpectFailedSave(settings, dir, old, E_FAIL);
        try
        {
            // The helper above caught its exception, so Save is called once more to look at the
            // message. It must name both the file and the reason Load gave.
            settings.Save();
        }
        catch (const CComError& e)
        {
            const std::string what = e.what();
            EXPECT_NE(what.find(dir.ConfigPath()), std::string::npos) << what;
            EXPECT_NE(what.find(settings.GetLoadError().str()), std::string::npos) << what;
        }
        // Once the file is mended and read again, saving works as always.
        WriteFile(dir.ConfigPath(), good);
        // A fresh Load on the same object lifts the refusal; mending the file alone is not shown
        // to be enough.
        ASSERT_TRUE(settings.Load());
        settings.SetPort(2);
        settings.Save();
        // Port is the first property in the mended file and is changed in place, so it stays at 0
        // with the missing keys added further down.
        EXPECT_EQ(PropertiesInFile(dir.ConfigPath())[0],
                  (std::pair<std::string, std::string>{"Port", "2"}));
    }
}

TEST(SettingsSave, UnwritableLocationRaisesAndCreatesNothing)
{
    TempDir dir;
    WriteFile(dir.File("plainfile"), "x");
    struct Case
    {
        std::string location;
        HRESULT code;
    };
    // A directory that does not exist and a parent that is a plain file are different errors to
    // the system, but both must come out as the same code.
    const Case cases[] = {
        {dir.File("missing"), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)},
        {dir.File("missing/deeper"), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)},
        {dir.File("plainfile"), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)}, // the parent is a file
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.location);
        CLocalSettings settings{CString(c.location)};
        // Load treats these places as having no file and succeeds, so the bad location is first
        // noticed when Save tries to write.
        ASSERT_TRUE(settings.Load());
        settings.SetPort(1);
        try
        {
            settings.Save();
            ADD_FAILURE() << "Save did not raise";
        }
        catch (const CComError& e)
        {
            EXPECT_EQ(static_cast<unsigned>(e.Error()), static_cast<unsigned>(c.code)) << e.what();
        }
        EXPECT_TRUE(settings.m_bModified);
    }
    std::vector<std::string> names = ListDirectory(dir.Path());
    // Save creates no missing directory and leaves no temporary file; the plain file standing in
    // for a directory keeps its content too.
    EXPECT_EQ(names, std::vector<std::string>{"plainfile"});
    EXPECT_EQ(ReadFile(dir.File("plainfile")), "x");
}

TEST(SettingsSave, ConfigXmlThatIsADirectoryIsNotReplaced)
{
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.ConfigPath().c_str(), 0755), 0);
    CLocalSettings settings{CString(dir.Path())};
    ASSERT_TRUE(settings.Load());
    // A directory named config.xml counts as something that cannot be read, not as a missing file.
    // Save therefore refuses with E_FAIL, the same code as for a damaged file.
    EXPECT_EQ(settings.GetLoadOutcome(), CLocalSettings::LoadOutcome::Unreadable);
    settings.SetPort(1);
    try
    {
        settings.Save();
        ADD_FAILURE() << "Save did not raise";
    }
    catch (const CComError& e)
    {
        EXPECT_EQ(static_cast<unsigned>(e.Error()), static_cast<unsigned>(E_FAIL)) << e.what();
    }
    EXPECT_TRUE(settings.m_bModified);
    EXPECT_EQ(ListDirectory(dir.Path()), std::vector<std::string>{"config.xml"});
    // Nothing was put inside the directory either, as could happen if the name were taken for a
    // place to write into.
    EXPECT_TRUE(ListDirectory(dir.ConfigPath()).empty());
}

// One injected failure: the step of the replace that fails, the errno it reports, and the code
// Save must raise for it.
struct FaultCase
{
    FileStep step;
    int error;
    HRESULT code;
};

TEST(SettingsSave, FailedStepOfTheReplaceLeavesTheOldFileByteForByte)
{
    // The code depends on the errno, not on the step: Write is listed twice and gives disk full
    // for ENOSPC but a write fault for EIO. EACCES and EPERM both mean access denied, and EDQUOT,
    // a used-up quota, counts as a full disk.
    const FaultCase cases[] = {
        {FileStep::Create, EACCES, E_ACCESSDENIED},
        {FileStep::Fchmod, EPERM, E_ACCESSDENIED},
        {FileStep::Fchown, EPERM, E_ACCESSDENIED},
        {FileStep::Write, ENOSPC, HRESULT_FROM_WIN32(ERROR_DISK_FULL)},
        {FileStep::Write, EIO, HRESULT_FROM_WIN32(ERROR_WRITE_FAULT)},
        {FileStep::Fsync, EIO, HRESULT_FROM_WIN32(ERROR_WRITE_FAULT)},
        {FileStep::Close, EDQUOT, HRESULT_FROM_WIN32(ERROR_DISK_FULL)},
        {FileStep::Rename, EXDEV, HRESULT_FROM_WIN32(ERROR_WRITE_FAULT)},
    };
    for (const FaultCase& c : cases)
    {
        SCOPED_TRACE(StepName(c.step));
        TempDir dir;
        const std::string old = kHandEdited;
        WriteFile(dir.ConfigPath(), old);
        CLocalSettings settings{CString(dir.Path())};
        ASSERT_TRUE(settings.Load());
        settings.SetServer("changed");
        {
            // Lives only in this inner block, so the fault is gone before the next Save, which has
            // to succeed with the same object.
            FileFault fault(c.step, c.error);
            ExpectFailedSave(settings, dir, old, c.code);
        }
        // The next Save, without the fault, writes the change.
        settings.Save();
        EXPECT_FALSE(settings.m_bModified);
        CLocalSettings reread{CString(dir.Path())};
        ASSERT_TRUE(reread.Load());
        EXPECT_EQ(reread.GetServer(), "changed");
        EXPECT_EQ(ListDirectory(dir.Path()), std::vector<std::string>{"config.xml"});
    }
}

// A save killed at a step of the replace: the child process dies just before the step (or just
// after the rename), as a kill -9 or a power cut would stop it.
FileStep g_killBefore;
// These two are globals because the lambdas in KillingOps capture nothing and can read their
// orders only from here. The child sets them after the fork, so the parent's copies do not change.
bool g_killAfterRename;

// SIGKILL cannot be caught, so no destructor or cleanup code gets a chance to remove the temporary
// file. The _exit keeps the promise not to return; its status 99 would fail the parent's check for
// death by signal.
[[noreturn]] void KillAt()
{
    ::raise(SIGKILL);
    ::_exit(99);
}

// The real file operations with seven of them wrapped: each wrapper dies if its step is the chosen
// one and otherwise passes the call on. The table is static because SetFileOpsForTesting is given
// its address.
const FileOps& KillingOps()
{
    static FileOps ops = []
    {
        FileOps o = SystemFileOps();
        o.create = [](const char* p)
        {
            if (g_killBefore == FileStep::Create)
                KillAt();
            return SystemFileOps().create(p);
        };
        o.fchown = [](int fd, uid_t u, gid_t g)
        {
            if (g_killBefore == FileStep::Fchown)
                KillAt();
            return SystemFileOps().fchown(fd, u, g);
        };
        o.write = [](int fd, const void* d, size_t n) -> ssize_t
        {
            // Needs at least two bytes so that half of them is not nothing: for 10 bytes, 5 are
            // written before the process dies. This leaves a file that is visibly incomplete.
            if (g_killBefore == FileStep::Write && n > 1)
            {
                // Half of the content is in the file when the process dies.
                SystemFileOps().write(fd, d, n / 2);
                KillAt();
            }
            return SystemFileOps().write(fd, d, n);
        };
        o.fsync = [](int fd)
        {
            if (g_killBefore == FileStep::Fsync)
                KillAt();
            return SystemFileOps().fsync(fd);
        };
        o.fchmod = [](int fd, mode_t m)
        {
            if (g_killBefore == FileStep::Fchmod)
                KillAt();
            return SystemFileOps().fchmod(fd, m);
        };
        o.close = [](int fd)
        {
            if (g_killBefore == FileStep::Close)
                KillAt();
            return SystemFileOps().close(fd);
        };
        o.rename = [](const char* a, const char* b)
        {
            // For a kill after the rename the step is Rename as well, so the flag has to be tested
            // here too, or the process would die too early.
            if (g_killBefore == FileStep::Rename && !g_killAfterRename)
                KillAt();
            const int r = SystemFileOps().rename(a, b);
            if (g_killAfterRename)
                KillAt();
            return r;
        };
        return o;
    }();
    return ops;
}

// Each case runs a Save in a child process that is killed at one step, then looks at what is on
// disk: config.xml must be whole, a leftover temporary file must be no more readable than the step
// allows, and an ordinary Save must clear it away.
TEST(SettingsSave, ASaveKilledAtAnyStepLeavesOneOwnerOnlyTemporaryThatTheNextSaveRemoves)
{
    struct KillCase
    {
        FileStep before;
        bool afterRename;
        bool modeSet; // the target's mode is on the temporary file by then
    };
    // The modeSet column shows the order of steps that is expected: the mode is set after writing
    // and syncing and before closing. Until then the content lies in a file that only its owner
    // can read.
    const KillCase cases[] = {
        {FileStep::Create, false, false}, {FileStep::Fchown, false, false},
        {FileStep::Write, false, false},  {FileStep::Fsync, false, false},
        {FileStep::Fchmod, false, false}, {FileStep::Close, false, true},
        {FileStep::Rename, false, true},  {FileStep::Rename, true, true},
    };
    for (const KillCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.afterRename ? "after " : "before ") + StepName(c.before));
        TempDir dir;
        const std::string old = ConfigWith("    <property name=\"Secret\" value=\"old\"/>\n");
        WriteFile(dir.ConfigPath(), old);
        // 0640 differs from the 0600 a temporary file starts with, so the mode check below can
        // tell whether the mode step has run.
        ASSERT_EQ(::chmod(dir.ConfigPath().c_str(), 0640), 0);
        // A stale temporary file from an earlier kill, readable by everyone: it must go.
        const std::string temporary = TemporaryPathOf(dir.ConfigPath());
        WriteFile(temporary, "stale");
        ASSERT_EQ(::chmod(temporary.c_str(), 0644), 0);

        // The child shares nothing with the parent but the files on disk, so the killing
        // operations set there do not affect the later Save in this process.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            g_killBefore = c.before;
            g_killAfterRename = c.afterRename;
            SetFileOpsForTesting(&KillingOps());
            CLocalSettings settings{CString(dir.Path())};
            settings.Load();
            settings.SetSecret("the new secret");
            // Must not return: if it did, the child would exit with 0 and the parent's check for
            // SIGKILL would fail.
            settings.Save();
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

        // At most one file beside config.xml, and only the owner may read it.
        std::vector<std::string> left = ListDirectory(dir.Path());
        EXPECT_LE(left.size(), 2u);
        for (const std::string& name : left)
            EXPECT_TRUE(name == "config.xml" || name == "config.xml.new") << name;
        // Declares both target and temp, zeroed, in one statement.
        struct stat target
        {
        }, temp{};
        ASSERT_EQ(::stat(dir.ConfigPath().c_str(), &target), 0);
        // The temporary file may be missing in two cases only: killed before Create, when the
        // stale one has already been removed, or after the rename, when it has become config.xml.
        if (::stat(temporary.c_str(), &temp) == 0)
        {
            EXPECT_NE(ReadFile(temporary), "stale");
            EXPECT_EQ(temp.st_uid, target.st_uid);
            // Before the mode step the owner alone; after it, no more than config.xml itself.
            EXPECT_EQ(temp.st_mode & 07777, c.modeSet ? target.st_mode & 07777 : 0600u)
                << std::oct << (temp.st_mode & 07777);
        }
        else
            EXPECT_TRUE(c.before == FileStep::Create || c.afterRename);
        // config.xml is the old file or the new one, whole.
        const std::string now = ReadFile(dir.ConfigPath());
        EXPECT_TRUE(now == old || now.find("the new secret") != std::string::npos) << now;
        // The rename is the one moment at which the new content appears: killed at any step before
        // it, the file still has the old secret.
        EXPECT_EQ(now.find("the new secret") != std::string::npos, c.afterRename);
        // Holds in every case, so after the rename the new file must already have the mode of the
        // one it replaced.
        EXPECT_EQ(target.st_mode & 07777, 0640u);

        // The next save takes the temporary file away.
        CLocalSettings next{CString(dir.Path())};
        ASSERT_TRUE(next.Load());
        // This object has a change of its own, as a Save without one would write nothing and leave
        // the temporary file where it is.
        next.SetServer("next");
        next.Save();
        EXPECT_EQ(ListDirectory(dir.Path()), std::vector<std::string>{"config.xml"});
    }
}

// Sets the process umask for the life of the object.
class ScopedUmask
{
public:
    // umask sets the new mask and returns the old one, so a single call does both the change and
    // the saving.
    explicit ScopedUmask(mode_t mask) : m_old(::umask(mask)) {}
    ~ScopedUmask() { ::umask(m_old); }

private:
    mode_t m_old;
};

// The mode of a new file is 0640 whatever the umask. With 077 the group's read bit would be taken
// away if the mode came from creating the file alone, so it has to be set explicitly; with 0
// nothing is masked, and 0640 must still be what comes out.
TEST(SettingsSave, NewFileIsNotReadableByOthers)
{
    for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077)})
    {
        SCOPED_TRACE(mask);
        // Declared before the directory, so it is destroyed after it, and the old mask is back
        // before the next turn sets another.
        ScopedUmask umask(mask);
        TempDir dir;
        CLocalSettings settings{CString(dir.Path())};
        ASSERT_TRUE(settings.Load());
        settings.SetCookieSecret("secret");
        settings.Save();
        EXPECT_EQ(StatFile(dir.ConfigPath()).st_mode & 07777, 0640u);
    }
}

TEST(SettingsSave, ReplacedFileKeepsModeOwnerAndGroup)
{
    // Only root can give a file to another user, so a foreign owner and group are tried just then.
    // For anyone else the check is that the file still belongs to the user running the test.
    const bool root = ::geteuid() == 0;
    // 0444 is among them because a rename needs write permission on the directory, not on the file
    // it replaces: a read-only config.xml is still replaced and stays read-only.
    for (mode_t mode : {mode_t(0600), mode_t(0604), mode_t(0664), mode_t(0444)})
    {
        SCOPED_TRACE(mode);
        TempDir dir;
        WriteFile(dir.ConfigPath(), ConfigWith(""));
        ASSERT_EQ(::chmod(dir.ConfigPath().c_str(), mode), 0);
        const uid_t uid = root ? 1234 : ::geteuid();
        const gid_t gid = root ? 4321 : ::getegid();
        if (root)
        {
            ASSERT_EQ(::chown(dir.ConfigPath().c_str(), uid, gid), 0);
        }
        // Taken before Save, since the old inode can no longer be looked up by name once the file
        // has been replaced.
        const ino_t oldInode = StatFile(dir.ConfigPath()).st_ino;

        CLocalSettings settings{CString(dir.Path())};
        ASSERT_TRUE(settings.Load());
        settings.SetPort(2);
        settings.Save();

        struct stat st = StatFile(dir.ConfigPath());
        EXPECT_NE(st.st_ino, oldInode); // replaced, not rewritten in place
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(st.st_uid, uid);
        EXPECT_EQ(st.st_gid, gid);
        CLocalSettings reread{CString(dir.Path())};
        ASSERT_TRUE(reread.Load());
        EXPECT_EQ(reread.GetPort(), 2);
    }
}

TEST(SettingsSave, SymbolicLinkStaysALinkAndItsTargetIsReplaced)
{
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.File("real").c_str(), 0755), 0);
    WriteFile(dir.File("real/config.xml"), ConfigWith(""));
    // The link's target is relative, so it has to be resolved from the directory of the link and
    // not from the working directory of the process.
    ASSERT_EQ(::symlink("real/config.xml", dir.ConfigPath().c_str()), 0);
    CLocalSettings settings{CString(dir.Path())};
    ASSERT_TRUE(settings.Load());
    settings.SetPort(3);
    settings.Save();
    struct stat st;
    // lstat looks at the link itself; stat would follow it and report a regular file even if the
    // link were intact.
    ASSERT_EQ(::lstat(dir.ConfigPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // The target had no properties, so Save wrote the full table into it and Port is at its usual
    // position 3.
    EXPECT_EQ(PropertiesInFile(dir.File("real/config.xml"))[3],
              (std::pair<std::string, std::string>{"Port", "3"}));
    // No temporary file stays behind in the directory of the target either.
    EXPECT_EQ(ListDirectory(dir.File("real")), std::vector<std::string>{"config.xml"});
}

} // namespace
