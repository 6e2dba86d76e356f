#include "signin/Catalogue.h"

#include <cstdint>

namespace signin
{

namespace
{

constexpr uint32_t kMagic = 0x950412de;
constexpr uint32_t kMagicSwapped = 0xde120495;

uint32_t Word(std::string_view data, size_t offset, bool swapped)
{
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
    {
        const auto byte = static_cast<uint32_t>(static_cast<unsigned char>(data[offset + i]));
        value |= swapped ? byte << (8 * (3 - i)) : byte << (8 * i);
    }
    return value;
}

} // namespace

bool CCatalogue::Read(std::string_view mo)
{
    m_texts.clear();
    // Header: magic, revision, count, originals' table, translations' table (offsets), then
    // each table holds (length, offset) pairs; a text is followed by a NUL not counted.
    if (mo.size() < 20)
        return false;
    const uint32_t magic = Word(mo, 0, false);
    if (magic != kMagic && magic != kMagicSwapped)
        return false;
    const bool swapped = magic == kMagicSwapped;
    if (Word(mo, 4, swapped) >> 16 != 0) // major revision 0 is the only one there is
        return false;
    const uint64_t count = Word(mo, 8, swapped);
    const uint64_t originals = Word(mo, 12, swapped);
    const uint64_t translations = Word(mo, 16, swapped);
    if (originals + count * 8 > mo.size() || translations + count * 8 > mo.size())
        return false;
    auto text = [&](uint64_t table, uint64_t i, std::string_view& out)
    {
        const uint64_t length = Word(mo, table + i * 8, swapped);
        const uint64_t offset = Word(mo, table + i * 8 + 4, swapped);
        if (offset + length + 1 > mo.size() || mo[offset + length] != '\0')
            return false;
        out = mo.substr(offset, length);
        return true;
    };
    for (uint64_t i = 0; i < count; ++i)
    {
        std::string_view original, translation;
        if (!text(originals, i, original) || !text(translations, i, translation))
        {
            m_texts.clear();
            return false;
        }
        // The header entry (empty message) and plural forms are not messages of the pages.
        if (original.empty() || original.find('\0') != std::string_view::npos)
            continue;
        m_texts.emplace(original, translation);
    }
    return true;
}

std::string_view CCatalogue::Find(std::string_view message) const
{
    const auto found = m_texts.find(message);
    return found != m_texts.end() && !found->second.empty() ? found->second : message;
}

} // namespace signin
