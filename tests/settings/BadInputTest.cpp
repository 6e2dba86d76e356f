// config.xml is edited by hand too: whatever it holds, Load neither crashes, hangs, takes the
// memory nor reads another file.
#include "tests/settings/SettingsTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Port 81 differs from the 8080 that remains when no document is read, so GetPort() alone tells
// whether this section was taken in.
const std::string kPort81 = "    <property name=\"Port\" value=\"81\"/>\n";

// Turns each byte into one 16-bit unit behind a byte-order mark. That is enough because a Latin-1
// byte has the same number in Unicode and needs no surrogates: '<' (3C) becomes 00 3C in
// big-endian and 3C 00 in little-endian order.
std::string Utf16(const std::string& ascii, bool bigEndian)
{
    std::string out = bigEndian ? std::string("\xFE\xFF", 2) : std::string("\xFF\xFE", 2);
    for (unsigned char ch : ascii)
    {
        // The text holds ASCII and \xE9 (e acute, stored as U+00E9).
        char units[2] = {0, static_cast<char>(ch)};
        // The pair is built high byte first, which is big-endian order, so just the little-endian
        // case swaps.
        if (!bigEndian)
            std::swap(units[0], units[1]);
        // The explicit length keeps the zero byte, at which a C string would end.
        out.append(units, 2);
    }
    return out;
}

// Puts a complete, readable section first and then nests `depth` elements beside it, so the port
// does not depend on what the nesting holds. With `closed` false the root stays open too, which
// makes the text not well-formed.
std::string Nested(int depth, bool closed)
{
    std::string text = "<configuration><Corvane>" + kPort81 + "</Corvane>";
    // A level takes 7 bytes, 3 for its start tag and 4 for its end tag, and the 100 covers the 89
    // bytes around them. One million levels reserve 7,000,100 bytes at once.
    text.reserve(static_cast<size_t>(depth) * 7 + 100);
    for (int i = 0; i < depth; ++i)
        text += "<d>";
    if (closed)
    {
        for (int i = 0; i < depth; ++i)
            text += "</d>";
        text += "</configuration>";
    }
    return text;
}

// Builds a well-formed document of at least `bytes` bytes, so that its size is the only ground for
// refusing it. Whole 31-byte pad elements are added until the mark is reached and 27 bytes of end
// tags follow, so the result runs at most 57 bytes over for the sizes used here.
std::string Padded(size_t bytes)
{
    std::string text = "<configuration><Corvane>" + kPort81;
    const std::string pad = "<pad a=\"0123456789\">text</pad>\n";
    while (text.size() < bytes)
        text += pad;
    return text + "</Corvane></configuration>\n";
}

// A row holds a function rather than a text because some cases need a directory, a FIFO or a link
// where the file should be.
struct BadInputCase
{
    const char* what;
    // Puts config.xml (or what stands in its place) into the directory; may use `dir` for
    // tripwires. Returns nothing: the file is the case.
    std::function<void(const TempDir& dir)> make;
    bool loads;         // read as a document (no debug line)
    const char* server; // GetServer() afterwards
    int port;           // GetPort() afterwards
};

// A FIFO that nobody writes: opening it for reading blocks, so a parser that tried to fetch it
// would hang the test.
std::string Tripwire(const TempDir& dir)
{
    // The name is fixed and mkfifo fails on one that exists, so a directory can hold one tripwire.
    std::string path = dir.File("tripwire");
    if (::mkfifo(path.c_str(), 0600) != 0)
        throw std::runtime_error("mkfifo failed");
    return path;
}

// A refused file must leave the defaults, localhost and 8080. An accepted one shows its own port
// 81, except in the row with the undefined entity, which sets no port.
std::vector<BadInputCase> Cases()
{
    // The bytes are captured by value because the makers run after Cases() has returned and its
    // local strings are gone.
    auto file = [](std::string bytes)
    { return [bytes](const TempDir& d) { WriteFile(d.ConfigPath(), bytes); }; };
    const std::string good = ConfigWith(kPort81);
    std::string garbage(64 * 1024, '\0');
    // The fixed seed gives the same garbage on every run, so a failure can be repeated.
    std::mt19937 random(12345);
    for (char& ch : garbage)
        ch = static_cast<char>(random() & 0xFF);
    std::string nul = good;
    // The one-byte string needs its length spelled out, as a plain "\0" literal would insert
    // nothing. Apart from this byte the document is the good one.
    nul.insert(nul.find("<property"), std::string("\0", 1));

    // Where a row brings its own prolog, substr(22) cuts the first 22 bytes of ConfigWith's text,
    // the length of a bare version 1.0 declaration with its line break, since XML allows a
    // declaration only at the very start. Entity references must come back as written: each lol
    // level multiplies by ten, so &lol9; expanded would be 10^9 times "lol", about 3 GB.
    return {
        {"not well-formed: unclosed root",
         file("<configuration><Corvane>" + kPort81 + "</Corvane>"), false, "localhost", 8080},
        {"not well-formed: mismatched tags",
         file("<configuration><Corvane>" + kPort81 + "</configuration></Corvane>"), false,
         "localhost", 8080},
        {"not well-formed: unquoted attribute",
         file("<configuration><Corvane><property name=Port value=81/></Corvane></configuration>"),
         false, "localhost", 8080},
        {"binary garbage", file(garbage), false, "localhost", 8080},
        {"garbage after a start tag", file("<configuration>" + garbage), false, "localhost", 8080},
        {"truncated", file(good.substr(0, good.size() / 2)), false, "localhost", 8080},
        {"truncated inside the last end tag", file(good.substr(0, good.size() - 4)), false,
         "localhost", 8080},
        {"empty", file(""), false, "localhost", 8080},
        {"white space only", file(" \r\n\t\n"), false, "localhost", 8080},
        {"declaration only", file("<?xml version=\"1.0\"?>\n"), false, "localhost", 8080},
        {"comment only", file("<!-- nothing -->"), false, "localhost", 8080},
        {"NUL byte inside", file(nul), false, "localhost", 8080},
        {"10 MB file", file(Padded(10u * 1024u * 1024u)), true, "localhost", 81},
        {"file beyond the size limit", file(Padded(CXmlDocument::kDefaultMaxFileSize + 1)), false,
         "localhost", 8080},
        {"nesting one million deep", file(Nested(1000000, true)), true, "localhost", 81},
        {"nesting one million deep, unclosed", file(Nested(1000000, false)), false, "localhost",
         8080},
        {"entity expansion (billion laughs)",
         file(
             "<?xml version=\"1.0\"?>\n<!DOCTYPE configuration [\n"
             " <!ENTITY lol \"lol\">\n"
             " <!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n"
             " <!ENTITY lol2 \"&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;\">\n"
             " <!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">\n"
             " <!ENTITY lol4 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">\n"
             " <!ENTITY lol5 \"&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;\">\n"
             " <!ENTITY lol6 \"&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;\">\n"
             " <!ENTITY lol7 \"&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;\">\n"
             " <!ENTITY lol8 \"&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;\">\n"
             " <!ENTITY lol9 \"&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;\">\n"
             "]>\n" +
             ConfigWith("    <property name=\"Server\" value=\"&lol9;\"/>\n" + kPort81).substr(22)),
         true, "&lol9;", 81},
        {"external entity",
         [](const TempDir& d)
         {
             // Tripwire(d) is evaluated before WriteFile runs, so the FIFO is in place when the
             // document names it. Fetching x would block, and fetching y would show up in
             // GetServer() in place of the literal "&x;&y;".
             WriteFile(
                 d.ConfigPath(),
                 "<?xml version=\"1.0\"?>\n<!DOCTYPE configuration [\n <!ENTITY x SYSTEM "
                 "\"file://" +
                     Tripwire(d) + "\">\n <!ENTITY y SYSTEM \"/etc/hostname\">\n]>\n" +
                     ConfigWith("    <property name=\"Server\" value=\"&x;&y;\"/>\n" + kPort81)
                         .substr(22));
         },
         true, "&x;&y;", 81},
        {"parameter entity",
         [](const TempDir& d)
         {
             // The %p; reference stands in the DOCTYPE itself, so a parser that expands parameter
             // entities would open the FIFO even though no setting refers to it.
             WriteFile(d.ConfigPath(), "<!DOCTYPE configuration [\n <!ENTITY % p SYSTEM \"" +
                                           Tripwire(d) + "\">\n %p;\n]>\n" +
                                           ConfigWith(kPort81).substr(22));
         },
         true, "localhost", 81},
        {"DOCTYPE pointing to a local file",
         [](const TempDir& d)
         {
             // Here the FIFO is the external DTD; a parser that loads DTDs would block on it
             // before it reached the settings.
             WriteFile(d.ConfigPath(), "<!DOCTYPE configuration SYSTEM \"" + Tripwire(d) + "\">\n" +
                                           ConfigWith(kPort81).substr(22));
         },
         true, "localhost", 81},
        {"DOCTYPE pointing to a web address",
         file("<!DOCTYPE configuration PUBLIC \"-//X//DTD X//EN\" \"http://127.0.0.1:9/x.dtd\">\n" +
              ConfigWith(kPort81).substr(22)),
         true, "localhost", 81},
        {"XInclude",
         file("<configuration xmlns:xi=\"http://www.w3.org/2001/XInclude\"><Corvane>" + kPort81 +
              "<xi:include href=\"/etc/passwd\" parse=\"text\"/></Corvane></configuration>"),
         true, "localhost", 81},
        {"UTF-16LE with byte-order mark",
         file(Utf16(ConfigWith("    <property name=\"Server\" value=\"h\xE9\"/>\n" + kPort81),
                    false)),
         true, "h\xC3\xA9", 81},
        {"UTF-16BE with byte-order mark",
         file(Utf16(ConfigWith("    <property name=\"Server\" value=\"h\xE9\"/>\n" + kPort81),
                    true)),
         true, "h\xC3\xA9", 81},
        {"UTF-16 with byte-order mark, odd length",
         file(Utf16(ConfigWith(kPort81), false) + "\x01"), true, "localhost", 81},
        {"UTF-8 with byte-order mark",
         file("\xEF\xBB\xBF" +
              ConfigWith("    <property name=\"Server\" value=\"h\xC3\xA9\"/>\n" + kPort81)),
         true, "h\xC3\xA9", 81},
        {"Latin-1 by declaration",
         file("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<configuration><Corvane>"
              "<property name=\"Server\" value=\"h\xE9\"/>" +
              kPort81 + "</Corvane></configuration>\n"),
         true, "h\xC3\xA9", 81},
        {"undefined entity reference",
         file(ConfigWith("    <property name=\"Server\" value=\"a&nbsp;b\"/>\n")), true, "a&nbsp;b",
         8080},
        {"config.xml is a directory",
         [](const TempDir& d) { ::mkdir(d.ConfigPath().c_str(), 0755); }, false, "localhost", 8080},
        {"config.xml is a FIFO", [](const TempDir& d) { ::mkfifo(d.ConfigPath().c_str(), 0600); },
         false, "localhost", 8080},
        {"config.xml links to an endless device",
         [](const TempDir& d) { ::symlink("/dev/zero", d.ConfigPath().c_str()); }, false,
         "localhost", 8080},
        {"config.xml is a dangling link",
         [](const TempDir& d) { ::symlink("nowhere", d.ConfigPath().c_str()); }, false, "localhost",
         8080},
    };
}

TEST(SettingsBadInput, LoadNeverFailsOnWhatTheFileHolds)
{
    for (const BadInputCase& c : Cases())
    {
        // All rows share one test, so the trace is what names the failing row.
        SCOPED_TRACE(c.what);
        TempDir dir;
        c.make(dir);
        CLocalSettings settings{CString(dir.Path())};
        // The capture starts after construction and before Load, so it holds what Load prints.
        DebugCapture capture;
        // Load returns true for refused files as well; the debug line is what tells the two
        // outcomes apart.
        ASSERT_TRUE(settings.Load());
        std::vector<std::string> expectedLines;
        if (!c.loads)
            expectedLines.push_back("Unable to load config file \"" + dir.ConfigPath() + "\"\n");
        // Comparing the whole list demands exactly one line for a refused file and none for an
        // accepted one.
        EXPECT_EQ(capture.Lines(), expectedLines);
        EXPECT_EQ(settings.GetServer(), c.server);
        EXPECT_EQ(settings.GetPort(), c.port);
        // No row sets this key, so it must keep its default whether or not the file was read.
        EXPECT_EQ(settings.GetVirtualWebPath(), "/exchweb/bin/auth");
        EXPECT_FALSE(settings.m_bModified);
    }
}

TEST(SettingsBadInput, MalformedFileIsNeverReplacedOnSave)
{
    TempDir dir;
    WriteFile(dir.ConfigPath(), "<configuration><Corvane>");
    CLocalSettings settings{CString(dir.Path())};
    ASSERT_TRUE(settings.Load());
    // Gives Save a change to write, so the file does not stay as it was merely for want of one.
    settings.SetPort(81);
    EXPECT_THROW(settings.Save(), CComError);
    EXPECT_EQ(ReadFile(dir.ConfigPath()), "<configuration><Corvane>");
}

// Takes the deep tree through writing as well as reading, and then parses what was written.
TEST(SettingsBadInput, DeeplyNestedFileSavesAndLoadsAgain)
{
    TempDir dir;
    WriteFile(dir.ConfigPath(), Nested(1000000, true));
    {
        // The inner scope ends the first object before the second one loads, so port 82 can come
        // only from the file.
        CLocalSettings settings{CString(dir.Path())};
        ASSERT_TRUE(settings.Load());
        settings.SetPort(82);
        settings.Save();
    }
    CLocalSettings settings{CString(dir.Path())};
    DebugCapture capture;
    ASSERT_TRUE(settings.Load());
    EXPECT_TRUE(capture.Lines().empty());
    EXPECT_EQ(settings.GetPort(), 82);
}

TEST(SettingsBadInput, Utf16FileStaysUtf16WithItsByteOrderMark)
{
    for (bool bigEndian : {false, true})
    {
        SCOPED_TRACE(bigEndian ? "big endian" : "little endian");
        TempDir dir;
        WriteFile(
            dir.ConfigPath(),
            Utf16(ConfigWith("    <property name=\"Server\" value=\"h\xE9\"/>\n"), bigEndian));
        {
            CLocalSettings settings{CString(dir.Path())};
            ASSERT_TRUE(settings.Load());
            settings.SetContext("ctx");
            settings.Save();
        }
        const std::string bytes = ReadFile(dir.ConfigPath());
        EXPECT_EQ(bytes.substr(0, 2), bigEndian ? "\xFE\xFF" : "\xFF\xFE");
        // These literals hold a NUL and need their length. The first unit after the mark is the
        // '<' of the document: 00 3C in big-endian, 3C 00 in little-endian order.
        EXPECT_EQ(bytes.substr(2, 2), bigEndian ? std::string("\0<", 2) : std::string("<\0", 2));
        CLocalSettings settings{CString(dir.Path())};
        ASSERT_TRUE(settings.Load());
        // The unit 00E9 comes back as UTF-8, C3 A9, so the rewrite kept the character as well as
        // the encoding.
        EXPECT_EQ(settings.GetServer(), "h\xC3\xA9");
        EXPECT_EQ(settings.GetContext(), "ctx");
    }
}

} // namespace
