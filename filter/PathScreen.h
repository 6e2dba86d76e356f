// Which of a fixed set of path prefixes a path begins with, all answered at once. Each prefix
// belongs to one of 64 slots; the answer is a bit per slot: whether the path begins with any
// prefix of it.
//
// Compiled once: a byte position is chosen where the prefixes differ most, and a table gives, for
// each byte value there, the slots with a prefix that has that byte there or ends before it. A
// request loads the path's byte at that position and compares only those slots' prefixes whole;
// every other prefix differs from the path at that byte, so it cannot be the beginning of it. A
// path that ends before the position can begin only with a prefix that ends before it too.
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
        const uint64_t candidates = path.size() > m_position
                                        ? m_rows[static_cast<unsigned char>(path[m_position])]
                                        : m_short;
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

    // The byte position the table is indexed by (for tests).
    size_t Position() const { return m_position; }

private:
    struct CEntry
    {
        const char* text = nullptr; // in m_text
        size_t size = 0;

        std::string_view View() const { return std::string_view(text, size); }
    };
    // The slots of `unresolved` with a prefix after their first that `path` begins with.
    uint64_t MatchMore(std::string_view path, uint64_t unresolved) const;

    uint64_t m_rows[256] = {};
    // The slots with a prefix no longer than m_position: the candidates of a shorter path.
    uint64_t m_short = 0;
    size_t m_position = 0;
    // Each slot's first prefix; the others of the slots in m_slotsWithMore follow in m_more,
    // slot s's from m_moreBegin[s] to m_moreBegin[s + 1].
    CEntry m_first[kSlots];
    uint64_t m_slotsWithMore = 0;
    std::vector<CEntry> m_more;
    uint32_t m_moreBegin[kSlots + 1] = {};
    // Every prefix's bytes, one after another; a move keeps them where they are.
    std::unique_ptr<char[]> m_text;
};
