// Sessions an administrator ended, compiled for the gate. The cookie carries no issue time, so a
// revocation works on expiries: for a user revoked with the cut-off T (the moment by which every
// node has loaded the revocation), every cookie of that user that expires no later than T + the
// longest lifetime a cookie is issued with was issued, or re-issued by a node that had not
// reloaded yet, before T, and is refused. A cookie minted after it, expiring later than that,
// passes.
//
// The entries as config.xml keeps them, and when they are spent: settings/RevokedSessions.h.
// Names match without regard to the case of ASCII letters, as user names of the directories
// behind the login pages do.
#pragma once

#include "platform/text/Ascii.h"
#include "platform/text/CStringArray.h"
#include "settings/RevokedSessions.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

// One entry of the list as written.
struct CRevocationEntry
{
    std::string user; // decoded
    int64_t cutOff = 0;
};

// Reads "name:cut-off" and decodes the name; false when the entry is not of that form, or its
// name decodes to nothing.
bool ReadRevocationEntry(std::string_view text, CRevocationEntry& entry);

// The list compiled once: one hash look-up per valid cookie, without allocation.
class CRevocationList
{
public:
    CRevocationList() = default;
    // `entries` as the settings hold them; `longestLifetime` in seconds. Entries that are not
    // of the form are skipped (counted in Skipped()).
    CRevocationList(const CStringArray& entries, int64_t longestLifetime);

    bool Empty() const { return m_limits.empty(); }
    size_t Size() const { return m_limits.size(); }
    size_t Skipped() const { return m_skipped; }
    int64_t LongestLifetime() const { return m_longestLifetime; }

    // Whether a valid cookie of `user` expiring at `expiry` was revoked.
    bool IsRevoked(std::string_view user, int64_t expiry) const
    {
        const auto found = m_limits.find(user);
        return found != m_limits.end() && expiry <= found->second;
    }
    // The earliest expiry that a cookie freshly minted for `user` at `now` may carry and pass:
    // now + 1 without a revocation, else later than the revocation's limit. A login page mints
    // max(now + its lifetime, this).
    int64_t EarliestPassingExpiry(std::string_view user, int64_t now) const;

private:
    // Hash and equality that ignore the case of ASCII letters, on views (no key is made for a
    // look-up).
    struct CNoCaseHash
    {
        using is_transparent = void;
        size_t operator()(std::string_view text) const
        {
            uint64_t hash = 14695981039346656037ull;
            for (char ch : text)
                hash = (hash ^ static_cast<unsigned char>(AsciiToLower(ch))) * 1099511628211ull;
            return static_cast<size_t>(hash);
        }
    };
    struct CNoCaseEqual
    {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const
        {
            return AsciiEqualsNoCase(a, b);
        }
    };

    // Per user: the latest expiry that is refused (cut-off + longest lifetime).
    std::unordered_map<std::string, int64_t, CNoCaseHash, CNoCaseEqual> m_limits;
    int64_t m_longestLifetime = 0;
    size_t m_skipped = 0;
};

// The expiry that a login page (or the sign-in service) mints for `user` at `now`, when its own
// sessions last `lifetime` seconds: now + lifetime, or, while a revocation of the user is in
// force, the earliest expiry past it, so that the new sign-in passes at once.
int64_t MintingExpiry(const CRevocationList& revocations, std::string_view user, int64_t now,
                      int64_t lifetime);
