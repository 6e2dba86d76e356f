/*
 * Counts failed sign-ins in three tables, keyed by address, by address and user together, and by
 * user name, and turns the counts into bans and delays. Check reads the tables, RecordFailure
 * counts into all three, and RecordSuccess drops the pair's entry. Each public method holds the
 * one mutex throughout, so the table class does no locking itself. Within a table, a map entry
 * owns one node in either the unbanned or the banned list and keeps an iterator to it. No timer
 * runs: an ended ban is cleared when its key is next looked up.
 */
#include "signin/Throttle.h"

#include <algorithm>

namespace signin
{

CThrottle::CThrottle(ThrottleLimits limits)
    : m_limits(limits), m_addresses(limits.capacity), m_pairs(limits.capacity),
      m_users(limits.capacity)
{
}

// NUL cannot occur in a checked user name or an address text.
std::string CThrottle::PairKey(const std::string& address, const std::string& user)
{
    // Without the separator, address "a" with user "bc" and address "ab" with user "c" would share
    // the key "abc".
    std::string key = address;
    key += '\0';
    key += user;
    return key;
}

ThrottleVerdict CThrottle::Check(const std::string& address, const std::string& user, int64_t nowMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ThrottleVerdict verdict;
    verdict.refused =
        m_addresses.Banned(address, nowMs) || m_pairs.Banned(PairKey(address, user), nowMs);
    const int failures = m_users.Count(user, nowMs, m_limits.windowMs);
    if (failures >= m_limits.pairFailures)
    {
        // With the default limits the fifth failure gives 500 ms, the sixth 1000, the seventh
        // 2000, and from the ninth on 8000. The cap of 30 keeps the shift within 64 bits however
        // high the count climbs.
        const int doublings = std::min(failures - m_limits.pairFailures, 30);
        verdict.delayMs = std::min(m_limits.maxDelayMs, m_limits.firstDelayMs << doublings);
    }
    return verdict;
}

void CThrottle::RecordFailure(const std::string& address, const std::string& user, int64_t nowMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_addresses.Fail(address, nowMs, m_limits.addressFailures, m_limits.windowMs,
                     m_limits.banTimeMs);
    m_pairs.Fail(PairKey(address, user), nowMs, m_limits.pairFailures, m_limits.windowMs,
                 m_limits.banTimeMs);
    // Limit 0 means this table only counts, so its entries stay in the unbanned list.
    m_users.Fail(user, nowMs, 0, m_limits.windowMs, 0);
}

void CThrottle::RecordSuccess(const std::string& address, const std::string& user, int64_t)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pairs.Erase(PairKey(address, user));
}

std::vector<BanEntry> CThrottle::ListBans(int64_t nowMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<BanEntry> bans;
    m_addresses.ForEachBan(nowMs,
                           [&](const std::string& key, int64_t remaining) {
                               bans.push_back({key, std::string(), remaining});
                           });
    m_pairs.ForEachBan(nowMs,
                       [&](const std::string& key, int64_t remaining)
                       {
                           const size_t nul = key.find('\0');
                           bans.push_back({key.substr(0, nul), key.substr(nul + 1), remaining});
                       });
    return bans;
}

size_t CThrottle::LiftBans(const std::string& address, int64_t nowMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Keys are gathered first because Erase removes nodes from the list that ForEachBan is
    // walking.
    std::vector<std::string> keys;
    if (m_addresses.Banned(address, nowMs))
        keys.push_back(address);
    m_pairs.ForEachBan(nowMs,
                       [&](const std::string& key, int64_t)
                       {
                           if (key.compare(0, key.find('\0'), address) == 0)
                               keys.push_back(key);
                       });
    for (const std::string& key : keys)
    {
        // A pair's key holds a NUL and so cannot equal a bare address; this tells which table the
        // key came from.
        if (key == address)
            m_addresses.Erase(key);
        else
            m_pairs.Erase(key);
    }
    return keys.size();
}

size_t CThrottle::AddressEntries()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_addresses.Size();
}
size_t CThrottle::PairEntries()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pairs.Size();
}
size_t CThrottle::UserEntries()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_users.Size();
}

// ---- One table

CThrottle::CTable::Entry* CThrottle::CTable::Find(const std::string& key, int64_t now)
{
    auto it = m_entries.find(key);
    if (it == m_entries.end())
        return nullptr;
    Entry& entry = it->second;
    // A ban ends at the very millisecond of banUntil. The entry changes lists here, so callers see
    // either a running ban or an unbanned entry.
    if (entry.inBanList && entry.banUntil <= now)
    {
        // The ban is over: a fresh start, among the unbanned.
        m_banned.erase(entry.position);
        entry.inBanList = false;
        entry.banUntil = 0;
        entry.count = 0;
        m_unbanned.push_back(key);
        entry.position = std::prev(m_unbanned.end());
    }
    return &entry;
}

void CThrottle::CTable::Touch(Entry& entry)
{
    // Banned entries keep their place, since their list is ordered by when the bans began.
    if (!entry.inBanList)
        m_unbanned.splice(m_unbanned.end(), m_unbanned, entry.position);
}

void CThrottle::CTable::MakeRoom()
{
    while (m_entries.size() >= m_capacity && m_capacity > 0)
    {
        std::list<std::string>& from = m_unbanned.empty() ? m_banned : m_unbanned;
        // The map entry goes first, because its key is read from the list node that is removed
        // next. A capacity of 0 leaves the table unbounded.
        m_entries.erase(from.front());
        from.pop_front();
    }
}

bool CThrottle::CTable::Banned(const std::string& key, int64_t now)
{
    Entry* entry = Find(key, now);
    return entry != nullptr && entry->banUntil > now;
}

int CThrottle::CTable::Count(const std::string& key, int64_t now, int64_t window)
{
    Entry* entry = Find(key, now);
    // A failure exactly one window old still counts. Reading does not touch the entry, so checks
    // alone do not save it from being evicted.
    if (entry == nullptr || now - entry->windowStart > window)
        return 0;
    return entry->count;
}

int CThrottle::CTable::Fail(const std::string& key, int64_t now, int limit, int64_t window,
                            int64_t banTime)
{
    Entry* entry = Find(key, now);
    if (entry == nullptr)
    {
        MakeRoom();
        entry = &m_entries[key];
        m_unbanned.push_back(key);
        entry->position = std::prev(m_unbanned.end());
    }
    else
    {
        Touch(*entry);
    }
    if (entry->banUntil > now)
        return entry->count; // already banned: the ban does not grow
    // The window is fixed, not sliding: it starts at its first failure and later ones do not
    // extend it.
    if (entry->count == 0 || now - entry->windowStart > window)
    {
        entry->count = 0;
        entry->windowStart = now;
    }
    ++entry->count;
    if (limit > 0 && entry->count >= limit)
    {
        entry->banUntil = now + banTime;
        entry->inBanList = true;
        // Splicing moves the node without copying the key.
        m_banned.splice(m_banned.end(), m_unbanned, entry->position);
        entry->position = std::prev(m_banned.end());
    }
    return entry->count;
}

void CThrottle::CTable::Erase(const std::string& key)
{
    auto it = m_entries.find(key);
    if (it == m_entries.end())
        return;
    (it->second.inBanList ? m_banned : m_unbanned).erase(it->second.position);
    m_entries.erase(it);
}

} // namespace signin
