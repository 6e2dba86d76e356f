#include "platform/xml/XmlDocument.h"

#include "platform/xml/AtomicFile.h"

#include <pugixml.hpp>

#include <cerrno>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Everything the file holds becomes a node; line ends stay as they are in text between
// elements so that writing back changes nothing there. No option makes the parser read
// another file: it has none.
constexpr unsigned kParseOptions =
    pugi::parse_cdata | pugi::parse_escapes | pugi::parse_wconv_attribute | pugi::parse_pi |
    pugi::parse_comments | pugi::parse_declaration | pugi::parse_doctype | pugi::parse_ws_pcdata;

pugi::xml_node ToNode(void* p) { return pugi::xml_node(static_cast<pugi::xml_node_struct*>(p)); }

class StringWriter : public pugi::xml_writer
{
public:
    explicit StringWriter(std::string& out) : m_out(out) {}
    void write(const void* data, size_t size) override
    {
        m_out.append(static_cast<const char*>(data), size);
    }

private:
    std::string& m_out;
};

bool StartsWithBom(const std::string& bytes)
{
    auto at = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    size_t n = bytes.size();
    if (n >= 3 && at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF)
        return true;
    if (n >= 2 && ((at(0) == 0xFF && at(1) == 0xFE) || (at(0) == 0xFE && at(1) == 0xFF)))
        return true;
    return n >= 4 && at(0) == 0 && at(1) == 0 && at(2) == 0xFE && at(3) == 0xFF;
}

// What a file that is no regular file is, in words.
const char* FileTypeName(mode_t mode)
{
    if (S_ISDIR(mode))
        return "it is a directory";
    if (S_ISFIFO(mode))
        return "it is a named pipe";
    if (S_ISSOCK(mode))
        return "it is a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "it is a device";
    return "it is not a regular file";
}

// Reads a regular file of at most `limit` bytes; false for anything else, with `status` telling
// what was found.
bool ReadSmallRegularFile(const std::string& path, size_t limit, std::string& bytes,
                          CXmlLoadStatus& status)
{
    // Non-blocking, so opening a FIFO that someone put in the file's place cannot hang.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
    {
        status.error = errno;
        // ENOTDIR: a part of the path is a file, so nothing can be there by this name.
        status.kind = errno == ENOENT || errno == ENOTDIR ? CXmlLoadStatus::Missing
                                                          : CXmlLoadStatus::Unreadable;
        return false;
    }
    struct stat st;
    bool ok = false;
    if (::fstat(fd, &st) != 0)
    {
        status.kind = CXmlLoadStatus::Unreadable;
        status.error = errno;
    }
    else if (!S_ISREG(st.st_mode))
    {
        status.kind = CXmlLoadStatus::NotAFile;
        status.description = FileTypeName(st.st_mode);
    }
    else if (static_cast<unsigned long long>(st.st_size) > limit)
    {
        status.kind = CXmlLoadStatus::TooLarge;
    }
    else
    {
        ok = true;
        bytes.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (got < bytes.size())
        {
            ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
            {
                // A failing disk (EIO), for example.
                status.kind = CXmlLoadStatus::Unreadable;
                status.error = errno;
                ok = false;
                break;
            }
            if (n == 0)
                break;
            got += static_cast<size_t>(n);
        }
        // A file that shrank while being read is read as far as it goes; one that grew past
        // its size is cut there, and the parse decides whether that is still a document.
        bytes.resize(got);
    }
    ::close(fd);
    return ok;
}

// Line and column (from 1, the column in characters) of the decoded text's character `offset`,
// for the encodings whose decoded text maps back onto the bytes simply; false otherwise.
bool LineAndColumn(const std::string& bytes, pugi::xml_encoding encoding, size_t offset,
                   size_t& line, size_t& column)
{
    const bool utf8 = encoding == pugi::encoding_utf8;
    if (!utf8 && encoding != pugi::encoding_latin1)
        return false;
    size_t i = 0;
    // The decoded text is UTF-8: a Latin-1 byte of 0x80 or more becomes two of its units. A
    // UTF-8 byte-order mark counts in the offset but is no character of the first line.
    size_t decoded = 0;
    if (utf8 && bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
        i = decoded = 3;
    line = 1;
    column = 1;
    for (; i < bytes.size() && decoded < offset; ++i)
    {
        const unsigned char ch = static_cast<unsigned char>(bytes[i]);
        decoded += !utf8 && ch >= 0x80 ? 2 : 1;
        if (ch == '\n')
        {
            ++line;
            column = 1;
        }
        else if (!utf8 || (ch & 0xC0) != 0x80) // a UTF-8 continuation byte adds no character
            ++column;
    }
    return true;
}

// The parser drops the text between the nodes at the top level (declaration, document type,
// comments, document element), and the raw writer would then put them all on one line. A line
// break after each keeps the file readable.
void KeepTopLevelLineBreaks(pugi::xml_document& doc, const char* lineBreak)
{
    for (pugi::xml_node node = doc.first_child(); node;)
    {
        pugi::xml_node next = node.next_sibling();
        doc.insert_child_after(pugi::node_pcdata, node).set_value(lineBreak);
        node = next;
    }
}

// The encoding pugixml reads a file of these bytes in.
pugi::xml_encoding ReadingEncoding(const std::string& bytes)
{
    pugi::xml_document probe;
    return probe.load_buffer(bytes.data(), bytes.size(), pugi::parse_minimal, pugi::encoding_auto)
        .encoding;
}

} // namespace

// ---- CXmlLoadStatus

std::string CXmlLoadStatus::Describe() const
{
    switch (kind)
    {
    case Loaded:
        return {};
    case Missing:
        return "there is no such file";
    case NotAFile:
        return description;
    case Unreadable:
        return std::strerror(error);
    case TooLarge:
        return "it is too large for a settings file";
    case NotWellFormed:
        break;
    }
    std::string text = "it is not well-formed XML (" + description + ")";
    if (line != 0)
        text += " at line " + std::to_string(line) + ", column " + std::to_string(column);
    else
        text += " at offset " + std::to_string(offset);
    return text;
}

// ---- CXmlNode

bool CXmlNode::IsElement() const
{
    return m_node != nullptr && ToNode(m_node).type() == pugi::node_element;
}

std::string CXmlNode::GetName() const
{
    return m_node != nullptr ? std::string(ToNode(m_node).name()) : std::string();
}

static pugi::xml_node ElementOrThrow(void* p)
{
    if (p == nullptr)
        ThrowComError(E_POINTER, "no node");
    pugi::xml_node node = ToNode(p);
    if (node.type() != pugi::node_element)
        ThrowComError(E_INVALIDARG, "not an element");
    return node;
}

bool CXmlNode::GetAttribute(const char* name, std::string& value) const
{
    pugi::xml_node node = ElementOrThrow(m_node);
    if (name == nullptr)
        ThrowComError(E_POINTER, "no attribute name");
    pugi::xml_attribute attr = node.attribute(name);
    if (!attr)
        return false;
    value = attr.value();
    return true;
}

void CXmlNode::SetAttribute(const char* name, const char* value)
{
    pugi::xml_node node = ElementOrThrow(m_node);
    if (name == nullptr || value == nullptr)
        ThrowComError(E_POINTER, "no attribute name or value");
    pugi::xml_attribute attr = node.attribute(name);
    if (!attr)
        attr = node.append_attribute(name);
    if (!attr || !attr.set_value(value))
        ThrowComError(E_OUTOFMEMORY, "cannot set attribute");
}

CXmlNode CXmlNode::AppendChild(CXmlNode& child)
{
    if (m_node == nullptr || child.m_node == nullptr || m_doc == nullptr)
        ThrowComError(E_POINTER, "no node");
    if (child.m_doc != m_doc || child.m_node == m_node)
        ThrowComError(E_INVALIDARG, "node of another document");
    pugi::xml_node parent = ToNode(m_node);
    pugi::xml_node node = ToNode(child.m_node);
    pugi::xml_node orphans = *m_doc->m_orphans;
    if (node.parent() != orphans)
        ThrowComError(E_INVALIDARG, "node already has a parent");
    if (parent.type() != pugi::node_element && parent.type() != pugi::node_document)
        ThrowComError(E_INVALIDARG, "parent cannot have children");

    pugi::xml_node placed;
    if (parent.root() == orphans)
    {
        placed = parent.append_move(node);
    }
    else if (parent.root() == *m_doc->m_doc)
    {
        // A document holds one document element.
        if (parent.type() == pugi::node_document && node.type() == pugi::node_element &&
            parent.find_child([](pugi::xml_node n) { return n.type() == pugi::node_element; }))
            ThrowComError(E_FAIL, "the document already has a document element");
        placed = parent.append_copy(node);
        if (placed)
            orphans.remove_child(node);
    }
    if (!placed)
        ThrowComError(E_INVALIDARG, "cannot append the node here");
    child.m_node = placed.internal_object();
    return child;
}

namespace
{

bool IsWhiteSpaceText(pugi::xml_node node)
{
    if (node.type() != pugi::node_pcdata)
        return false;
    for (const char* p = node.value(); *p != '\0'; ++p)
    {
        if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n')
            return false;
    }
    return true;
}

// The white space right before `node`, when that is a text of white space only.
std::string WhiteSpaceBefore(pugi::xml_node node)
{
    pugi::xml_node before = node.previous_sibling();
    return before && IsWhiteSpaceText(before) ? std::string(before.value()) : std::string();
}

// One level of indentation deeper than `indentation` (white space ending in a line break and
// the blanks or tabs of the next line).
std::string Deeper(const std::string& indentation)
{
    return indentation + (indentation.find('\t') != std::string::npos ? "\t" : "  ");
}

} // namespace

CXmlNode CXmlNode::AppendChildOnItsOwnLine(CXmlNode& child)
{
    CXmlNode placed = AppendChild(child);
    if (!m_doc->m_fromFile)
        return placed;
    pugi::xml_node parent = ToNode(m_node);
    pugi::xml_node node = ToNode(placed.m_node);

    pugi::xml_node last;
    for (pugi::xml_node n = node.previous_sibling(); n; n = n.previous_sibling())
    {
        if (n.type() == pugi::node_element)
        {
            last = n;
            break;
        }
    }
    if (last)
    {
        // After the last element, with its line break and indentation.
        const std::string indentation = WhiteSpaceBefore(last);
        parent.insert_move_after(node, last);
        if (!indentation.empty())
            parent.insert_child_before(pugi::node_pcdata, node).set_value(indentation.c_str());
        return placed;
    }

    pugi::xml_node closing = node.previous_sibling();
    if (closing && IsWhiteSpaceText(closing) &&
        std::string(closing.value()).find('\n') != std::string::npos)
    {
        // Before the white space that ends the parent, one level deeper.
        const std::string indentation = Deeper(closing.value());
        parent.insert_move_before(node, closing);
        parent.insert_child_before(pugi::node_pcdata, node).set_value(indentation.c_str());
        return placed;
    }
    const std::string outer = WhiteSpaceBefore(parent);
    if (!closing && outer.find('\n') != std::string::npos)
    {
        // An empty parent: the new element on a line of its own, the closing tag on the next.
        parent.insert_child_before(pugi::node_pcdata, node).set_value(Deeper(outer).c_str());
        parent.insert_child_after(pugi::node_pcdata, node).set_value(outer.c_str());
    }
    return placed;
}

// ---- CXmlDocument

std::unique_ptr<CXmlDocument> CXmlDocument::Create() noexcept
{
    try
    {
        return std::make_unique<CXmlDocument>();
    }
    catch (const std::bad_alloc&)
    {
        return nullptr;
    }
}

CXmlDocument::CXmlDocument()
    : m_doc(std::make_unique<pugi::xml_document>()),
      m_orphans(std::make_unique<pugi::xml_document>())
{
}

CXmlDocument::~CXmlDocument() = default;

void CXmlDocument::Reset()
{
    m_doc->reset();
    m_orphans->reset();
    m_fromFile = false;
    m_bom = false;
    m_encoding = pugi::encoding_utf8;
    m_lineBreak = "\n";
}

bool CXmlDocument::Load(const std::string& path)
{
    Reset();
    m_loadStatus = CXmlLoadStatus{};
    std::string bytes;
    if (!ReadSmallRegularFile(path, m_maxFileSize, bytes, m_loadStatus))
        return false;
    pugi::xml_parse_result result =
        m_doc->load_buffer(bytes.data(), bytes.size(), kParseOptions, pugi::encoding_auto);
    if (!result || !m_doc->document_element())
    {
        m_loadStatus.kind = CXmlLoadStatus::NotWellFormed;
        m_loadStatus.description =
            result ? "No document element found" : std::string(result.description());
        m_loadStatus.offset = result.offset > 0 ? static_cast<size_t>(result.offset) : 0;
        if (!LineAndColumn(bytes, result.encoding, m_loadStatus.offset, m_loadStatus.line,
                           m_loadStatus.column))
            m_loadStatus.line = m_loadStatus.column = 0;
        Reset();
        return false;
    }
    m_fromFile = true;
    m_bom = StartsWithBom(bytes);
    m_encoding = result.encoding;
    m_lineBreak = bytes.find('\r') != std::string::npos ? "\r\n" : "\n";
    KeepTopLevelLineBreaks(*m_doc, m_lineBreak);
    return true;
}

CXmlNode CXmlDocument::DocumentNode() { return CXmlNode(this, m_doc->internal_object()); }

CXmlNode CXmlDocument::DocumentElement()
{
    pugi::xml_node element = m_doc->document_element();
    return element ? CXmlNode(this, element.internal_object()) : CXmlNode();
}

CXmlNode CXmlDocument::SelectSingleNode(const char* expression)
{
    if (expression == nullptr)
        ThrowComError(E_POINTER, "no expression");
    pugi::xpath_node found;
    try
    {
        found = m_doc->select_node(expression);
    }
    catch (const pugi::xpath_exception& e)
    {
        ThrowComError(E_FAIL, std::string("bad XPath expression: ") + e.what());
    }
    // Attribute selections have no node of their own here.
    pugi::xml_node node = found.node();
    return node ? CXmlNode(this, node.internal_object()) : CXmlNode();
}

CXmlNode CXmlDocument::CreateElement(const char* name)
{
    if (name == nullptr)
        ThrowComError(E_POINTER, "no element name");
    if (*name == '\0')
        ThrowComError(E_INVALIDARG, "empty element name");
    pugi::xml_node node = m_orphans->append_child(name);
    if (!node)
        ThrowComError(E_OUTOFMEMORY, "cannot create element");
    return CXmlNode(this, node.internal_object());
}

std::string CXmlDocument::Serialize() const
{
    std::string out;
    StringWriter writer(out);
    if (m_fromFile)
    {
        unsigned flags =
            pugi::format_raw | pugi::format_no_declaration | (m_bom ? pugi::format_write_bom : 0u);
        m_doc->save(writer, "", flags, static_cast<pugi::xml_encoding>(m_encoding));
        // A declaration naming Latin-1 is honoured only at the very start of a file. When the
        // file began with something else (a blank line, stray text: not kept) it was read as
        // UTF-8; written with the declaration first, it would read back as Latin-1 and every
        // non-ASCII byte would change. A line break before the declaration keeps the reading.
        if (m_encoding == pugi::encoding_utf8 && !m_bom &&
            ReadingEncoding(out) != pugi::encoding_utf8)
            out.insert(0, m_lineBreak);
    }
    else
    {
        m_doc->save(writer, "  ", pugi::format_indent, pugi::encoding_utf8);
    }
    return out;
}

void CXmlDocument::Save(const std::string& path) const
{
    std::string bytes = Serialize();
    int error = WriteFileAtomically(path, bytes);
    if (error != 0)
        ThrowComError(HResultFromErrno(error), "cannot write \"" + path + "\"");
}
