#include "filter/PathScreen.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

namespace
{

// Positions past this are not tried: prefixes that end before a position are candidates of every
// path, so far positions rarely tell more.
constexpr size_t kPositionsTried = 32;

// The candidates' count summed over the byte values, each squared: low where few slots share a
// byte, so that a path that begins like one prefix brings few others along.
uint64_t Crowding(const uint64_t (&rows)[256])
{
    uint64_t sum = 0;
    for (uint64_t row : rows)
    {
        const uint64_t count = static_cast<uint64_t>(std::popcount(row));
        sum += count * count;
    }
    return sum;
}

// How deep a position is into the prefixes: the position times the number of prefixes that reach
// past it (a prefix that ends before it is a candidate of every path there).
uint64_t Depth(const std::vector<CPathScreen::CPrefix>& prefixes, size_t position)
{
    uint64_t reaching = 0;
    for (const CPathScreen::CPrefix& prefix : prefixes)
        reaching += prefix.text.size() > position ? 1 : 0;
    return reaching * position;
}

} // namespace

CPathScreen::CByteTable CPathScreen::TableAt(const std::vector<CPrefix>& prefixes, size_t position)
{
    CByteTable table;
    table.position = position;
    for (const CPrefix& prefix : prefixes)
    {
        const uint64_t bit = uint64_t{1} << prefix.slot;
        if (prefix.text.size() <= position)
            table.shortSlots |= bit;
        else
            table.rows[static_cast<unsigned char>(prefix.text[position])] |= bit;
    }
    for (uint64_t& row : table.rows)
        row |= table.shortSlots;
    return table;
}

CPathScreen::CPathScreen(const std::vector<CPrefix>& prefixes)
{
    std::vector<CPrefix> sorted(prefixes);
    size_t bytes = 0;
    for (const CPrefix& prefix : sorted)
    {
        if (prefix.slot >= kSlots)
            throw std::invalid_argument("CPathScreen: slot out of range");
        bytes += prefix.text.size();
    }
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const CPrefix& a, const CPrefix& b) { return a.slot < b.slot; });
    m_text = std::make_unique<char[]>(bytes + 1);
    char* at = m_text.get();
    uint64_t filled = 0;
    for (const CPrefix& prefix : sorted)
    {
        std::copy(prefix.text.begin(), prefix.text.end(), at);
        const CEntry entry{at, prefix.text.size()};
        at += prefix.text.size();
        const uint64_t bit = uint64_t{1} << prefix.slot;
        if ((filled & bit) == 0)
        {
            m_first[prefix.slot] = entry;
            filled |= bit;
            continue;
        }
        m_slotsWithMore |= bit;
        m_more.push_back(entry);
        m_moreBegin[prefix.slot + 1] = static_cast<uint32_t>(m_more.size());
    }
    // Slots without more prefixes begin (and end) where the one before ends.
    for (unsigned slot = 1; slot <= kSlots; ++slot)
        m_moreBegin[slot] = std::max(m_moreBegin[slot], m_moreBegin[slot - 1]);

    uint64_t fewest = 0;
    uint64_t deepest = 0;
    for (size_t position = 0; position < kPositionsTried; ++position)
    {
        CByteTable table = TableAt(sorted, position);
        const uint64_t crowding = Crowding(table.rows);
        if (position == 0 || crowding < fewest)
        {
            fewest = crowding;
            m_spread = table;
        }
        const uint64_t depth = Depth(sorted, position);
        if (position == 0 || depth > deepest)
        {
            deepest = depth;
            m_deep = table;
        }
    }
}

uint64_t CPathScreen::MatchMore(std::string_view path, uint64_t unresolved) const
{
    uint64_t hits = 0;
    for (; unresolved != 0; unresolved &= unresolved - 1)
    {
        const unsigned slot = static_cast<unsigned>(std::countr_zero(unresolved));
        for (uint32_t i = m_moreBegin[slot]; i != m_moreBegin[slot + 1]; ++i)
        {
            if (BeginsWithBytes(path, m_more[i].View()))
            {
                hits |= uint64_t{1} << slot;
                break;
            }
        }
    }
    return hits;
}
