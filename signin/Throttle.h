#pragma once
// Throttling of sign-in attempts, in the service's memory:
// - per client address: after `addressFailures` failures within `window` the address is banned
//   for `banTime`, whatever the user names;
// - per (user name, address): after `pairFailures` failures within `window` that pair is banned
//   for `banTime`; a success clears that pair only;
// - per user name, from any address: after `pairFailures` failures within `window` each further
//   attempt waits a growing delay (doubling up to `maxDelayMs`), never a ban, so that nobody can
//   lock a named user out from elsewhere.
// User names come folded (FoldUserName) and unknown users count the same as known ones. A window
// begins at the first failure counted in it. Each table holds at most `capacity` entries; when
// full, the entry least recently touched without a ban goes first, banned entries only when none
// is left, the ban that ends first first.

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace signin
{

struct ThrottleLimits
{
    int pairFailures = 5;
    int addressFailures = 20;
    int64_t windowMs = 600'000;
    int64_t banTimeMs = 900'000;
    int64_t firstDelayMs = 500;
    int64_t maxDelayMs = 8'000;
    size_t capacity = 65'536;
};

// What the throttle says of an attempt before the back end is asked.
struct ThrottleVerdict
{
    bool refused = false; // banned: answer as for a wrong password without asking
    int64_t delayMs = 0;  // wait this long before asking (many failures on the user name)
};

struct BanEntry
{
    std::string address;
    std::string user; // empty for a ban of the whole address
    int64_t remainingMs = 0;
};

class CThrottle
{
public:
    explicit CThrottle(ThrottleLimits limits);

    ThrottleVerdict Check(const std::string& address, const std::string& user, int64_t nowMs);
    void RecordFailure(const std::string& address, const std::string& user, int64_t nowMs);
    void RecordSuccess(const std::string& address, const std::string& user, int64_t nowMs);

    std::vector<BanEntry> ListBans(int64_t nowMs);
    // Lifts the bans of `address` (the address's and all its pairs'); how many were lifted.
    size_t LiftBans(const std::string& address, int64_t nowMs);

    // Entries held in each table (address, pair, user), for tests and the memory bound.
    size_t AddressEntries();
    size_t PairEntries();
    size_t UserEntries();

private:
    class CTable
    {
    public:
        explicit CTable(size_t capacity) : m_capacity(capacity) {}
        // True while `key` is banned.
        bool Banned(const std::string& key, int64_t now);
        // Counts a failure; bans the key when it reaches `limit` within the window (limit 0:
        // never). Returns the failures counted in the current window.
        int Fail(const std::string& key, int64_t now, int limit, int64_t window, int64_t banTime);
        // Failures counted in the current window.
        int Count(const std::string& key, int64_t now, int64_t window);
        void Erase(const std::string& key);
        size_t Size() const { return m_entries.size(); }

        template <typename F>
        void ForEachBan(int64_t now, F&& f)
        {
            for (const std::string& key : m_banned)
            {
                const Entry& entry = m_entries.at(key);
                if (entry.banUntil > now)
                    f(key, entry.banUntil - now);
            }
        }

    private:
        struct Entry
        {
            int count = 0;
            int64_t windowStart = 0;
            int64_t banUntil = 0;
            bool inBanList = false;
            std::list<std::string>::iterator position;
        };
        Entry* Find(const std::string& key, int64_t now);
        void Touch(Entry& entry);
        void MakeRoom();

        size_t m_capacity;
        std::unordered_map<std::string, Entry> m_entries;
        std::list<std::string> m_unbanned; // least recently touched first
        std::list<std::string> m_banned;   // in the order banned: the first ends first
    };

    static std::string PairKey(const std::string& address, const std::string& user);

    const ThrottleLimits m_limits;
    std::mutex m_mutex;
    CTable m_addresses;
    CTable m_pairs;
    CTable m_users;
};

} // namespace signin
