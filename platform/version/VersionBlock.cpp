/*
 * Serialises the collected versions, strings and translations into one nested block. Build opens
 * each node with Begin, writes its children, then closes it with End, which fills in the length
 * once the size is known. Nodes must therefore close innermost first, and both alignment and
 * lengths count from the start of the output vector.
 */
#include "platform/version/VersionBlock.h"

#include <cstring>
#include <stdexcept>

namespace
{

class CNodeWriter
{
public:
    explicit CNodeWriter(std::vector<BYTE>* out) : m_out(out) {}

    // Starts a node; returns its offset for End().
    size_t Begin(const std::string& key, const void* value, size_t valueLength, bool text)
    {
        // This padding lies outside the new node but counts towards its parent's length. The
        // previous sibling's length excludes it, so a reader has to round up to find the next
        // node.
        Pad();
        size_t start = m_out->size();
        PutWord(0); // wLength, filled in by End()
        // A size above 0xFFFF is truncated here, but End then throws, because the node contains
        // the whole value.
        PutWord(static_cast<WORD>(valueLength));
        PutWord(text ? 1 : 0);
        m_out->insert(m_out->end(), key.begin(), key.end());
        m_out->push_back(0);
        Pad();
        const BYTE* bytes = static_cast<const BYTE*>(value);
        m_out->insert(m_out->end(), bytes, bytes + valueLength);
        return start;
    }

    void End(size_t start)
    {
        size_t length = m_out->size() - start;
        if (length > 0xFFFF)
            throw std::length_error("version block node too long");
        WORD w = static_cast<WORD>(length);
        // An offset, not a pointer, marks the node, since the vector may have reallocated while
        // children were added.
        std::memcpy(m_out->data() + start, &w, sizeof(w));
    }

    void Pad()
    {
        while (m_out->size() % 4 != 0)
            m_out->push_back(0);
    }

private:
    void PutWord(WORD w)
    {
        BYTE b[2];
        std::memcpy(b, &w, sizeof(w));
        m_out->insert(m_out->end(), b, b + 2);
    }

    std::vector<BYTE>* m_out;
};

// Puts the more significant part in the upper half: 1 and 2 give 0x00010002.
DWORD High(WORD a, WORD b) { return (DWORD(a) << 16) | b; }

} // namespace

void CVersionBlockBuilder::SetFileVersion(WORD a, WORD b, WORD c, WORD d)
{
    m_fixed.dwFileVersionMS = High(a, b);
    m_fixed.dwFileVersionLS = High(c, d);
}

void CVersionBlockBuilder::SetProductVersion(WORD a, WORD b, WORD c, WORD d)
{
    m_fixed.dwProductVersionMS = High(a, b);
    m_fixed.dwProductVersionLS = High(c, d);
}

void CVersionBlockBuilder::AddString(const std::string& table, const std::string& key,
                                     const std::string& value)
{
    for (auto& entry : m_tables)
    {
        if (entry.first == table)
        {
            // A repeated key is kept as a second entry; VerQueryValueA stops at the first match,
            // so the earlier value is the one found.
            entry.second.emplace_back(key, value);
            return;
        }
    }
    m_tables.push_back({table, {{key, value}}});
}

void CVersionBlockBuilder::AddTranslation(WORD language, WORD codePage)
{
    m_translations.emplace_back(language, codePage);
}

std::vector<BYTE> CVersionBlockBuilder::Build() const
{
    std::vector<BYTE> out;
    CNodeWriter w(&out);
    size_t root = w.Begin("VS_VERSION_INFO", &m_fixed, sizeof(m_fixed), false);
    if (!m_tables.empty())
    {
        size_t info = w.Begin("StringFileInfo", nullptr, 0, true);
        for (const auto& table : m_tables)
        {
            size_t node = w.Begin(table.first, nullptr, 0, true);
            // The extra byte is the terminating NUL, which a text's value length includes.
            for (const auto& [key, value] : table.second)
                w.End(w.Begin(key, value.c_str(), value.size() + 1, true));
            w.End(node);
        }
        w.End(info);
    }
    if (!m_translations.empty())
    {
        size_t info = w.Begin("VarFileInfo", nullptr, 0, true);
        std::vector<WORD> pairs;
        for (const auto& [language, codePage] : m_translations)
        {
            // Flattened so that the value is plain WORDs, 4 bytes per pair: two translations make
            // a value of 8 bytes.
            pairs.push_back(language);
            pairs.push_back(codePage);
        }
        w.End(w.Begin("Translation", pairs.data(), pairs.size() * sizeof(WORD), false));
        w.End(info);
    }
    w.End(root);
    return out;
}
