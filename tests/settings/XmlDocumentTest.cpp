// The XML document and the atomic file replace that the settings store builds on.
#include "tests/settings/SettingsTestSupport.h"

#include "platform/xml/AtomicFile.h"
#include "platform/xml/XmlDocument.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Turns the outcome of an action into a code that a table can compare. Only CComError is caught:
// another exception passes through, and GoogleTest reports it as a failure of the test.
HRESULT CodeOf(const std::function<void()>& action)
{
    try
    {
        action();
    }
    catch (const CComError& e)
    {
        return e.Error();
    }
    return S_OK;
}

TEST(XmlDocument, LoadAndSerializeKeepEverythingTheFileHolds)
{
    // Declaration, document type, comments, processing instructions, CDATA, other elements and
    // attributes, CR LF line ends and indentation between elements.
    const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
                             "<!DOCTYPE configuration [<!ELEMENT configuration ANY>]>\r\n"
                             "<!-- top -->\r\n"
                             "<?app-note keep me?>\r\n"
                             "<configuration a=\"1\" b=\"2\">\r\n"
                             "\t<Corvane>\r\n"
                             "\t\t<!-- inner -->\r\n"
                             "\t\t<property name=\"Port\" value=\"1\" extra=\"x\"/>\r\n"
                             "\t\t<![CDATA[ <raw> & ]]>\r\n"
                             "\t\t<note>text</note>\r\n"
                             "\t</Corvane>\r\n"
                             "</configuration>\r\n"
                             "<!-- after -->\r\n";
    TempDir dir;
    WriteFile(dir.File("doc.xml"), text);
    CXmlDocument doc;
    ASSERT_TRUE(doc.Load(dir.File("doc.xml")));
    // The comparison is with the raw text and not with a second parse, so it also notices a
    // changed quote, a space added before "/>" or a CR LF turned into LF.
    EXPECT_EQ(doc.Serialize(), text);
    doc.Save(dir.File("copy.xml"));
    EXPECT_EQ(ReadFile(dir.File("copy.xml")), text);
}

// A file is saved so that it reads back as it was read: a Latin-1 declaration that was not
// honoured (it did not open the file) may not take effect once a save puts it first. The
// declaration itself is kept as written.
TEST(XmlDocument, SavedFileReadsBackAsItWasRead)
{
    // The value tells the two readings apart. Byte E9 is a whole character in Latin-1 but is not
    // valid UTF-8 before a space, while C2 BB is one character in UTF-8 and two in Latin-1. A file
    // that changes its encoding between load and save therefore gives another value.
    const std::string body = "<configuration><p value=\"caf\xE9 \xC2\xBB\"/></configuration>\n";
    const std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";
    struct Case
    {
        const char* what;
        std::string declaration;
        std::string text;
    };
    // Only in the first case does the declaration open the file. In the others a line break or
    // stray text stands before it, and a save that drops this leading part would move the
    // declaration to the front, where a parser obeys it.
    const Case cases[] = {
        {"Latin-1, declared first", latin1, latin1 + "\n" + body},
        {"declaration after a blank line", latin1, "\n" + latin1 + "\n" + body},
        {"declaration after stray text", latin1, "stray" + latin1 + body},
        {"Latin-1 in a declaration's longer attribute name",
         "<?xml version=\"1.0\" Aencoding=\"latin1\"?>",
         "x<?xml version=\"1.0\" Aencoding=\"latin1\"?>" + body},
        {"UTF-8 declared after a blank line", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
         "\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + body},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        TempDir dir;
        WriteFile(dir.File("doc.xml"), c.text);
        CXmlDocument first;
        ASSERT_TRUE(first.Load(dir.File("doc.xml")));
        std::string value;
        ASSERT_TRUE(first.SelectSingleNode("//p").GetAttribute("value", value));
        // The save replaces the file that was loaded, and a second document reads the result.
        // Comparing the two values avoids stating which encoding was chosen: it only has to be the
        // same both times.
        first.Save(dir.File("doc.xml"));
        // Looks at the bytes on disk, since a save could also keep the value by rewriting the
        // declaration, which is not wanted.
        EXPECT_NE(ReadFile(dir.File("doc.xml")).find(c.declaration), std::string::npos);
        CXmlDocument again;
        ASSERT_TRUE(again.Load(dir.File("doc.xml")));
        std::string reread;
        ASSERT_TRUE(again.SelectSingleNode("//p").GetAttribute("value", reread));
        EXPECT_EQ(reread, value);
    }
}

TEST(XmlDocument, BuiltDocumentIsWrittenIndentedWithADeclaration)
{
    CXmlDocument doc;
    CXmlNode root = doc.CreateElement("configuration");
    // A created element has no place in the document until it is appended. The handle stays usable
    // afterwards: the section is added through `root` when that is already attached.
    doc.DocumentNode().AppendChild(root);
    CXmlNode section = doc.CreateElement("Corvane");
    root.AppendChild(section);
    CXmlNode property = doc.CreateElement("property");
    property.SetAttribute("name", "Port");
    // The value holds the three characters that need escaping inside a double-quoted attribute, so
    // the expected text shows each of them as an entity.
    property.SetAttribute("value", "1 < 2 & \"3\"");
    section.AppendChild(property);
    EXPECT_EQ(doc.Serialize(),
              "<?xml version=\"1.0\"?>\n"
              "<configuration>\n"
              "  <Corvane>\n"
              "    <property name=\"Port\" value=\"1 &lt; 2 &amp; &quot;3&quot;\" />\n"
              "  </Corvane>\n"
              "</configuration>\n");
}

TEST(XmlDocument, SelectSingleNodeGivesTheFirstMatchInDocumentOrder)
{
    TempDir dir;
    // Three elements carry the same name attribute. The one with v="0" sits inside q, so /r/p does
    // not reach it, and of the two direct children the one with v="1" comes first.
    WriteFile(dir.File("doc.xml"), "<r><p name=\"a\" v=\"1\"/><q><p name=\"a\" v=\"0\"/></q><p "
                                   "name=\"a\" v=\"2\"/><!-- c --></r>");
    CXmlDocument doc;
    ASSERT_TRUE(doc.Load(dir.File("doc.xml")));
    std::string value;
    CXmlNode first = doc.SelectSingleNode("/r/p[@name=\"a\"]");
    ASSERT_TRUE(first.IsElement());
    ASSERT_TRUE(first.GetAttribute("v", value));
    EXPECT_EQ(value, "1");
    // On an element, an absent attribute is an ordinary answer and gives false. Asking a null node
    // or a comment raises an error instead, as the next test shows.
    EXPECT_FALSE(first.GetAttribute("missing", value));
    // No match gives a null node and does not throw, so callers have to test the result before
    // they use it.
    EXPECT_TRUE(doc.SelectSingleNode("/r/p[@name=\"b\"]").IsNull());
    EXPECT_TRUE(doc.SelectSingleNode("/r/p/@name").IsNull()); // an attribute is no node here
    CXmlNode comment = doc.SelectSingleNode("/r/comment()");
    ASSERT_FALSE(comment.IsNull());
    EXPECT_FALSE(comment.IsElement());
    // Converting a node that is not an element gives a null node, so the result needs the same
    // check as a search.
    EXPECT_TRUE(comment.AsElement().IsNull());
}

TEST(XmlDocument, FailingOperationsRaiseTheirCodes)
{
    TempDir dir;
    WriteFile(dir.File("doc.xml"), "<r><!-- c --></r>");
    CXmlDocument doc;
    ASSERT_TRUE(doc.Load(dir.File("doc.xml")));
    CXmlNode none;
    CXmlNode comment = doc.SelectSingleNode("/r/comment()");
    // This element stays without a parent through the whole table. Two cases try to append it and
    // must fail without attaching it, or the successful append after the loop would be refused.
    CXmlNode element = doc.CreateElement("e");
    CXmlNode root = doc.DocumentElement();
    CXmlDocument other;
    CXmlNode foreign = other.CreateElement("f");
    std::string value;

    struct Case
    {
        const char* what;
        std::function<void()> action;
        HRESULT code;
    };
    // The actions hold references to the nodes above and run later, in table order, on one
    // document. Each has to leave that document as it was, since the following cases rely on it.
    // "1 + 1" is a valid expression but gives a number, so it fails for its result and not for its
    // syntax.
    const Case cases[] = {
        {"expression that does not compile", [&] { doc.SelectSingleNode("/r/p[@name=\"a\"\"]"); },
         E_FAIL},
        {"expression that is no node set", [&] { doc.SelectSingleNode("1 + 1"); }, E_FAIL},
        {"null expression", [&] { doc.SelectSingleNode(nullptr); }, E_POINTER},
        {"attribute of none", [&] { none.GetAttribute("a", value); }, E_POINTER},
        {"set attribute of none", [&] { none.SetAttribute("a", "b"); }, E_POINTER},
        {"attribute of a comment", [&] { comment.GetAttribute("a", value); }, E_INVALIDARG},
        {"append none", [&] { root.AppendChild(none); }, E_POINTER},
        {"append to none", [&] { none.AppendChild(element); }, E_POINTER},
        {"append a node of another document", [&] { root.AppendChild(foreign); }, E_INVALIDARG},
        {"append a node that has a parent",
         [&]
         {
             CXmlNode c = comment;
             // The comment already lies under this root. Appending it is refused and does not move
             // it, not even to the parent it has.
             root.AppendChild(c);
         },
         E_INVALIDARG},
        {"second document element", [&] { doc.DocumentNode().AppendChild(element); }, E_FAIL},
        {"empty element name", [&] { doc.CreateElement(""); }, E_INVALIDARG},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Failure codes have the top bit set, so as signed numbers they would be printed as
        // negative. Casting both sides makes a mismatch easier to read.
        EXPECT_EQ(static_cast<unsigned>(CodeOf(c.action)), static_cast<unsigned>(c.code));
    }
    // After the failures the element can still be appended where it may go, once.
    EXPECT_EQ(CodeOf([&] { root.AppendChild(element); }), S_OK);
    EXPECT_EQ(element.GetName(), "e");
    // The same call that has just succeeded is now refused, because the element has a parent.
    EXPECT_EQ(static_cast<unsigned>(CodeOf([&] { root.AppendChild(element); })),
              static_cast<unsigned>(E_INVALIDARG));
}

// Load does not fall back to the earlier content. After a good load, both a malformed and a
// missing file leave no document element, so a caller that wants to keep its old document has to
// load into another object.
TEST(XmlDocument, FailedLoadLeavesAnEmptyDocument)
{
    TempDir dir;
    WriteFile(dir.File("good.xml"), "<r/>");
    WriteFile(dir.File("bad.xml"), "<r>");
    CXmlDocument doc;
    ASSERT_TRUE(doc.Load(dir.File("good.xml")));
    EXPECT_FALSE(doc.DocumentElement().IsNull());
    EXPECT_FALSE(doc.Load(dir.File("bad.xml")));
    EXPECT_TRUE(doc.DocumentElement().IsNull());
    EXPECT_FALSE(doc.Load(dir.File("missing.xml")));
    EXPECT_TRUE(doc.DocumentElement().IsNull());
}

// What a failed Load found, with the parser's reason and where it stopped.
TEST(XmlDocument, LoadStatusTellsWhatWasFoundAndWhere)
{
    // One way for a load to end. Line and column count from 1, and both are 0 where no position
    // applies or none could be worked out.
    struct Case
    {
        const char* what;
        std::function<std::string(const TempDir&)> make; // gives the path to load
        CXmlLoadStatus::Kind kind;
        size_t line;
        size_t column;
        const char* described;
    };
    auto file = [](std::string bytes)
    {
        // The inner function keeps its own copy of the bytes, because the parameter is gone by the
        // time the loop calls it.
        return [bytes](const TempDir& d)
        {
            WriteFile(d.File("doc.xml"), bytes);
            return d.File("doc.xml");
        };
    };
    const std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";
    // FF FE is the byte-order mark of little-endian UTF-16. The loop then adds a zero byte after
    // each ASCII character, which is the form such a character has in that encoding.
    std::string utf16 = std::string("\xFF\xFE", 2);
    for (char ch : std::string("<r a=\"1\" <"))
        utf16 += std::string{ch, '\0'};
    const Case cases[] = {
        {"well-formed", file("<r/>"), CXmlLoadStatus::Loaded, 0, 0, ""},
        {"missing", [](const TempDir& d) { return d.File("missing.xml"); }, CXmlLoadStatus::Missing,
         0, 0, "there is no such file"},
        {"link to nothing",
         [](const TempDir& d)
         {
             EXPECT_EQ(::symlink("nowhere", d.File("doc.xml").c_str()), 0);
             return d.File("doc.xml");
         },
         CXmlLoadStatus::Missing, 0, 0, "there is no such file"},
        {"path through a file",
         [](const TempDir& d)
         {
             // A plain file stands where a directory is needed. The system has its own error for
             // this, but the status counts it as a missing file.
             WriteFile(d.File("plain"), "x");
             return d.File("plain") + "/doc.xml";
         },
         CXmlLoadStatus::Missing, 0, 0, "there is no such file"},
        {"directory",
         [](const TempDir& d)
         {
             EXPECT_EQ(::mkdir(d.File("doc.xml").c_str(), 0755), 0);
             return d.File("doc.xml");
         },
         CXmlLoadStatus::NotAFile, 0, 0, "it is a directory"},
        {"named pipe",
         [](const TempDir& d)
         {
             // Nothing writes to this pipe, so a load that opened it in the usual blocking way
             // would wait forever. The case passes only if the kind of file is found out without
             // such a wait.
             EXPECT_EQ(::mkfifo(d.File("doc.xml").c_str(), 0644), 0);
             return d.File("doc.xml");
         },
         CXmlLoadStatus::NotAFile, 0, 0, "it is a named pipe"},
        {"too large", file("<r>" + std::string(100, 'x') + "</r>"), CXmlLoadStatus::TooLarge, 0, 0,
         "it is too large for a settings file"},
        {"empty", file(""), CXmlLoadStatus::NotWellFormed, 1, 1,
         "it is not well-formed XML (No document element found) at line 1, column 1"},
        {"only a comment", file("<!-- c -->\n"), CXmlLoadStatus::NotWellFormed, 2, 1,
         "it is not well-formed XML (No document element found) at line 2, column 1"},
        {"not XML", file("hello world"), CXmlLoadStatus::NotWellFormed, 1, 12,
         "it is not well-formed XML (No document element found) at line 1, column 12"},
        {"cut in an element name", file("<configuration><Cor"), CXmlLoadStatus::NotWellFormed, 1,
         19, "it is not well-formed XML (Error parsing start element tag) at line 1, column 19"},
        // The parser names the start of the value that does not end.
        {"cut in an attribute", file("<a>\n  <b x=\"1\n"), CXmlLoadStatus::NotWellFormed, 2, 9,
         "it is not well-formed XML (Error parsing element attribute) at line 2, column 9"},
        {"unclosed", file("<r>"), CXmlLoadStatus::NotWellFormed, 1, 3,
         "it is not well-formed XML (Start-end tags mismatch) at line 1, column 3"},
        // Columns count characters: two-byte characters and a byte-order mark count once, or
        // not at all.
        {"UTF-8", file("<r a=\"\xC3\xA9\xC3\xA9\" <"), CXmlLoadStatus::NotWellFormed, 1, 11,
         "it is not well-formed XML (Error parsing start element tag) at line 1, column 11"},
        {"UTF-8 with its mark", file("\xEF\xBB\xBF<r a=\"1\" <"), CXmlLoadStatus::NotWellFormed, 1,
         10, "it is not well-formed XML (Error parsing start element tag) at line 1, column 10"},
        {"Latin-1", file(latin1 + "\n<r a=\"\xE9\xE9\" <"), CXmlLoadStatus::NotWellFormed, 2, 11,
         "it is not well-formed XML (Error parsing start element tag) at line 2, column 11"},
        // Other encodings give the parser's offset alone.
        {"UTF-16", file(utf16), CXmlLoadStatus::NotWellFormed, 0, 0,
         "it is not well-formed XML (Error parsing start element tag) at offset 12"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = c.make(dir);
        CXmlDocument doc;
        // The limit has to lie between two cases. The Latin-1 text takes 43 + 1 + 11 = 55 bytes
        // and must still be parsed, and the oversized one takes 3 + 100 + 4 = 107 and must be
        // refused.
        doc.SetMaxFileSize(64);
        // The return value and the recorded kind have to agree: true goes with Loaded and with no
        // other kind.
        EXPECT_EQ(doc.Load(path), c.kind == CXmlLoadStatus::Loaded);
        const CXmlLoadStatus& status = doc.LastLoadStatus();
        EXPECT_EQ(status.kind, c.kind);
        EXPECT_EQ(status.line, c.line);
        EXPECT_EQ(status.column, c.column);
        EXPECT_EQ(status.Describe(), c.described);
    }
}

TEST(XmlDocument, UnreadableFileTellsTheSystemsReason)
{
    TempDir dir;
    WriteFile(dir.File("doc.xml"), "<r/>");
    ASSERT_EQ(::chmod(dir.File("doc.xml").c_str(), 0), 0);
    // Root reads any file: act as nobody for the load.
    const bool root = ::geteuid() == 0;
    if (root)
    {
        // Another user needs search permission on the directory to reach the file, so that the
        // refusal comes from the file's own mode of 0.
        ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
        // Only the effective user changes. The process keeps its saved identity as root, which is
        // what allows the switch back.
        ASSERT_EQ(::seteuid(65534), 0);
    }
    CXmlDocument doc;
    // The result is kept and checked only after the switch back, so that no failed check leaves
    // the test while the process still acts as the other user.
    const bool loaded = doc.Load(dir.File("doc.xml"));
    if (root)
    {
        ASSERT_EQ(::seteuid(0), 0);
    }
    EXPECT_FALSE(loaded);
    EXPECT_EQ(doc.LastLoadStatus().kind, CXmlLoadStatus::Unreadable);
    // The status keeps the errno value itself, and for this kind Describe gives the system's text
    // for it.
    EXPECT_EQ(doc.LastLoadStatus().error, EACCES);
    EXPECT_EQ(doc.LastLoadStatus().Describe(), "Permission denied");
    // A later good load clears the status.
    ASSERT_EQ(::chmod(dir.File("doc.xml").c_str(), 0644), 0);
    EXPECT_TRUE(doc.Load(dir.File("doc.xml")));
    EXPECT_EQ(doc.LastLoadStatus().kind, CXmlLoadStatus::Loaded);
}

TEST(XmlDocument, SizeLimitIsConfigurable)
{
    TempDir dir;
    WriteFile(dir.File("doc.xml"), "<r>0123456789</r>");
    CXmlDocument doc;
    // The file has 3 + 10 + 4 = 17 bytes. A limit of 10 refuses it and a limit of exactly 17
    // accepts it, so the limit is the largest size allowed.
    doc.SetMaxFileSize(10);
    EXPECT_FALSE(doc.Load(dir.File("doc.xml")));
    doc.SetMaxFileSize(17);
    EXPECT_TRUE(doc.Load(dir.File("doc.xml")));
}

TEST(AtomicFile, WritesNewFileWithItsModeAndReportsErrnoOfAFailedStep)
{
    TempDir dir;
    EXPECT_EQ(WriteFileAtomically(dir.File("f"), "one"), 0);
    EXPECT_EQ(ReadFile(dir.File("f")), "one");
    // The mask removes the file type bits from st_mode and leaves the permissions with the set-id
    // and sticky bits.
    EXPECT_EQ(StatFile(dir.File("f")).st_mode & 07777, kNewFileMode);

    // The file already exists from the first write, so each of these failures meets the
    // replacement of an existing file.
    const std::pair<FileStep, int> faults[] = {
        {FileStep::Create, EMFILE}, {FileStep::Fchmod, EPERM}, {FileStep::Fchown, EPERM},
        {FileStep::Write, ENOSPC},  {FileStep::Fsync, EIO},    {FileStep::Close, EIO},
        {FileStep::Rename, EBUSY},
    };
    for (const auto& [step, error] : faults)
    {
        SCOPED_TRACE(StepName(step));
        // The fault ends with each pass of the loop, so the next step starts from the real
        // operations and the writes after the loop succeed again.
        FileFault fault(step, error);
        EXPECT_EQ(WriteFileAtomically(dir.File("f"), "two, longer than one"), error);
        EXPECT_EQ(ReadFile(dir.File("f")), "one");
        // The old content alone is not enough: a temporary file left behind would show up here as
        // a second name. In the Write case that file already held half of the new text.
        EXPECT_EQ(ListDirectory(dir.Path()), std::vector<std::string>{"f"});
    }
    // Empty content is a valid replacement and must not be taken for nothing to do.
    EXPECT_EQ(WriteFileAtomically(dir.File("f"), ""), 0);
    EXPECT_EQ(ReadFile(dir.File("f")), "");
    EXPECT_EQ(WriteFileAtomically(dir.File("no/such/dir/f"), "x"), ENOENT);
}

TEST(ComError, ErrnoValuesMapToHresults)
{
    // Several errno values share one code: EACCES, EPERM and EROFS give 0x80070005, ENOENT and
    // ENOTDIR give 0x80070003. The way back from a code to an errno value is therefore not unique.
    const std::pair<int, HRESULT> cases[] = {
        {EACCES, static_cast<HRESULT>(0x80070005)},  {EPERM, static_cast<HRESULT>(0x80070005)},
        {EROFS, static_cast<HRESULT>(0x80070005)},   {ENOENT, static_cast<HRESULT>(0x80070003)},
        {ENOTDIR, static_cast<HRESULT>(0x80070003)}, {ENOSPC, static_cast<HRESULT>(0x80070070)},
        {EIO, static_cast<HRESULT>(0x8007001D)},     {ENOMEM, static_cast<HRESULT>(0x8007000E)},
    };
    for (const auto& [error, code] : cases)
        EXPECT_EQ(static_cast<unsigned>(HResultFromErrno(error)), static_cast<unsigned>(code))
            << error;
    CComError e(E_POINTER, "no document");
    EXPECT_EQ(e.Error(), E_POINTER);
    // The text of the exception is the given message followed by its code in hexadecimal, so a log
    // line shows both.
    EXPECT_STREQ(e.what(), "no document (0x80004003)");
    EXPECT_TRUE(FAILED(e.Error()));
}

} // namespace
