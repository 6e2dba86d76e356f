/*
 * Turns the text entries of a revocation list into one expiry limit per user, and works out from
 * those limits which expiry a new cookie needs. Entries are parsed first, then merged into the map
 * when the list is constructed; later calls only look limits up. The writer escapes the colon in
 * names, so what it produces can be split again by the reader.
 */
#include "filter/Revocation.h"

#include "filter/TextUtils.h"

#include <charconv>

namespace
{

// Every byte outside letters, digits and - _ . as %XX: the name holds no ":" or ";" then.
void AppendEncodedName(std::string& out, std::string_view name)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : name)
    {
        // Unsigned, since a negative char would index outside kHex; ':' (0x3A) gives "%3A".
        const auto byte = static_cast<unsigned char>(ch);
        if ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
            ch == '-' || ch == '_' || ch == '.')
        {
            out += ch;
        }
        else
        {
            const char escape[3] = {'%', kHex[byte >> 4], kHex[byte & 0x0F]};
            out.append(escape, 3);
        }
    }
}

} // namespace

bool ReadRevocationEntry(std::string_view text, CRevocationEntry& entry)
{
    // The last colon splits, so an unescaped "a:b:1700" still reads as user "a:b" with cut-off
    // 1700.
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size())
        return false;
    const std::string_view digits = text.substr(colon + 1);
    int64_t cutOff = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), cutOff);
    // Overflow, trailing characters and negative numbers all refuse the entry; entry is written
    // only after every check.
    if (error != std::errc() || end != digits.data() + digits.size() || cutOff < 0)
        return false;
    const std::string_view encoded = text.substr(0, colon);
    std::string user(encoded.size(), '\0');
    user.resize(UrlDecode(encoded, user.data()));
    if (user.empty())
        return false;
    entry.user = std::move(user);
    entry.cutOff = cutOff;
    return true;
}

std::string MakeRevocationEntry(std::string_view user, int64_t cutOff)
{
    std::string entry;
    AppendEncodedName(entry, user);
    entry += ':';
    entry += std::to_string(cutOff);
    return entry;
}

CRevocationList::CRevocationList(const CStringArray& entries, int64_t longestLifetime)
    : m_longestLifetime(longestLifetime)
{
    for (const CString& text : entries)
    {
        CRevocationEntry entry;
        if (!ReadRevocationEntry(text.view(), entry))
        {
            ++m_skipped;
            continue;
        }
        const int64_t limit = entry.cutOff + longestLifetime;
        // Names differing only in ASCII case share a key, and the largest limit wins whatever the
        // order: 1600 then 2100 keeps 2100.
        auto [place, added] = m_limits.try_emplace(std::move(entry.user), limit);
        if (!added && place->second < limit)
            place->second = limit;
    }
}

int64_t CRevocationList::EarliestPassingExpiry(std::string_view user, int64_t now) const
{
    const auto found = m_limits.find(user);
    if (found == m_limits.end() || found->second < now)
        return now + 1;
    // One past the limit, because IsRevoked also refuses an expiry equal to it.
    return found->second + 1;
}

bool IsRevocationInForce(const CRevocationEntry& entry, int64_t longestLifetime, int64_t now)
{
    return entry.cutOff + longestLifetime > now;
}

int64_t MintingExpiry(const CRevocationList& revocations, std::string_view user, int64_t now,
                      int64_t lifetime)
{
    const int64_t own = now + lifetime;
    if (revocations.Empty())
        return own;
    const int64_t earliest = revocations.EarliestPassingExpiry(user, now);
    // With now 1700, lifetime 300 and limit 2100, own is 2000 and 2101 is returned.
    return earliest > own ? earliest : own;
}
