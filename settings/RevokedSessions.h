// RevokedSessions, the sessions an administrator ended, as config.xml holds them: "name:cut-off"
// entries, the name URL-encoded as in the session cookie, the cut-off in seconds since 1970 (the
// moment by which every front end has loaded the revocation). The cookie carries no issue time,
// so the gate refuses a user's valid cookie when it expires no later than the entry's limit, the
// cut-off + the longest lifetime a cookie is issued with. Once the limit has passed, every cookie
// the entry would refuse has expired anyway: the entry is spent, and every save of the settings
// drops it. The one reading of the rule, for the store, the filter (filter/Revocation.h), the
// command line and the login pages.
#pragma once

#include "platform/text/CStringArray.h"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

// An entry split as written: the name still URL-encoded, and the cut-off.
struct CRevokedSessionText
{
    std::string_view encodedUser;
    int64_t cutOff = 0;
};

// Splits "name:cut-off" at its last colon; false when the entry is not of that form (no name,
// or a cut-off that is not a decimal number of at least 0).
bool SplitRevokedSession(std::string_view text, CRevokedSessionText& entry);
// The entry for `user` (the name as the cookie carries it, decoded) and `cutOff`: every byte of
// the name outside letters, digits and - _ . as %XX, so that it holds no ":" or ";".
std::string MakeRevocationEntry(std::string_view user, int64_t cutOff);

// The longest lifetime a cookie is issued with: the idle time, or MaxSessionLifetime when that
// is longer.
constexpr int64_t LongestCookieLifetime(uint32_t idleTime, int maxSessionLifetime)
{
    return maxSessionLifetime > 0 && static_cast<int64_t>(maxSessionLifetime) > idleTime
               ? maxSessionLifetime
               : static_cast<int64_t>(idleTime);
}

// The latest expiry that an entry with `cutOff` refuses (`longestLifetime` is never negative);
// a cut-off so far ahead that the sum does not fit refuses every expiry.
constexpr int64_t RevocationLimit(int64_t cutOff, int64_t longestLifetime)
{
    return cutOff > std::numeric_limits<int64_t>::max() - longestLifetime
               ? std::numeric_limits<int64_t>::max()
               : cutOff + longestLifetime;
}

// Whether an entry with `cutOff` can still refuse a valid cookie at `now`: a valid cookie expires
// after now, and the entry refuses those that expire up to its limit.
constexpr bool IsRevocationInForce(int64_t cutOff, int64_t longestLifetime, int64_t now)
{
    return RevocationLimit(cutOff, longestLifetime) > now;
}

// Removes the entries of `entries` that are spent at `now`; entries not of the form stay (the
// filter skips them and "ostractl revoke --list" names them, whatever their age). True when any
// was removed; the others keep their order.
bool DropSpentRevocations(CStringArray& entries, int64_t longestLifetime, int64_t now);
