// Several writers of one config.xml: a program that loaded the file changes some settings and
// saves while another writer (the filter writing its secret, another program, an editor) has
// changed, removed or broken the file in the meantime. Real files in a temporary directory.
#include "platform/xml/AtomicFile.h"
#include "tests/settings/SettingsTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace
{

using Properties = std::vector<std::pair<std::string, std::string>>;

// Builds the array that the list setters take. In the file such a list is one value joined by
// semicolons: {"/public", "/help"} reads "/public;/help".
CStringArray List(std::initializer_list<const char*> items)
{
    CStringArray list;
    for (const char* item : items)
        list.Add(item);
    return list;
}

// Every key, with values that are not the defaults, as a program of this product writes them;
// and what the administrator's file holds: the same, but without a cookie secret yet.
const Properties kAdministered = {
    {"SSL", "true"},
    {"PermitSelfSignedSSL", "false"},
    {"Server", "auth.corp.example"},
    {"Port", "8443"},
    {"Context", "corvane"},
    {"Secret", "shared"},
    {"SingleChannel", "true"},
    {"DualChannel", "false"},
    {"OnDemandDualChannel", "false"},
    {"Passwords", "true"},
    {"SelfReset", "false"},
    {"AllowStandardAuth", "false"},
    {"IdleTime", "900"},
    {"UsernameHeader", "X-User"},
    {"LogoutPath", "/exchange/logout"},
    {"VirtualWebPath", "/exchweb/bin/auth"},
    {"DefaultPath", "/exchange"},
    {"InternalOWAHost", "mail.internal.example"},
    {"HelpURL", ""},
    {"ExcludedAddresses", "10.0.0.5"},
    {"ExcludedPaths", "/public"},
    {"IncludedPaths", ""},
};

// Writes the properties in the order given and does not escape the values, so they must not hold
// quotes, '<' or '&'. Some tests compare files byte by byte, which makes the indentation and line
// breaks here part of what they expect.
std::string FileOf(const Properties& properties)
{
    std::string text;
    for (const auto& [name, value] : properties)
        text += "    <property name=\"" + name + "\" value=\"" + value + "\"/>\n";
    return ConfigWith(text);
}

// `properties` with `name` set to `value` (appended when missing).
Properties With(Properties properties, const std::string& name, const std::string& value)
{
    // The list is a copy, so the caller's constant stays as it is. A key that is present keeps its
    // place, which matters because the tests compare lists in order.
    for (auto& property : properties)
    {
        if (property.first == name)
        {
            property.second = value;
            return properties;
        }
    }
    // The end is also where Save puts a key that the file lacks.
    properties.emplace_back(name, value);
    return properties;
}

// The marker "(absent)" keeps a missing key apart from one with an empty value, a difference that
// the checks of CookieSecret rely on.
std::string ValueIn(const Properties& properties, const std::string& name)
{
    for (const auto& [key, value] : properties)
    {
        if (key == name)
            return value;
    }
    return "(absent)";
}

// The other writers.
void FilterWritesItsSecret(const TempDir& dir)
{
    // The filter is played by a second CLocalSettings with a Load and Save of its own, so both
    // sides go through the same merging code. A failed ASSERT here leaves only this helper, not
    // the test that called it.
    CLocalSettings filter{CString(dir.Path())};
    ASSERT_TRUE(filter.Load());
    filter.SetCookieSecret("0123456789abcdef");
    filter.Save();
}

// Another program that saves the administrator's file unchanged since it read it: every key,
// the missing cookie secret appended empty.
void AnotherProgramSets(const TempDir& dir, const std::function<void(CLocalSettings&)>& change)
{
    CLocalSettings other{CString(dir.Path())};
    ASSERT_TRUE(other.Load());
    change(other);
    other.Save();
    // Nothing touches the file between this writer's Load and Save, so it has nobody's change to
    // overwrite.
    EXPECT_TRUE(other.GetOverwrittenKeys().empty());
}

// An editor that replaces one text of the file with another.
void EditorReplaces(const TempDir& dir, const std::string& from, const std::string& to)
{
    // Works on the raw text without CLocalSettings, so everything else stays byte for byte and no
    // missing CookieSecret is added, unlike after AnotherProgramSets.
    std::string text = ReadFile(dir.ConfigPath());
    size_t at = text.find(from);
    // Leaves the helper when the text is not found, as replace would throw std::out_of_range for
    // npos.
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    WriteFile(dir.ConfigPath(), text);
}

// Turns ids into key names, so that a failed comparison prints readable text.
std::vector<std::string> Names(const std::vector<SettingId>& keys)
{
    std::vector<std::string> names;
    for (SettingId id : keys)
        names.emplace_back(SettingKeyOf(id).name);
    return names;
}

// The order of events is fixed by the test: the program loads, `program` changes its object,
// `meanwhile` changes the file, then the program saves. `expected` is compared in file order, so a
// row must also say where an appended key lands.
struct WriterCase
{
    const char* name;
    std::function<void(CLocalSettings&)> program;  // what the program changes
    std::function<void(const TempDir&)> meanwhile; // what happens to the file meanwhile
    Properties expected;                           // the file after the program's Save
    std::vector<std::string> overwritten;          // what the program's Save reports
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it the
// struct would be shown as raw bytes.
void PrintTo(const WriterCase& row, std::ostream* os) { *os << row.name; }

// The rows run as the suite Table/ConcurrentWriters, apart from the plain TESTs named
// ConcurrentWriters below, which do not use this fixture.
class ConcurrentWriters : public testing::TestWithParam<WriterCase>
{
};

TEST_P(ConcurrentWriters, KeepEachOthersChanges)
{
    const WriterCase& row = GetParam();
    TempDir dir;
    WriteFile(dir.ConfigPath(), FileOf(kAdministered));
    CLocalSettings program{CString(dir.Path())};
    ASSERT_TRUE(program.Load());
    // Changes only the object in memory; the file still holds what was loaded.
    row.program(program);

    row.meanwhile(dir);
    // Has to merge: the object holds the values from before `meanwhile`, so writing them all back
    // would undo the other writer's change.
    program.Save();

    EXPECT_FALSE(program.m_bModified);
    // Compares names, values and order, so a duplicated or moved key fails too.
    EXPECT_EQ(PropertiesInFile(dir.ConfigPath()), row.expected);
    EXPECT_EQ(Names(program.GetOverwrittenKeys()), row.overwritten);
    // No temporary or lock file may stay behind beside config.xml.
    EXPECT_EQ(ListDirectory(dir.Path()), std::vector<std::string>{"config.xml"});

    // The file reads back as the program and the other writer left it.
    CLocalSettings reader{CString(dir.Path())};
    ASSERT_TRUE(reader.Load());
    EXPECT_EQ(reader.GetServer().str(), ValueIn(row.expected, "Server"));
}

// Both lists are built from kAdministered, which must stay defined above them, since objects in
// one source file are initialized in order of definition.
const Properties kWithSecret = With(kAdministered, "CookieSecret", "0123456789abcdef");
const Properties kWithEmptySecret = With(kAdministered, "CookieSecret", "");

// Expected files follow one pattern. If the file is unchanged since the Load, Save writes every
// key, which appends the missing CookieSecret empty. If it has changed, only the keys the program
// changed are written over what the file now holds, so after an editor's change no CookieSecret
// appears. A key is reported as overwritten when the file's value has also changed since the Load
// and differs from the program's.
INSTANTIATE_TEST_SUITE_P(
    Table, ConcurrentWriters,
    testing::Values(
        WriterCase{"NobodyElse",
                   [](CLocalSettings& s) { s.SetServer("new.example"); },
                   [](const TempDir&) {},
                   // Every key written, as always: the missing secret is appended.
                   With(With(kAdministered, "Server", "new.example"), "CookieSecret", ""),
                   {}},
        WriterCase{"FilterWritesTheSecretMeanwhile",
                   [](CLocalSettings& s) { s.SetServer("new.example"); },
                   FilterWritesItsSecret,
                   With(kWithSecret, "Server", "new.example"),
                   {}},
        WriterCase{
            "AnotherProgramChangesAnotherKey",
            [](CLocalSettings& s) { s.SetServer("new.example"); },
            [](const TempDir& dir)
            {
                // This writer finds the file unchanged and so writes every key. That is why the
                // row expects an empty CookieSecret although the program itself adds only Server.
                AnotherProgramSets(dir,
                                   [](CLocalSettings& o) {
                                       o.SetExcludedPaths(List({"/public", "/help"}));
                                   });
            },
            With(With(kWithEmptySecret, "Server", "new.example"), "ExcludedPaths", "/public;/help"),
            {}},
        WriterCase{"AnEditorChangesAnotherKey",
                   [](CLocalSettings& s) { s.SetIdleTime(1200); },
                   [](const TempDir& dir)
                   { EditorReplaces(dir, "value=\"X-User\"", "value=\"X-Remote-User\""); },
                   With(With(kAdministered, "IdleTime", "1200"), "UsernameHeader", "X-Remote-User"),
                   {}},
        WriterCase{"BothChangeTheSameKey",
                   [](CLocalSettings& s) { s.SetServer("mine.example"); },
                   [](const TempDir& dir) {
                       // Three values meet here: auth.corp.example was loaded, theirs.example is
                       // in the file and mine.example is in the object. The program saves last and
                       // wins, and Server is reported.
                       AnotherProgramSets(dir,
                                          [](CLocalSettings& o) { o.SetServer("theirs.example"); });
                   },
                   With(kWithEmptySecret, "Server", "mine.example"),
                   {"Server"}},
        WriterCase{"BothChangeTheSameKeyAlike",
                   [](CLocalSettings& s) { s.SetServer("same.example"); },
                   [](const TempDir& dir) {
                       // The file already holds the value the program wants, so nothing is lost
                       // and nothing is reported, though both sides changed the key.
                       AnotherProgramSets(dir,
                                          [](CLocalSettings& o) { o.SetServer("same.example"); });
                   },
                   With(kWithEmptySecret, "Server", "same.example"),
                   {}},
        WriterCase{"AnEditorRemovesAKeyTheProgramChanged",
                   [](CLocalSettings& s) { s.SetPort(9443); },
                   [](const TempDir& dir)
                   { EditorReplaces(dir, "    <property name=\"Port\" value=\"8443\"/>\n", ""); },
                   []
                   {
                       // Built by hand because With() would keep Port in its old place. The editor
                       // removed the line, so Save appends Port after IncludedPaths, and the
                       // removal counts as a change that was overwritten.
                       Properties p;
                       for (const auto& property : kAdministered)
                       {
                           if (property.first != "Port")
                               p.push_back(property);
                       }
                       p.emplace_back("Port", "9443");
                       return p;
                   }(),
                   {"Port"}},
        // A page shown and applied without an edit sets its lists again: no change of them.
        WriterCase{
            "ListSetAgainUnchangedIsNoChange",
            [](CLocalSettings& s)
            {
                // Both lists equal the loaded ones, so LogoutPath is the program's only change. If
                // setting a list counted as a change by itself, "/public" would replace the other
                // writer's "/public;/img".
                s.SetExcludedPaths(List({"/public"}));
                s.SetExcludedAddresses(List({"10.0.0.5"}));
                s.SetLogoutPath("/signout");
            },
            [](const TempDir& dir)
            {
                AnotherProgramSets(dir,
                                   [](CLocalSettings& o) {
                                       o.SetExcludedPaths(List({"/public", "/img"}));
                                   });
            },
            With(With(kWithEmptySecret, "LogoutPath", "/signout"), "ExcludedPaths", "/public;/img"),
            {}},
        WriterCase{"TheFileIsRemovedMeanwhile",
                   [](CLocalSettings& s) { s.SetServer("new.example"); },
                   [](const TempDir& dir) { ASSERT_EQ(::unlink(dir.ConfigPath().c_str()), 0); },
                   // Written anew, with every key as the program has it.
                   []
                   {
                       // With no file to keep the layout of, the order comes from kKeysInSaveOrder
                       // instead of kAdministered. ValueIn gives "(absent)" for a key that
                       // kAdministered lacks, so CookieSecret is set to an empty value at the end.
                       Properties p;
                       for (const std::string& key : kKeysInSaveOrder)
                           p.emplace_back(key, ValueIn(kAdministered, key));
                       p = With(p, "Server", "new.example");
                       return With(p, "CookieSecret", "");
                   }(),
                   {}}),
    [](const testing::TestParamInfo<WriterCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------

TEST(ConcurrentWriters, UnchangedFileIsWrittenAsAlways)
{
    // Values that Load reads leniently are written back in their plain form, as Save always did.
    TempDir dir;
    // "TRUE" is read as true, and " 0443x" as 443: the blank, the leading zero and the trailing
    // letter are dropped, and the number is taken as decimal.
    const std::string file = FileOf(With(With(kWithSecret, "SSL", "TRUE"), "Port", " 0443x"));
    WriteFile(dir.ConfigPath(), file);
    CLocalSettings program{CString(dir.Path())};
    ASSERT_TRUE(program.Load());
    program.SetServer("new.example");
    program.Save();
    // Server is the only setting changed, yet SSL and Port are rewritten too, because a file
    // unchanged since the Load gets every key. The comparison covers the layout as well as the
    // values.
    EXPECT_EQ(ReadFile(dir.ConfigPath()),
              FileOf(With(With(kWithSecret, "Server", "new.example"), "Port", "443")));
}

TEST(ConcurrentWriters, BrokenFileIsNotWrittenOverAndTheSaveSaysWhy)
{
    TempDir dir;
    WriteFile(dir.ConfigPath(), FileOf(kAdministered));
    CLocalSettings program{CString(dir.Path())};
    ASSERT_TRUE(program.Load());
    program.SetServer("new.example");

    // An editor's half-finished save.
    const std::string broken = FileOf(kWithSecret).substr(0, 300);
    WriteFile(dir.ConfigPath(), broken);
    // A try block instead of EXPECT_THROW, because the text and the code of the error are checked
    // as well.
    try
    {
        program.Save();
        ADD_FAILURE() << "Save did not raise";
    }
    catch (const CComError& e)
    {
        // The message must name the file, say that it was not written and give the reason, since
        // this is all a user gets to see of the failure.
        EXPECT_NE(std::string(e.what()).find(dir.ConfigPath()), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("not written"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("not well-formed"), std::string::npos) << e.what();
        EXPECT_EQ(static_cast<unsigned>(e.Error()), static_cast<unsigned>(E_FAIL));
    }
    EXPECT_EQ(ReadFile(dir.ConfigPath()), broken);
    // The change stays pending after the failure, so a later Save can still write it.
    EXPECT_TRUE(program.m_bModified);
    EXPECT_EQ(ListDirectory(dir.Path()), std::vector<std::string>{"config.xml"});

    // Someone else's XML in its place is not written over either.
    WriteFile(dir.ConfigPath(), "<settings><Corvane/></settings>\n");
    // This text is well-formed, so the refusal here rests on its root element, which is not
    // `configuration`.
    EXPECT_THROW(program.Save(), CComError);
    EXPECT_EQ(ReadFile(dir.ConfigPath()), "<settings><Corvane/></settings>\n");

    // Mended, the file takes the program's change beside the editor's.
    WriteFile(dir.ConfigPath(), FileOf(kWithSecret));
    // The Server change has outlasted two failed saves. The file now also holds a secret that the
    // program never loaded, and it must survive.
    program.Save();
    EXPECT_EQ(PropertiesInFile(dir.ConfigPath()), With(kWithSecret, "Server", "new.example"));
}

TEST(ConcurrentWriters, FileCreatedMeanwhileKeepsWhatItsWriterWrote)
{
    TempDir dir;
    CLocalSettings program{CString(dir.Path())};
    // Load succeeds without a file and leaves the defaults, which then serve as the state that
    // later changes are measured against.
    ASSERT_TRUE(program.Load()); // no file yet
    program.SetServer("new.example");
    // The filter finds no file either, so it writes a complete one, its secret included.
    FilterWritesItsSecret(dir);
    program.Save();
    const Properties written = PropertiesInFile(dir.ConfigPath());
    // The program holds an empty secret, but it never changed that key, so the filter's value
    // stays.
    EXPECT_EQ(ValueIn(written, "CookieSecret"), "0123456789abcdef");
    EXPECT_EQ(ValueIn(written, "Server"), "new.example");
    // The 22 keys of kAdministered and CookieSecret, each once: the program's Server replaced the
    // filter's entry and was not added as a second one.
    EXPECT_EQ(written.size(), 23u);
}

TEST(ConcurrentWriters, LaterSavesKeepMerging)
{
    TempDir dir;
    WriteFile(dir.ConfigPath(), FileOf(kAdministered));
    CLocalSettings program{CString(dir.Path())};
    ASSERT_TRUE(program.Load());
    program.SetServer("new.example");
    // From here on the file has a secret, while the program's object still holds the empty one it
    // loaded.
    FilterWritesItsSecret(dir);
    program.Save();
    // The program's own, older idea of the secret is no change of its own.
    program.SetPort(9443);
    // Nobody touches the file between the two saves, so a Save that took it as unchanged and wrote
    // every key would blank the secret. Only Port may be written.
    program.Save();
    EXPECT_EQ(PropertiesInFile(dir.ConfigPath()),
              With(With(kWithSecret, "Server", "new.example"), "Port", "9443"));
    EXPECT_TRUE(program.GetOverwrittenKeys().empty());
    EXPECT_EQ(program.GetCookieSecret(), "") << "the object still holds what it loaded";
    // The object's empty secret differs from the file's, but it equals what the object loaded, and
    // that is what counts as unchanged.
    EXPECT_TRUE(program.GetChangedKeys().empty());
}

TEST(ConcurrentWriters, ChangedKeysAreThoseThatDifferFromTheFile)
{
    TempDir dir;
    WriteFile(dir.ConfigPath(), FileOf(kAdministered));
    CLocalSettings program{CString(dir.Path())};
    ASSERT_TRUE(program.Load());
    EXPECT_TRUE(program.GetChangedKeys().empty());
    program.SetPort(1);
    program.SetIncludedPaths(List({"/owa"}));
    // Sets the value that was loaded, so this key must not appear in the result below.
    program.SetExcludedPaths(List({"/public"}));
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(program.GetChangedKeys(),
              (std::vector<SettingId>{SettingId::Port, SettingId::IncludedPaths}));
    // Going back to the loaded 8443 takes Port off the list: the keys are found by comparing
    // values, not by noting which setters ran.
    program.SetPort(8443);
    EXPECT_EQ(program.GetChangedKeys(), std::vector<SettingId>{SettingId::IncludedPaths});
    program.Save();
    // A successful Save makes the saved values the new state to compare with.
    EXPECT_TRUE(program.GetChangedKeys().empty());
}

// ---------------------------------------------------------------------------------------------
// Appended keys take the layout of the file around them.

struct LayoutCase
{
    const char* name;
    // Both texts are given without the other writer's attribute, which the test adds to each. They
    // must begin with the root's start tag, with no declaration before it.
    std::string before;
    std::string after;
};

void PrintTo(const LayoutCase& row, std::ostream* os) { *os << row.name; }

// Shows where Save puts a key that the file lacks and which white space it gives it.
class AppendedKeys : public testing::TestWithParam<LayoutCase>
{
};

TEST_P(AppendedKeys, KeepTheFilesLayout)
{
    const LayoutCase& row = GetParam();
    TempDir dir;
    WriteFile(dir.ConfigPath(), row.before);
    // Another writer's change meanwhile (an attribute) makes the filter write only its secret.
    CLocalSettings filter{CString(dir.Path())};
    ASSERT_TRUE(filter.Load());
    filter.SetCookieSecret("s");
    // Replaces the first 14 characters, the length of "<configuration", with the same text plus an
    // attribute.
    auto edited = [](std::string text)
    { return text.replace(0, 14, "<configuration edited=\"yes\""); };
    // The edit touches no property, yet it makes the file differ from the one loaded. Against an
    // unchanged file the filter would write every key, and the layout of one appended line could
    // not be seen.
    WriteFile(dir.ConfigPath(), edited(row.before));
    filter.Save();
    // Compares bytes: the attribute must survive, and the new line may be the only other
    // difference.
    EXPECT_EQ(ReadFile(dir.ConfigPath()), edited(row.after));
}

// The new property goes right after the last one, ahead of a comment that follows it, and repeats
// that one's line break and indentation. With no property to copy, it is set one step deeper than
// its section: a section at two blanks gives four. A self-closed section is opened to hold it, and
// a file written on one line gets no break between its elements.
INSTANTIATE_TEST_SUITE_P(
    Table, AppendedKeys,
    testing::Values(
        LayoutCase{"Blanks",
                   "<configuration>\n  <Corvane>\n    <property name=\"Port\" value=\"1\"/>\n"
                   "  </Corvane>\n</configuration>\n",
                   "<configuration>\n  <Corvane>\n    <property name=\"Port\" value=\"1\"/>\n"
                   "    <property name=\"CookieSecret\" value=\"s\"/>\n"
                   "  </Corvane>\n</configuration>\n"},
        LayoutCase{"TabsAndCrLf",
                   "<configuration>\r\n\t<Corvane>\r\n\t\t<property name=\"Port\" value=\"1\"/>"
                   "\r\n\t</Corvane>\r\n</configuration>\r\n",
                   "<configuration>\r\n\t<Corvane>\r\n\t\t<property name=\"Port\" value=\"1\"/>"
                   "\r\n\t\t<property name=\"CookieSecret\" value=\"s\"/>"
                   "\r\n\t</Corvane>\r\n</configuration>\r\n"},
        LayoutCase{"AfterACommentAndText",
                   "<configuration>\n <Corvane>\n   <property name=\"Port\" value=\"1\"/>\n"
                   "   <!-- the end -->\n </Corvane>\n</configuration>\n",
                   "<configuration>\n <Corvane>\n   <property name=\"Port\" value=\"1\"/>\n"
                   "   <property name=\"CookieSecret\" value=\"s\"/>\n"
                   "   <!-- the end -->\n </Corvane>\n</configuration>\n"},
        LayoutCase{"EmptySection", "<configuration>\n  <Corvane>\n  </Corvane>\n</configuration>\n",
                   "<configuration>\n  <Corvane>\n    <property name=\"CookieSecret\" value=\"s\"/>"
                   "\n  </Corvane>\n</configuration>\n"},
        LayoutCase{"EmptyElement", "<configuration>\n  <Corvane/>\n</configuration>\n",
                   "<configuration>\n  <Corvane>\n    <property name=\"CookieSecret\" value=\"s\"/>"
                   "\n  </Corvane>\n</configuration>\n"},
        LayoutCase{"OneLine",
                   "<configuration><Corvane><property name=\"Port\" value=\"1\"/></Corvane>"
                   "</configuration>",
                   // (A line break after the document element, as after every top-level node.)
                   "<configuration><Corvane><property name=\"Port\" value=\"1\"/>"
                   "<property name=\"CookieSecret\" value=\"s\"/></Corvane></configuration>\n"}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The lock that writers share.

TEST(FileWriteLock, HoldsOffAnotherWriterThroughTheReplaceOfTheFile)
{
    TempDir dir;
    WriteFile(dir.ConfigPath(), FileOf(kAdministered));
    // Stays held to the end of the test, so the second lock below has to meet it.
    CFileWriteLock first(dir.ConfigPath());
    ASSERT_EQ(first.Error(), 0);
    // The holder replaces the file; the lock is the directory's, so it stays held.
    ASSERT_EQ(WriteFileAtomically(dir.ConfigPath(), FileOf(kWithSecret)), 0);
    // Both locks belong to one process, so the lock must also exclude a second holder within the
    // process. The short limit of 50 ms makes the attempt give up with EWOULDBLOCK instead of
    // delaying the test.
    CFileWriteLock second(dir.ConfigPath(), std::chrono::milliseconds(50));
    EXPECT_EQ(second.Error(), EWOULDBLOCK);
}

TEST(FileWriteLock, IsTheSameThroughALinkToTheFile)
{
    TempDir dir;
    TempDir elsewhere;
    WriteFile(elsewhere.ConfigPath(), FileOf(kAdministered));
    // The link and its target lie in different directories. As the lock belongs to a directory,
    // the path has to be resolved first, or the two writers would lock different places.
    ASSERT_EQ(::symlink(elsewhere.ConfigPath().c_str(), dir.ConfigPath().c_str()), 0);
    CFileWriteLock direct(elsewhere.ConfigPath());
    ASSERT_EQ(direct.Error(), 0);
    // Comes in by the link's path while the lock is held by the target's path.
    CFileWriteLock throughLink(dir.ConfigPath(), std::chrono::milliseconds(50));
    EXPECT_EQ(throughLink.Error(), EWOULDBLOCK);
}

TEST(FileWriteLock, SaveWaitsForTheHolder)
{
    TempDir dir;
    WriteFile(dir.ConfigPath(), FileOf(kAdministered));
    CLocalSettings program{CString(dir.Path())};
    ASSERT_TRUE(program.Load());
    program.SetServer("new.example");

    // Held through a pointer so that it can be released in the middle of the test.
    auto held = std::make_unique<CFileWriteLock>(dir.ConfigPath());
    ASSERT_EQ(held->Error(), 0);
    // launch::async makes sure that Save runs on a thread of its own; a deferred call would not
    // start before get().
    auto save = std::async(std::launch::async, [&] { program.Save(); });
    // A timeout means that Save is still waiting after 300 ms while the lock is held.
    EXPECT_EQ(save.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // What the holder writes meanwhile is what the waiting Save starts from.
    ASSERT_EQ(WriteFileAtomically(dir.ConfigPath(), FileOf(kWithSecret)), 0);
    // Must come before get(), which would otherwise wait for a Save that is itself waiting for
    // this lock.
    held.reset();
    // Also throws again here whatever Save threw on its thread.
    save.get();
    // The secret was written after the program's Load and while its Save was waiting, so Save must
    // read the file after it has the lock, not before.
    EXPECT_EQ(PropertiesInFile(dir.ConfigPath()), With(kWithSecret, "Server", "new.example"));
}

// Writers in processes of their own, all saving at once, each a key of its own: no change is lost.
TEST(ConcurrentWriters, ProcessesSavingAtOnceLoseNothing)
{
    // Every process has a key of its own, so none may report an overwritten key, and the order in
    // which they save does not change the values.
    const std::vector<std::pair<std::string, std::string>> changes = {
        {"Server", "s.example"}, {"Port", "1"},        {"Context", "ctx"},
        {"Secret", "x"},         {"IdleTime", "60"},   {"UsernameHeader", "X-A"},
        {"HelpURL", "h"},        {"DefaultPath", "/d"}};
    // The order in which the processes get the lock varies, so several rounds give a lost change
    // more chances to show.
    for (int round = 0; round < 5; ++round)
    {
        TempDir dir;
        WriteFile(dir.ConfigPath(), FileOf(kAdministered));
        // The pipe is the starting gate: nothing is ever written to it, and closing its last write
        // end releases the waiting children.
        int start[2];
        ASSERT_EQ(::pipe(start), 0);
        std::vector<pid_t> children;
        for (const auto& [key, value] : changes)
        {
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0)
            {
                ::close(start[1]);
                // The exit code tells the parent what happened: 0 is a clean save, 2 an
                // overwritten key, 3 an exception. _exit hands it over without running exit
                // handlers or the destructors of objects copied from the parent.
                int status = 1;
                try
                {
                    // Loading comes before the gate, so the children tend to start from the same
                    // old file and have to merge when they save.
                    CLocalSettings writer{CString(dir.Path())};
                    writer.Load();
                    SetSettingText(writer, *FindSettingKey(key.c_str()), value.c_str());
                    char go;
                    // read returns 0 at end of file, which comes only once no process holds a
                    // write end. That is why each child closes its copy first and the parent
                    // closes its own after the last fork.
                    if (::read(start[0], &go, 1) == 0) // everyone starts when the pipe closes
                        writer.Save();
                    status = writer.GetOverwrittenKeys().empty() ? 0 : 2;
                }
                catch (...)
                {
                    // Catching everything keeps a child from leaving this block and carrying on
                    // with the parent's test.
                    status = 3;
                }
                ::_exit(status);
            }
            children.push_back(pid);
        }
        ::close(start[0]);
        ::close(start[1]);
        for (pid_t pid : children)
        {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            // Prints the raw wait status, which on Linux carries the exit code in its second byte:
            // 512 stands for code 2, an overwritten key.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        Properties expected = kAdministered;
        for (const auto& [key, value] : changes)
            expected = With(expected, key, value);
        // Whoever saved first against the unchanged file also wrote every other key.
        Properties written = PropertiesInFile(dir.ConfigPath());
        // An empty value, not "(absent)", shows that the key was written.
        EXPECT_EQ(ValueIn(written, "CookieSecret"), "");
        // The key is taken out because `expected` is built from kAdministered, which does not have
        // it.
        written.erase(std::remove_if(written.begin(), written.end(),
                                     [](const auto& p) { return p.first == "CookieSecret"; }),
                      written.end());
        // The comparison is in order, so it also shows that no key was doubled or moved by the
        // eight saves.
        EXPECT_EQ(written, expected) << "round " << round;
    }
}

} // namespace
