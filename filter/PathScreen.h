// Which of a fixed set of path prefixes a path begins with, all answered at once. Each prefix
// belongs to one of 64 slots; the answer is a bit per slot: whether the path begins with any
// prefix of it.
//
// Compiled once into two tables, each for one byte position of the path: for each byte value
// there, the slots with a prefix that has that byte there or ends before it. A prefix that has
// another byte there is not the beginning of the path; a path that ends before the position can
// begin only with a prefix that ends before it too. A request loads the path's two bytes, keeps
// the slots that both tables give, and compares only their prefixes whole. One position is where
// the prefixes differ most from each other; the other is deep in them, where a path that shares a
// folder with a prefix (a mailbox beside the logout path) most often leaves it.
// Byte for byte: the gate gives it lower-cased paths and lower-cased prefixes.
#pragma once

#include "platform/text/ByteCompare.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

class CPathScreen
{
public:
    static constexpr unsigned kSlots = 64;
    struct CPrefix
    {
        unsigned slot; // below kSlots
        std::string_view text;
    };

    // No prefixes: every answer is 0.
    CPathScreen() = default;
    explicit CPathScreen(const std::vector<CPrefix>& prefixes);

    CPathScreen(CPathScreen&&) = default;
    CPathScreen& operator=(CPathScreen&&) = default;

    // Bit `slot` set when `path` begins with a prefix of that slot.
    [[gnu::always_inline]] uint64_t Match(std::string_view path) const
    {
        const uint64_t candidates = m_spread.Candidates(path) & m_deep.Candidates(path);
        // Most paths begin with no prefix of the set.
        if (candidates == 0) [[likely]]
            return 0;
        // No call in this loop: what it needs stays in registers.
        uint64_t hits = 0;
        for (uint64_t rest = candidates; rest != 0; rest &= rest - 1)
        {
            const unsigned slot = static_cast<unsigned>(std::countr_zero(rest));
            if (BeginsWithBytes(path, m_first[slot].View()))
                hits |= uint64_t{1} << slot;
        }
        if ((candidates & m_slotsWithMore) != 0) [[unlikely]]
            hits |= MatchMore(path, candidates & m_slotsWithMore & ~hits);
        return hits;
    }

    // The byte positions the tables are indexed by (for tests).
    size_t SpreadPosition() const { return m_spread.position; }
    size_t DeepPosition() const { return m_deep.position; }

private:
    struct CEntry
    {
        const char* text = nullptr; // in m_text
        size_t size = 0;

        std::string_view View() const { return std::string_view(text, size); }
    };
    // The slots of `unresolved` with a prefix after their first that `path` begins with.
    uint64_t MatchMore(std::string_view path, uint64_t unresolved) const;

    struct CByteTable
    {
        uint64_t rows[256] = {};
        // The slots with a prefix no longer than `position`: the candidates of a shorter path.
        uint64_t shortSlots = 0;
        size_t position = 0;

        uint64_t Candidates(std::string_view path) const
        {
            return path.size() > position ? rows[static_cast<unsigned char>(path[position])]
                                          : shortSlots;
        }
    };
    static CByteTable TableAt(const std::vector<CPrefix>& prefixes, size_t position);

    CByteTable m_spread;
    CByteTable m_deep;
    // Each slot's first prefix; the others of the slots in m_slotsWithMore follow in m_more,
    // slot s's from m_moreBegin[s] to m_moreBegin[s + 1].
    CEntry m_first[kSlots];
    uint64_t m_slotsWithMore = 0;
    std::vector<CEntry> m_more;
    uint32_t m_moreBegin[kSlots + 1] = {};
    // Every prefix's bytes, one after another; a move keeps them where they are.
    std::unique_ptr<char[]> m_text;
};
