// An XML document object model with the operations of the platform's DOM that a settings file
// needs: load a file synchronously, select a node with an XPath expression, read and set
// attributes, create and append elements, save to a file. Failing operations raise CComError.
//
// Loading keeps everything the file holds (declaration, document type, comments, processing
// instructions, text and the white space between elements), so saving writes it back. It never
// reads anything but the named file: document types are kept as text, entities other than the
// five predefined ones and character references are not expanded, nothing is fetched.
#pragma once

#include "platform/xml/ComError.h"

#include <cstddef>
#include <memory>
#include <string>

namespace pugi
{
class xml_document;
}

class CXmlDocument;

// What the last Load of a document found at its path.
struct CXmlLoadStatus
{
    enum Kind
    {
        Loaded,        // a well-formed document was read
        Missing,       // nothing by that name (also a symbolic link to nothing, or a path
                       // through a file)
        NotAFile,      // something other than a regular file (a directory, a FIFO, a device)
        Unreadable,    // the file could not be opened or read (`error` tells why)
        TooLarge,      // larger than the document's size limit
        NotWellFormed, // read, but not a well-formed document with a document element
    };
    Kind kind = Loaded;
    int error = 0;           // errno of Unreadable
    std::string description; // NotWellFormed: the parser's reason; NotAFile: what it is
    // NotWellFormed: where the parser stopped. `offset` as the parser gives it (in bytes of the
    // text decoded to UTF-8); `line` and `column` (both from 1, the column in characters) are
    // known (non-zero) for files in UTF-8 or Latin-1, the encodings whose bytes map back simply.
    size_t offset = 0;
    size_t line = 0;
    size_t column = 0;

    // The whole finding in words, for a message: "not well-formed (Start-end tags mismatch) at
    // line 3, column 7", "it is a directory", "Permission denied", ... Empty for Loaded.
    std::string Describe() const;
};

// A node of a document, or none. Cheap to copy; valid while its document lives and the node is
// part of it.
class CXmlNode
{
public:
    CXmlNode() = default;

    bool IsNull() const { return m_node == nullptr; }
    explicit operator bool() const { return !IsNull(); }
    bool IsElement() const;
    // The node's name (an element's tag), empty for none.
    std::string GetName() const;

    // The node as an element, or none when it is none or no element (the interface query).
    CXmlNode AsElement() const { return IsElement() ? *this : CXmlNode(); }

    // Element attributes. GetAttribute gives false when the attribute is absent (a null value).
    // SetAttribute replaces an existing attribute's value or adds the attribute at the end.
    // Both raise E_POINTER on none and E_INVALIDARG on a node that is no element.
    bool GetAttribute(const char* name, std::string& value) const;
    void SetAttribute(const char* name, const char* value);

    // Appends `child` (an element created by CreateElement of the same document and not yet
    // appended) as this node's last child, and makes `child` refer to its place in the tree.
    // Raises E_POINTER when either is none, E_INVALIDARG when `child` cannot be appended here.
    CXmlNode AppendChild(CXmlNode& child);
    // Appends `child` as AppendChild does, laid out like the element children before it. In a
    // document read from a file, the new element follows the last element child, on a line of
    // its own with the same white space before it as that child (its line break and
    // indentation); the white space that closed the parent stays after it. A parent without
    // element children gets the new element on a line of its own, indented one level (two
    // blanks, or a tab where the file indents with tabs) deeper than the parent's closing tag.
    // A file that has no line breaks there gets none. In a document built from nothing, the
    // writer indents every element itself, and this is AppendChild.
    CXmlNode AppendChildOnItsOwnLine(CXmlNode& child);

private:
    friend class CXmlDocument;
    CXmlNode(CXmlDocument* doc, void* node) : m_doc(doc), m_node(node) {}

    CXmlDocument* m_doc = nullptr;
    void* m_node = nullptr; // pugi::xml_node_struct
};

class CXmlDocument
{
public:
    // Largest file that Load parses; a larger one does not load. A settings file is a few
    // kilobytes; the cap keeps a stray huge file from taking the process's memory.
    static constexpr size_t kDefaultMaxFileSize = 16u * 1024u * 1024u;

    // A new empty document, or nullptr when none can be created.
    static std::unique_ptr<CXmlDocument> Create() noexcept;

    CXmlDocument();
    ~CXmlDocument();
    CXmlDocument(const CXmlDocument&) = delete;
    CXmlDocument& operator=(const CXmlDocument&) = delete;

    void SetMaxFileSize(size_t bytes) { m_maxFileSize = bytes; }

    // Loads the file synchronously. True when it was read and is well-formed; otherwise false
    // and the document is empty. Only regular files are read (a pipe or device would block or
    // never end). LastLoadStatus tells what was found.
    bool Load(const std::string& path);
    const CXmlLoadStatus& LastLoadStatus() const { return m_loadStatus; }

    // The document node: the parent of the document element.
    CXmlNode DocumentNode();
    // The document element, or none.
    CXmlNode DocumentElement();

    // The first node in document order that the XPath expression selects, or none. Raises E_FAIL
    // for an expression that cannot be compiled or does not select nodes.
    CXmlNode SelectSingleNode(const char* expression);

    // A new element that belongs to no parent until it is appended.
    CXmlNode CreateElement(const char* name);

    // The document as text, the way Save writes it.
    std::string Serialize() const;
    // True when the document was read from a file (and is written back in that file's form);
    // false for one built from nothing.
    bool IsFromFile() const { return m_fromFile; }

    // Writes the document to the file, replacing it as a whole (see AtomicFile.h). A document
    // that was loaded from a file is written in that file's character encoding and byte-order
    // mark, without reformatting; a document built from nothing is written indented, in UTF-8,
    // with a declaration. Raises a code from HResultFromErrno when the file cannot be written.
    void Save(const std::string& path) const;

private:
    friend class CXmlNode;
    void Reset();

    std::unique_ptr<pugi::xml_document> m_doc;
    std::unique_ptr<pugi::xml_document> m_orphans; // created elements not yet appended
    size_t m_maxFileSize = kDefaultMaxFileSize;
    bool m_fromFile = false;
    bool m_bom = false;
    int m_encoding = 0;             // pugi::xml_encoding of the loaded file
    const char* m_lineBreak = "\n"; // the loaded file's line break
    CXmlLoadStatus m_loadStatus;
};
