#include "filter/Revocation.h"

#include "filter/TextUtils.h"

#include <limits>

bool ReadRevocationEntry(std::string_view text, CRevocationEntry& entry)
{
    CRevokedSessionText split;
    if (!SplitRevokedSession(text, split))
        return false;
    std::string user(split.encodedUser.size(), '\0');
    user.resize(UrlDecode(split.encodedUser, user.data()));
    if (user.empty())
        return false;
    entry.user = std::move(user);
    entry.cutOff = split.cutOff;
    return true;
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
        const int64_t limit = RevocationLimit(entry.cutOff, longestLifetime);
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
    // A limit at the end of time leaves no later expiry: the user stays refused.
    if (found->second == std::numeric_limits<int64_t>::max())
        return found->second;
    return found->second + 1;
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
