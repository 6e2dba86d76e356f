// Start-up of the filter module Ostragate.so.
#include "filter/COstragate.h"
#include "platform/crypto/CryptFaults.h"
#include "platform/isapi/HttpFilter.h"
#include "platform/text/HtmlText.h"
#include "platform/text/StringResources.h"
#include "settings/CLocalSettings.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/testhost/TestHost.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

// The events that the in-process filter reports (the host's side of platform/base/EventLog.h).
static std::vector<std::pair<int, std::string>> g_events;

// This program is the host of the filter class that runs in-process: it receives its events.
extern "C" void EventListenerReport(int type, const char* text)
{
    // Events pile up over the whole program run, so a test that counts them must clear the list
    // just before the call it looks at.
    g_events.emplace_back(type, text);
}

// The test program's own string table: empty, so only the module's table can yield the
// description in the cases that load the module.
const STRING_RESOURCE* ModuleStringTable(size_t* count)
{
    *count = 0;
    // The count of 0 tells the reader of the table not to touch the null pointer.
    return nullptr;
}

namespace
{

using Properties = std::vector<std::pair<std::string, std::string>>;

std::string ConfigXml(const Properties& properties)
{
    std::string xml = "<?xml version=\"1.0\"?>\n<configuration>\n  <Corvane>\n";
    for (const auto& [name, value] : properties)
        xml += "    <property name=\"" + name + "\" value=\"" + HtmlEscape(value) + "\"/>\n";
    xml += "  </Corvane>\n</configuration>\n";
    return xml;
}

std::string ReadFile(const fs::path& path)
{
    // Binary mode keeps every byte for the comparisons. A file that cannot be opened gives an
    // empty string, not an error.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const std::string& content)
{
    // The temporary stream is closed at the end of the statement, so the content is complete on
    // disk before a filter is started on it.
    std::ofstream(path, std::ios::binary) << content;
}

// The value of a property in config.xml as a separate XML reader sees it; nullopt when absent.
std::optional<std::string> PropertyInFile(const fs::path& file, const std::string& name)
{
    pugi::xml_document doc;
    if (!doc.load_file(file.c_str()))
        return std::nullopt;
    // The name is pasted between apostrophes into the XPath expression, so it must not contain one
    // itself.
    std::string query = "/configuration/Corvane/property[@name='" + name + "']";
    pugi::xml_node node = doc.select_node(query.c_str()).node();
    // Only a missing property or a missing value attribute counts as absent; an attribute with
    // empty text gives an empty string.
    if (!node || !node.attribute("value"))
        return std::nullopt;
    return std::string(node.attribute("value").value());
}

// The summary: the debug lines from the idle-time line on.
std::vector<std::string> Summary(const std::vector<std::string>& lines)
{
    // rfind with position 0 can match only at the beginning, which makes it a test for the prefix.
    auto first = std::find_if(lines.begin(), lines.end(),
                              [](const std::string& l)
                              { return l.rfind("Ostragate: Idle time: ", 0) == 0; });
    // Without an idle-time line this is an empty list, which the tests take as the sign that the
    // filter did not start.
    return std::vector<std::string>(first, lines.end());
}

// Keeps the directory's path as an fs::path, so that the tests can append file names to it with
// "/".
class TempDir : public CTempDirectory
{
public:
    TempDir() : CTempDirectory("ostragate-startup"), m_path(Path()) {}
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// A copy of the filter module in a directory of its own, loaded as a server loads it.
class LoadedModule
{
public:
    // Copies the module beside the config.xml under test, since the module looks for its settings
    // in its own directory. A failed load is reported as a test failure and leaves both function
    // pointers null, which the two calls below check for.
    explicit LoadedModule(const fs::path& directory, const std::string& name = "Ostragate.so")
    {
        m_file = directory / name;
        fs::copy_file(OSTRAGATE_MODULE_PATH, m_file, fs::copy_options::overwrite_existing);
        // RTLD_NOW resolves every function at once, so an unresolved one fails here and not in the
        // middle of a test. RTLD_LOCAL keeps the module's symbols out of the lookups of libraries
        // loaded later.
        m_handle = dlopen(m_file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (m_handle == nullptr)
            ADD_FAILURE() << dlerror();
        else
        {
            // dlsym returns an untyped pointer, so the type named here must match the exported
            // function's real signature; the compiler cannot check it.
            m_getFilterVersion =
                reinterpret_cast<PFN_GETFILTERVERSION>(dlsym(m_handle, "GetFilterVersion"));
            m_check = reinterpret_cast<PFN_CHECKFILTERCONFIGURATION>(
                dlsym(m_handle, "CheckFilterConfiguration"));
        }
    }
    ~LoadedModule()
    {
        // The function pointers die with the handle, so nothing may be called through this
        // object's module afterwards.
        if (m_handle != nullptr)
            dlclose(m_handle);
    }

    // Calls GetFilterVersion with a version record filled with junk first; the debug lines of
    // the call go to `lines`.
    BOOL GetFilterVersion(HTTP_FILTER_VERSION& version, std::vector<std::string>& lines)
    {
        // A field that the module forgets to fill keeps the 0x5a bytes and fails the comparison,
        // where zeros might pass for a real value.
        std::memset(&version, 0x5a, sizeof(version));
        if (m_getFilterVersion == nullptr)
        {
            ADD_FAILURE() << "GetFilterVersion not found";
            return FALSE;
        }
        // Opened just before the call, so that the lines handed back belong to this call alone.
        CScopedDebugCapture capture;
        BOOL result = m_getFilterVersion(&version);
        lines = capture.Lines();
        return result;
    }

    // Calls CheckFilterConfiguration with a buffer of `size` bytes; its message goes to
    // `message`, its debug lines to `lines`.
    BOOL CheckConfiguration(std::string& message, std::vector<std::string>& lines,
                            DWORD size = 1024)
    {
        if (m_check == nullptr)
        {
            ADD_FAILURE() << "CheckFilterConfiguration not found";
            return FALSE;
        }
        // One byte more than the module is told about. It must still be "#" after the call, which
        // exposes a terminator written one place too far.
        std::string buffer(size + 1, '#');
        CScopedDebugCapture capture;
        BOOL result = m_check(buffer.data(), size);
        lines = capture.Lines();
        EXPECT_EQ(buffer[size], '#') << "written past the buffer";
        // Copies up to the first NUL, which the module has to write. Without one, the "#" filling
        // would show up in the message.
        message = buffer.c_str();
        return result;
    }

private:
    fs::path m_file;
    void* m_handle = nullptr;
    // These stay null when the load or the lookup fails, so a call ends in a test failure instead
    // of a jump through a null pointer.
    PFN_GETFILTERVERSION m_getFilterVersion = nullptr;
    PFN_CHECKFILTERCONFIGURATION m_check = nullptr;
};

// The "%s%d" at the end would come out changed if the secret were ever used as a printf format
// instead of as data.
const std::string kSecret = "K7#secret-shared-with-the-login-pages%s%d";

// --- Registration --------------------------------------------------------------------------

struct RegistrationCase
{
    // Also becomes the last part of the test's name, where googletest accepts only letters, digits
    // and, with reservations, underscores.
    const char* name;
    std::optional<std::string> config; // nullopt: no config.xml
    BOOL result;
    // googletest finds this function through the argument's type and prints the name; otherwise it
    // would dump the object's bytes.
    friend void PrintTo(const RegistrationCase& c, std::ostream* os) { *os << c.name; }
};

class Registration : public ::testing::TestWithParam<RegistrationCase>
{
};

// Starts the module on each configuration and compares the version record even where the result is
// FALSE. The fields must therefore be filled on the failing paths too.
TEST_P(Registration, FlagsAndDescriptionDoNotDependOnTheConfiguration)
{
    TempDir dir;
    if (GetParam().config)
        WriteFile(dir.path() / "config.xml", *GetParam().config);
    LoadedModule module(dir.path());
    // Left uninitialised here because the wrapper fills it with junk before the call.
    HTTP_FILTER_VERSION version;
    std::vector<std::string> lines;
    EXPECT_EQ(module.GetFilterVersion(version, lines), GetParam().result);
    EXPECT_EQ(version.dwFilterVersion, 0x00060000u);
    EXPECT_EQ(version.dwFlags, 0x00084003u);
    EXPECT_STREQ(version.lpszFilterDesc, "Corvane Filter");
}

// A missing file is no obstacle, as start-up then creates one with a new secret. A file that
// exists but is cut short or has another document element gives FALSE.
INSTANTIATE_TEST_SUITE_P(
    Configurations, Registration,
    ::testing::Values(
        RegistrationCase{"NoFile", std::nullopt, TRUE},
        // A file that cannot be read is never written over: the filter does not start.
        RegistrationCase{"NotWellFormed", std::string("<configuration><Corvane><property name="),
                         FALSE},
        RegistrationCase{"Custom",
                         ConfigXml({{"IdleTime", "5"},
                                    {"UsernameHeader", "X-User"},
                                    {"CookieSecret", kSecret},
                                    {"ExcludedPaths", "/owa;/public"},
                                    {"IncludedPaths", "/exchange"},
                                    {"VirtualWebPath", "/auth"},
                                    {"LogoutPath", "/exchange/logout"}}),
                         TRUE},
        // Another document is someone's file too: the filter does not start on it.
        RegistrationCase{"OtherDocumentWithoutSecret",
                         std::string("<?xml version=\"1.0\"?><other/>"), FALSE}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Where config.xml is looked for ------------------------------------------------------------

TEST(StartupLocation, ConfigBesideTheModuleWhateverTheCurrentDirectory)
{
    TempDir moduleDir, workDir;
    WriteFile(moduleDir.path() / "config.xml",
              ConfigXml({{"UsernameHeader", "FromModule"}, {"CookieSecret", kSecret}}));
    // Has no CookieSecret, so a module that took this file for its own would write one into it and
    // so change its bytes.
    const std::string decoy = ConfigXml({{"UsernameHeader", "FromCwd"}});
    WriteFile(workDir.path() / "config.xml", decoy);

    fs::path previous = fs::current_path();
    // The current directory belongs to the whole process. It is put back before the first ASSERT,
    // because a failing ASSERT leaves the test at once and later tests would run in the wrong
    // place.
    fs::current_path(workDir.path());
    std::vector<std::string> lines;
    BOOL result;
    {
        // The inner block unloads the module before the directory is changed back and the files
        // are examined.
        LoadedModule module(moduleDir.path());
        HTTP_FILTER_VERSION version;
        result = module.GetFilterVersion(version, lines);
    }
    fs::current_path(previous);

    ASSERT_EQ(result, TRUE);
    std::vector<std::string> summary = Summary(lines);
    ASSERT_FALSE(summary.empty());
    // "FromModule" shows which file was read. The idle time, which that file does not set, appears
    // with its default of 300.
    EXPECT_EQ(summary[0], "Ostragate: Idle time: \"300\", Cookie secret: \"xxxx\", Username "
                          "header: \"FromModule\"\n");
    EXPECT_EQ(ReadFile(workDir.path() / "config.xml"), decoy);
    // Just the decoy may be there: the module has created nothing in the current directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(workDir.path()), fs::directory_iterator()), 1);
}

// --- The cookie secret -----------------------------------------------------------------------

struct MissingSecretCase
{
    const char* name;
    friend void PrintTo(const MissingSecretCase& c, std::ostream* os) { *os << c.name; }
    std::optional<std::string> config;
};

class MissingSecret : public ::testing::TestWithParam<MissingSecretCase>
{
};

// Starts the module on a directory without a usable secret, reads the file through a separate XML
// parser, then starts a second copy. The first start must write a secret and the second must find
// it.
TEST_P(MissingSecret, IsGeneratedSavedAndNeverShown)
{
    TempDir dir;
    const fs::path file = dir.path() / "config.xml";
    if (GetParam().config)
        WriteFile(file, *GetParam().config);

    std::vector<std::string> lines;
    {
        // The block ends the module's life before the file is read, so what is checked is what was
        // saved and not what the module still holds.
        LoadedModule module(dir.path());
        HTTP_FILTER_VERSION version;
        ASSERT_EQ(module.GetFilterVersion(version, lines), TRUE);
    }

    std::optional<std::string> secret = PropertyInFile(file, "CookieSecret");
    ASSERT_TRUE(secret.has_value());
    // A fixed length of 64 characters, whether the file was missing, lacked the property or had it
    // empty.
    ASSERT_EQ(secret->size(), 64u);
    // From space to tilde, that is printable ASCII, so that no character of the secret is a
    // control character or depends on the file's encoding.
    for (char ch : *secret)
    {
        EXPECT_GE(ch, 32);
        EXPECT_LE(ch, 126);
    }
    // Settings that were in the file stay as they were.
    if (GetParam().config && GetParam().config->find("X-Mail-User") != std::string::npos)
    {
        EXPECT_EQ(PropertyInFile(file, "UsernameHeader"), "X-Mail-User");
    }
    // Covers all debug output of the start, not just the summary, since the new secret could leak
    // from any step.
    for (const std::string& line : lines)
        EXPECT_EQ(line.find(*secret), std::string::npos) << line;
    std::vector<std::string> summary = Summary(lines);
    ASSERT_FALSE(summary.empty());
    EXPECT_NE(summary[0].find("Cookie secret: \"xxxx\""), std::string::npos);

    // A later start keeps the secret and leaves the file as it is.
    const std::string written = ReadFile(file);
    {
        // Under a second name the copy is a file of its own, so the loader maps it afresh even if
        // the first one is still in memory.
        LoadedModule again(dir.path(), "Ostragate-again.so");
        HTTP_FILTER_VERSION version;
        ASSERT_EQ(again.GetFilterVersion(version, lines), TRUE);
    }
    // Byte equality rules out both a second secret and a harmless-looking rewrite of the same
    // settings.
    EXPECT_EQ(ReadFile(file), written);
}

// The last two differ only in how the secret is missing: an empty value counts as none and is
// replaced, just like an absent property.
INSTANTIATE_TEST_SUITE_P(
    Files, MissingSecret,
    ::testing::Values(MissingSecretCase{"NoFile", std::nullopt},
                      MissingSecretCase{"KeyAbsent",
                                        ConfigXml({{"UsernameHeader", "X-Mail-User"}})},
                      MissingSecretCase{"EmptyValue", ConfigXml({{"UsernameHeader", "X-Mail-User"},
                                                                 {"CookieSecret", ""}})}),
    [](const auto& info) { return std::string(info.param.name); });

// With a secret in place start-up has nothing to save. Content, time stamp and inode are all
// compared, because each reveals a kind of rewrite that the others may miss.
TEST(PresentSecret, LeavesTheFileUntouched)
{
    TempDir dir;
    const fs::path file = dir.path() / "config.xml";
    // Unusual layout on purpose: a rewrite would normalise it.
    const std::string content =
        "<?xml version=\"1.0\"?>\n<!-- kept -->\n<configuration>\n<Corvane>\n"
        "  <property value=\"" +
        HtmlEscape(kSecret) +
        "\" name=\"CookieSecret\"/>\n"
        "</Corvane>\n<Other a='1'/></configuration>\n";
    WriteFile(file, content);
    // Back-date the file so that any rewrite shows in its time stamp, however coarse.
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    // The second element of the array is the modification time, the one compared below. This has
    // to come after WriteFile, which would set it to the present again.
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    // The keyword struct is needed because stat is also a function; the empty braces set all
    // fields to zero.
    struct stat before
    {
    };
    ASSERT_EQ(stat(file.c_str(), &before), 0);

    std::vector<std::string> lines;
    {
        LoadedModule module(dir.path());
        HTTP_FILTER_VERSION version;
        ASSERT_EQ(module.GetFilterVersion(version, lines), TRUE);
    }

    struct stat after
    {
    };
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(ReadFile(file), content);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    // Replacing the file by renaming a new one over it would give another inode, even with the
    // same content and time.
    EXPECT_EQ(after.st_ino, before.st_ino);
    // Looks only for the part before the percent signs, so the secret is recognised even if
    // printing had altered its end.
    for (const std::string& line : lines)
        EXPECT_EQ(line.find("K7#secret"), std::string::npos) << line;
}

// --- A config.xml that cannot be read ------------------------------------------------------------

struct UnreadableCase
{
    const char* name;
    friend void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }
    std::optional<std::string> content; // nullopt: a directory in the file's place
    // The middle part of the full message; the test puts the path before it and the closing words
    // after it.
    const char* reason;
    bool debugLine; // Load's "Unable to load config file" line
};

class UnreadableConfig : public ::testing::TestWithParam<UnreadableCase>
{
};

const std::string kGoodConfig = ConfigXml(
    {{"UsernameHeader", "X-User"}, {"CookieSecret", kSecret}, {"ExcludedPaths", "/public"}});

// The filter neither starts nor writes: the administrator's settings and secret stay in the file
// for them to mend. The configuration check says the same, with the file and the reason.
TEST_P(UnreadableConfig, FilterDoesNotStartAndTheFileStaysByteForByte)
{
    // Runs both entry points on the same bad file, start-up first and then the check, and compares
    // the file afterwards. One pass thus shows that neither of them repairs or replaces it.
    TempDir dir;
    const fs::path file = dir.path() / "config.xml";
    if (GetParam().content)
        WriteFile(file, *GetParam().content);
    else
        fs::create_directory(file);
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    // Done once the file or directory exists. For a directory the time matters as well: creating
    // an entry in it would bring it up to date.
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    struct stat before
    {
    };
    ASSERT_EQ(stat(file.c_str(), &before), 0);

    const std::string reason = "the configuration file \"" + file.string() +
                               "\" cannot be read: " + GetParam().reason + "; it is left as it is";
    std::vector<std::string> lines;
    std::string message;
    {
        LoadedModule module(dir.path());
        HTTP_FILTER_VERSION version;
        EXPECT_EQ(module.GetFilterVersion(version, lines), FALSE);
        std::vector<std::string> expected;
        // The line belongs to a file that cannot be parsed. The document with another root element
        // is well-formed, loads without it and is turned down only afterwards.
        if (GetParam().debugLine)
            expected.push_back("Unable to load config file \"" + file.string() + "\"\n");
        EXPECT_EQ(lines, expected); // no summary: the filter did not start

        // The check gives its reason through the buffer, whereas GetFilterVersion can only return
        // FALSE.
        EXPECT_EQ(module.CheckConfiguration(message, lines), FALSE);
        EXPECT_EQ(message, reason);
        // A short buffer gets the start of the reason, cut and terminated.
        EXPECT_EQ(module.CheckConfiguration(message, lines, 20), FALSE);
        // Of 20 bytes one is needed for the closing NUL, so 19 characters of the reason remain.
        EXPECT_EQ(message, reason.substr(0, 19));
    }

    struct stat after
    {
    };
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_ino, before.st_ino);
    if (GetParam().content)
        EXPECT_EQ(ReadFile(file), *GetParam().content);
    else
        EXPECT_TRUE(fs::is_empty(file));
    // Exactly two entries, so neither a temporary file nor a backup copy has been left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2)
        << "only the module and config.xml";
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnreadableConfig,
    ::testing::Values(
        UnreadableCase{"CutInAnElement",
                       kGoodConfig.substr(0, kGoodConfig.find("ExcludedPaths") - 10),
                       "it is not well-formed XML (Error parsing start element tag) at line 6, "
                       "column 10",
                       true},
        UnreadableCase{"CutInAnAttribute", kGoodConfig.substr(0, kGoodConfig.find("/public")),
                       "it is not well-formed XML (Error parsing element attribute) at line 6, "
                       "column 42",
                       true},
        UnreadableCase{"Empty", std::string(),
                       "it is not well-formed XML (No document element found) at line 1, column 1",
                       true},
        UnreadableCase{"NotXml", std::string("UsernameHeader = X-User\n"),
                       "it is not well-formed XML (No document element found) at line 2, column 1",
                       true},
        UnreadableCase{"Directory", std::nullopt, "it is a directory", true},
        UnreadableCase{"OtherDocument", std::string("<other/>"),
                       "it is not a settings file (its document element is <other>, not "
                       "<configuration>)",
                       false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigurationCheck, PassesOnAGoodFileAndOnNoFileAndWritesNothing)
{
    // Both states must pass the check, because start-up succeeds in both: it reads the good file
    // and creates the missing one.
    for (bool present : {true, false})
    {
        SCOPED_TRACE(present ? "good file" : "no file");
        TempDir dir;
        const fs::path file = dir.path() / "config.xml";
        if (present)
            WriteFile(file, kGoodConfig);
        // The wrapper replaces this in any case. As it fills its buffer with "#", an empty message
        // means that the module wrote a NUL into the first byte.
        std::string message = "unchanged";
        std::vector<std::string> lines;
        {
            LoadedModule module(dir.path());
            // Unlike start-up, the check must not generate and save a secret, although it accepts
            // the directory without a file.
            EXPECT_EQ(module.CheckConfiguration(message, lines), TRUE);
        }
        EXPECT_EQ(message, "");
        if (present)
            EXPECT_EQ(ReadFile(file), kGoodConfig);
        else
            EXPECT_FALSE(fs::exists(file)) << "the check created config.xml";
        // No summary: nothing was started.
        EXPECT_TRUE(Summary(lines).empty());
    }
}

// --- The configuration summary -----------------------------------------------------------------

struct SummaryCase
{
    const char* name;
    friend void PrintTo(const SummaryCase& c, std::ostream* os) { *os << c.name; }
    Properties properties; // CookieSecret is added
    // The whole summary in order. The lines that list addresses or paths have no newline at their
    // end, the others do.
    std::vector<std::string> expected;
};

class SummaryLines : public ::testing::TestWithParam<SummaryCase>
{
};

// Writes the case's properties, starts the module and compares every line from the idle time on,
// so an extra, missing or reordered line fails as well.
TEST_P(SummaryLines, AreExact)
{
    TempDir dir;
    Properties properties = GetParam().properties;
    // With a secret in the file start-up generates none, and the same "xxxx" is expected in all
    // cases whatever the secret is.
    properties.emplace_back("CookieSecret", kSecret);
    WriteFile(dir.path() / "config.xml", ConfigXml(properties));

    LoadedModule module(dir.path());
    HTTP_FILTER_VERSION version;
    std::vector<std::string> lines;
    ASSERT_EQ(module.GetFilterVersion(version, lines), TRUE);
    EXPECT_EQ(Summary(lines), GetParam().expected);
}

// A list without entries and an empty previous secret get no line at all, while an empty logout
// path does. Empty list entries are dropped but spaces are kept: ";/exchange;; /owa;" gives
// "/exchange" and " /owa". Percent signs must come out exactly as entered, which shows that
// entries are not used as formats.
INSTANTIATE_TEST_SUITE_P(
    Configurations, SummaryLines,
    ::testing::Values(
        SummaryCase{
            "Defaults",
            {},
            {"Ostragate: Idle time: \"300\", Cookie secret: \"xxxx\", Username header: \"\"\n",
             "Ostragate: Virtual web path: \"/exchweb/bin/auth\"\n",
             "Ostragate: Logout path: \"\"\n"}},
        SummaryCase{"EveryList",
                    {{"IdleTime", "-42"},
                     {"UsernameHeader", "X-User"},
                     {"ExcludedAddresses", "10.0.0.1;192.168."},
                     {"ExcludedPaths", "/owa;/public"},
                     {"IncludedPaths", "/exchange"},
                     {"VirtualWebPath", "/auth"},
                     {"LogoutPath", "/exchange/logout"}},
                    {"Ostragate: Idle time: \"-42\", Cookie secret: \"xxxx\", Username header: "
                     "\"X-User\"\n",
                     "Ostragate: Excluded addresses: \"10.0.0.1\", \"192.168.\"",
                     "Ostragate: Excluded paths: \"/owa\", \"/public\"",
                     "Ostragate: Included paths: \"/exchange\"",
                     "Ostragate: Virtual web path: \"/auth\"\n",
                     "Ostragate: Logout path: \"/exchange/logout\"\n"}},
        SummaryCase{
            "PercentInEntries",
            {{"ExcludedPaths", "/a%20b;/100%s%d%x"}, {"ExcludedAddresses", "%s"}},
            {"Ostragate: Idle time: \"300\", Cookie secret: \"xxxx\", Username header: \"\"\n",
             "Ostragate: Excluded addresses: \"%s\"",
             "Ostragate: Excluded paths: \"/a%20b\", \"/100%s%d%x\"",
             "Ostragate: Virtual web path: \"/exchweb/bin/auth\"\n",
             "Ostragate: Logout path: \"\"\n"}},
        // During a rotation the previous secret has a line of its own, never in clear either.
        SummaryCase{
            "PreviousSecret",
            {{"PreviousCookieSecret", "the previous secret"}},
            {"Ostragate: Idle time: \"300\", Cookie secret: \"xxxx\", Username header: \"\"\n",
             "Ostragate: Previous cookie secret: \"xxxx\"\n",
             "Ostragate: Virtual web path: \"/exchweb/bin/auth\"\n",
             "Ostragate: Logout path: \"\"\n"}},
        SummaryCase{
            "EmptyPreviousSecret",
            {{"PreviousCookieSecret", ""}},
            {"Ostragate: Idle time: \"300\", Cookie secret: \"xxxx\", Username header: \"\"\n",
             "Ostragate: Virtual web path: \"/exchweb/bin/auth\"\n",
             "Ostragate: Logout path: \"\"\n"}},
        SummaryCase{"OnlyIncludedPaths",
                    {{"IncludedPaths", ";/exchange;; /owa;"}, {"UsernameHeader", "X-\"Q\""}},
                    {"Ostragate: Idle time: \"300\", Cookie secret: \"xxxx\", Username header: "
                     "\"X-\"Q\"\"\n",
                     "Ostragate: Included paths: \"/exchange\", \" /owa\"",
                     "Ostragate: Virtual web path: \"/exchweb/bin/auth\"\n",
                     "Ostragate: Logout path: \"\"\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The dynamic symbol table ------------------------------------------------------------------

// Names of the symbols that the module defines in its dynamic symbol table.
std::vector<std::string> DefinedDynamicSymbols(const std::string& file)
{
    std::string image = ReadFile(file);
    std::vector<std::string> names;
    // A file that is missing or too short for the header gives an empty list, which then fails the
    // comparison with the expected names.
    if (image.size() < sizeof(Elf64_Ehdr))
        return names;
    const char* base = image.data();
    Elf64_Ehdr header;
    // Copied and not cast, because a byte string gives no guarantee of the alignment that the ELF
    // structures need.
    std::memcpy(&header, base, sizeof(header));
    // The structures used here are those of 64-bit ELF, so a file of the other class cannot be
    // read with them.
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
        return names;
    // Section headers form a table that starts at e_shoff. The step between entries is the size
    // stated in the file, not the size of the structure.
    auto section = [&](size_t index)
    {
        Elf64_Shdr s;
        std::memcpy(&s, base + header.e_shoff + index * header.e_shentsize, sizeof(s));
        return s;
    };
    for (size_t i = 0; i < header.e_shnum; ++i)
    {
        Elf64_Shdr dynsym = section(i);
        if (dynsym.sh_type != SHT_DYNSYM)
            continue;
        // For a symbol table, sh_link holds the index of the section with its strings.
        Elf64_Shdr strtab = section(dynsym.sh_link);
        // The condition admits only whole entries, so a remainder shorter than one symbol is not
        // read.
        for (size_t off = 0; off + sizeof(Elf64_Sym) <= dynsym.sh_size; off += sizeof(Elf64_Sym))
        {
            Elf64_Sym sym;
            std::memcpy(&sym, base + dynsym.sh_offset + off, sizeof(sym));
            // Undefined symbols are those the module imports. The reserved first entry of the
            // table is undefined too and drops out here.
            if (sym.st_shndx == SHN_UNDEF)
                continue;
            // st_name is an offset into the string section, where the name ends with a NUL.
            names.emplace_back(base + strtab.sh_offset + sym.st_name);
        }
    }
    // The linker's order means nothing, so the names are sorted, and the expected list has to be
    // in alphabetical order.
    std::sort(names.begin(), names.end());
    return names;
}

// Compares the full list, so a helper that becomes visible by accident fails the test just as a
// missing entry point does. A new entry point has to be added here.
TEST(ModuleExports, ExactlyTheEntryPoints)
{
    EXPECT_EQ(DefinedDynamicSymbols(OSTRAGATE_MODULE_PATH),
              (std::vector<std::string>{"CheckFilterConfiguration", "GetFilterDecisionLabels",
                                        "GetFilterVersion", "HttpFilterProc"}));
}

// --- In-process: a random source that fails, and an attached settings object ------------------

struct RandomFailureCase
{
    const char* name;
    friend void PrintTo(const RandomFailureCase& c, std::ostream* os) { *os << c.name; }
    // The random source's step that is made to fail during start-up.
    CryptCall call;
};

class RandomSourceFails : public ::testing::TestWithParam<RandomFailureCase>
{
};

// Runs the filter class in this process, where a fault can be injected and the settings object
// inspected afterwards. The directory is empty, so start-up needs a new secret and has to ask the
// random source.
TEST_P(RandomSourceFails, StartUpFailsAndNothingIsSaved)
{
    TempDir dir;
    COstragate filter;
    auto settings = std::make_unique<CLocalSettings>(CString(dir.path().string()));
    // Taken before the move, which leaves the unique_ptr empty. It stays usable as long as the
    // filter lives.
    CLocalSettings* attached = settings.get(); // owned by the filter
    filter.AttachSettings(std::move(settings));
    HTTP_FILTER_VERSION version;
    CScopedDebugCapture capture;
    // Events of earlier tests would otherwise count towards the single one expected here.
    g_events.clear();
    BOOL result;
    {
        // The block confines the fault to start-up, so the checks after it run with a working
        // random source.
        CScopedCryptFault fault(GetParam().call, 1);
        result = filter.GetFilterVersion(&version);
    }
    EXPECT_EQ(result, FALSE);
    // One error event with its own id, whatever the debug output does.
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].first, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(g_events[0].second.rfind("OSTRA1004: ", 0), 0u) << g_events[0].second;
    // No file may appear, since one without a good secret would be found by the next start.
    EXPECT_FALSE(fs::exists(dir.path() / "config.xml"));
    EXPECT_TRUE(Summary(capture.Lines()).empty());
    // The failure leaves no partial secret in memory either.
    EXPECT_TRUE(attached->GetCookieSecret().IsEmpty());
}

// One case for each of the two steps, obtaining the source and drawing from it, because either can
// fail without the other.
INSTANTIATE_TEST_SUITE_P(Faults, RandomSourceFails,
                         ::testing::Values(RandomFailureCase{"AcquireContext",
                                                             CryptCall::AcquireContext},
                                           RandomFailureCase{"GenRandom", CryptCall::GenRandom}),
                         [](const auto& info) { return std::string(info.param.name); });

// A new secret that cannot be saved: the filter does not start, and says why once, with the id
// of the cause (a directory that may not be written, or any other failure).
TEST(SecretNotSaved, StartUpFailsWithOneErrorEvent)
{
    // The ids separate the causes: 1002 for a directory that refuses writing, 1003 for other
    // failures such as a directory that does not exist.
    const std::pair<const char*, const char*> cases[] = {
        {"/sys", "OSTRA1002: "},                             // EACCES, even for root
        {"/nonexistent-ostragate-directory", "OSTRA1003: "}, // ENOENT
    };
    for (const auto& [directory, id] : cases)
    {
        SCOPED_TRACE(directory);
        COstragate filter;
        filter.AttachSettings(std::make_unique<CLocalSettings>(CString(directory)));
        HTTP_FILTER_VERSION version;
        // Cleared on every pass, as each directory has to yield exactly one event of its own.
        g_events.clear();
        EXPECT_EQ(filter.GetFilterVersion(&version), FALSE);
        ASSERT_EQ(g_events.size(), 1u);
        EXPECT_EQ(g_events[0].first, EVENTLOG_ERROR_TYPE);
        EXPECT_EQ(g_events[0].second.rfind(id, 0), 0u) << g_events[0].second;
        // The message names the directory, so an administrator can see where the save was
        // attempted.
        EXPECT_NE(g_events[0].second.find(directory), std::string::npos) << g_events[0].second;
    }
}

// Entries that the table's rules refuse, in a file written by hand or by an older version: the
// filter starts without them, with one warning for each excluded address and one for the
// revocations, and says how many revocations it holds.
TEST(SkippedEntries, WarnedOfAtStart)
{
    // The four addresses hold two good entries and two bad ones. Of the revocations, "bob" has no
    // cut-off and ":5" has no name.
    TempDir dir;
    WriteFile(dir.path() / "config.xml",
              ConfigXml({{"CookieSecret", kSecret},
                         {"ExcludedAddresses", "10.0.0.1;10.1.2;192.168.;10.0.0.1/8"},
                         {"RevokedSessions", "alice:1800000000;bob;Alice:1800000100;:5"}}));
    COstragate filter;
    filter.AttachSettings(std::make_unique<CLocalSettings>(CString(dir.path().string())));
    HTTP_FILTER_VERSION version;
    CScopedDebugCapture capture;
    g_events.clear();
    ASSERT_EQ(filter.GetFilterVersion(&version), TRUE);
    ASSERT_EQ(g_events.size(), 3u);
    for (const auto& [type, text] : g_events)
        EXPECT_EQ(type, EVENTLOG_WARNING_TYPE) << text;
    EXPECT_EQ(g_events[0].second,
              "OSTRA1007: ExcludedAddresses entry \"10.1.2\" is neither an IPv4 or IPv6 address, "
              "nor a network in CIDR notation (10.0.0.0/8), nor the beginning of an IPv4 address "
              "ending in \".\" (192.168.); it is skipped");
    EXPECT_EQ(g_events[1].second,
              "OSTRA1007: ExcludedAddresses entry \"10.0.0.1/8\" is a network with host bits set "
              "(write the network's first address); it is skipped");
    EXPECT_EQ(g_events[2].second, "OSTRA1008: 2 RevokedSessions entries are not of the form "
                                  "name:cut-off; they are skipped");
    const std::vector<std::string> lines = capture.Lines();
    // One user and not two: "alice" and "Alice" differ only in letter case and are counted as the
    // same name.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Ostragate: Users with revoked sessions: 1\n"),
              lines.end());
}

// The first start saves the new cookie secret, and that save drops the revocations that can no
// longer refuse any cookie, as every save of the settings does: in-process on the filter's
// clock (a cut-off plus the idle time of 300 s that is now is spent, a second later is not), and
// through the module as a server loads it, on the system's.
TEST(FirstStartSave, DropsTheSpentRevocations)
{
    const int64_t now = 1800000000;
    {
        TempDir dir;
        const fs::path file = dir.path() / "config.xml";
        // No CookieSecret is given, which is what makes this start save. With now at 1800000000,
        // carol's cut-off plus 300 is exactly now and is dropped, while alice's gives 1800000001
        // and stays.
        WriteFile(file,
                  ConfigXml({{"IdleTime", "300"},
                             {"RevokedSessions", "carol:" + std::to_string(now - 300) + ";alice:" +
                                                     std::to_string(now - 299) + ";junk"}}));
        // Declared before the filter and the settings that use it, so that it is destroyed after
        // them.
        FakeClock clock(now);
        COstragate filter(clock);
        // The settings get the same clock as the filter, so that both measure the cut-offs against
        // one time.
        filter.AttachSettings(
            std::make_unique<CLocalSettings>(CString(dir.path().string()), clock));
        HTTP_FILTER_VERSION version;
        ASSERT_EQ(filter.GetFilterVersion(&version), TRUE);
        EXPECT_EQ(PropertyInFile(file, "CookieSecret")->size(), 64u);
        // The unreadable entry "junk" survives the save: only entries known to be spent are
        // removed, not those that cannot be understood.
        EXPECT_EQ(PropertyInFile(file, "RevokedSessions"),
                  "alice:" + std::to_string(now - 299) + ";junk");
    }
    TempDir dir;
    const fs::path file = dir.path() / "config.xml";
    // The module runs on the real clock, so the two cut-offs lie far from the present, in 2001 and
    // in 2096. The second also exceeds a signed 32-bit number and must come through unchanged.
    WriteFile(file, ConfigXml({{"RevokedSessions", "carol:1000000000;dave:4000000000"}}));
    std::vector<std::string> lines;
    {
        LoadedModule module(dir.path());
        HTTP_FILTER_VERSION version;
        ASSERT_EQ(module.GetFilterVersion(version, lines), TRUE);
    }
    EXPECT_EQ(PropertyInFile(file, "RevokedSessions"), "dave:4000000000");
}

// Shows that start-up uses the object it was given and does not put one of its own in its place:
// the value from the file must be visible through the pointer kept here.
TEST(AttachedSettings, AreKeptAndLoadedByStartUp)
{
    TempDir dir;
    WriteFile(dir.path() / "config.xml",
              ConfigXml({{"UsernameHeader", "Attached"}, {"CookieSecret", kSecret}}));
    COstragate filter;
    auto settings = std::make_unique<CLocalSettings>(CString(dir.path().string()));
    CSettings* attached = settings.get(); // owned by the filter
    filter.AttachSettings(std::move(settings));

    HTTP_FILTER_VERSION version;
    CScopedDebugCapture capture;
    // Attaching must come first, as it is this call that loads the settings.
    ASSERT_EQ(filter.GetFilterVersion(&version), TRUE);
    // Start-up loaded the attached object, and summarised what it loaded.
    EXPECT_EQ(attached->GetUsernameHeader(), "Attached");
    // at(0) throws when there is no summary, which fails the test cleanly where an index would
    // read past an empty list.
    EXPECT_EQ(Summary(capture.Lines()).at(0),
              "Ostragate: Idle time: \"300\", Cookie secret: \"xxxx\", Username header: "
              "\"Attached\"\n");
    // The same flags as the loaded module reports, so the attached settings have no influence on
    // them.
    EXPECT_EQ(version.dwFlags, 0x00084003u);
}

} // namespace
