// The gate's configuration, compiled once from the settings when the filter starts: every rule
// path already normalized and lower-cased, the cookie secret already absorbed into a digest
// state, the header name with its colon. Requests only read it, from any number of threads at
// once, without a copy and without a lock; nothing in it changes after construction.
//
// The settings object stays the source of truth (Load, Save, the start-up summary); this is
// derived from it and from nothing else.
#pragma once

#include "filter/PathScreen.h"
#include "filter/Revocation.h"
#include "filter/TextUtils.h"
#include "settings/AddressEntry.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class CSettings;

class CGateConfig
{
public:
    explicit CGateConfig(CSettings& settings);
    CGateConfig(const CGateConfig&) = delete;
    CGateConfig& operator=(const CGateConfig&) = delete;

    // The ExcludedAddresses entries that name an address or a network, as given.
    const std::vector<std::string>& ExcludedAddresses() const { return m_excludedAddresses; }
    // The entries that name neither, skipped, each with why (for the warning at start).
    struct CSkippedEntry
    {
        std::string entry;
        std::string problem;
    };
    const std::vector<CSkippedEntry>& SkippedAddresses() const { return m_skippedAddresses; }
    // ExcludedPaths and IncludedPaths normalized like a request path and lower-cased. An entry
    // too long to normalize is kept as given, lower-cased: longer than any path a server hands
    // over, it is the beginning of none.
    const std::vector<std::string>& ExcludedPaths() const { return m_excludedPaths; }
    const std::vector<std::string>& IncludedPaths() const { return m_includedPaths; }

    // The virtual web path normalized like a request path, without a final "/"; each login
    // page's path is this followed by the page's name. Not usable when too long to normalize.
    std::string_view LoginBase() const { return m_loginBase; }
    bool IsLoginBaseUsable() const { return m_loginBaseUsable; }
    // Where the redirect sends a request without a session: GetLoginPagePath() as it is.
    const std::string& LoginPagePath() const { return m_loginPagePath; }
    // LogoutPath lower-cased; empty when none is set.
    const std::string& LogoutPath() const { return m_logoutPath; }
    // IdleTime read as an unsigned 32-bit number.
    uint32_t IdleTime() const { return m_idleTime; }
    // UsernameHeader with a ":" at its end; empty when none is set.
    const std::string& UserNameHeader() const { return m_userNameHeader; }
    // The cookie secret, absorbed.
    const CMd5Prefix& Secret() const { return m_secret; }
    // The previous cookie secret, absorbed, while a rotation is under way: a cookie that it signed
    // still passes, and is re-issued under Secret(). Null when PreviousCookieSecret is empty or
    // equal to CookieSecret (nothing more to try).
    const CMd5Prefix* PreviousSecret() const { return m_previousSecret.get(); }
    // The revoked sessions; empty when none is in force.
    const CRevocationList& Revocations() const { return m_revocations; }
    // Whether a request that is not a page load gets a 401 instead of the redirect.
    bool Background401() const { return m_background401; }

    // The rules on a path (its letters compared in either case) or an address.
    bool IsExcludedAddress(std::string_view address) const;
    bool IsExcludedPath(std::string_view path) const;
    bool IsIncludedPath(std::string_view path) const;
    // The prefix rules that a lower-cased path (as the normalizer gives every reading) begins
    // with, all found at once, byte for byte (every rule path is lower-cased too): a bit for each
    // of kUnderLoginBase (the virtual web path, when usable), kFavicon and kUnderLogoutPath (when
    // set), and bits for the path lists that only IsExcludedByHits and IsNotIncludedByHits read.
    static constexpr uint64_t kUnderLoginBase = 1;
    static constexpr uint64_t kFavicon = 2;
    static constexpr uint64_t kUnderLogoutPath = 4;
    [[gnu::always_inline]] uint64_t PathRuleHits(std::string_view path) const
    {
        return m_pathRules.Match(path);
    }
    // IsExcludedPath and !IsIncludedPath of the path that gave `hits`.
    bool IsExcludedByHits(uint64_t hits) const { return (hits & m_excludingHits) != 0; }
    bool IsNotIncludedByHits(uint64_t hits) const
    {
        return m_includingHits != 0 && (hits & m_includingHits) == 0;
    }
    // Whether nothing can exempt or block a safe request whose path gave `hits`: it is neither
    // excluded, nor outside the included paths, nor the favicon, nor under the virtual web path,
    // and no client address is excluded.
    bool IsQuietRequest(uint64_t hits) const
    {
        return (hits & m_exemptingHits) == 0 &&
               (m_quietByHits || (m_excludedAddresses.empty() && !IsNotIncludedByHits(hits)));
    }
    // True when `path` begins with the virtual web path followed by `page`.
    bool PathBeginsWithLoginPage(std::string_view path, std::string_view page) const;
    // The same, with every run of "/" in `path` read as one: a file system, and many servers
    // behind a proxy, serve "/a//b" as "/a/b".
    bool PathBeginsWithLoginPageMergingSlashes(std::string_view path, std::string_view page) const;
    // True when `path` begins with the virtual web path; `rest` is then what follows it.
    bool StripLoginBase(std::string_view path, std::string_view& rest) const;
    // True when `path` is exactly the virtual web path followed by `page`.
    bool PathEqualsLoginPage(std::string_view path, std::string_view page) const;

private:
    // The slots of the path lists' entries in m_pathRules: those after the three rules' own.
    static constexpr unsigned kFirstListSlot = 3;
    static constexpr unsigned kListSlots = CPathScreen::kSlots - kFirstListSlot;
    void CompilePathRules();

    // The excluded addresses as ranges of 128-bit addresses, sorted and merged: a look-up is a
    // binary search, whatever the number of entries.
    struct CAddressRange
    {
        CAddressBits first;
        CAddressBits last;
    };
    std::vector<std::string> m_excludedAddresses;
    std::vector<CSkippedEntry> m_skippedAddresses;
    std::vector<CAddressRange> m_addressRanges;
    // The same within IPv4, as 32-bit addresses, for a client that the server names in IPv4.
    struct CIPv4Range
    {
        uint32_t first;
        uint32_t last;
    };
    std::vector<CIPv4Range> m_ipv4Ranges;
    // When the IPv4 ranges are a few single addresses (a list of hosts, the usual case): their
    // texts as the server writes an IPv4 client's, compared with the client's text as it is.
    std::vector<std::string> m_ipv4Texts;
    bool m_ipv4ByText = false;
    std::vector<std::string> m_excludedPaths;
    std::vector<std::string> m_includedPaths;
    std::string m_loginBase;
    bool m_loginBaseUsable = false;
    std::string m_loginPagePath;
    std::string m_logoutPath;
    uint32_t m_idleTime = 0;
    std::string m_userNameHeader;
    CMd5Prefix m_secret;
    std::unique_ptr<CMd5Prefix> m_previousSecret;
    CRevocationList m_revocations;
    bool m_background401 = false;
    // The prefix rules compiled together (PathRuleHits); the bits of the path list in force:
    // IncludedPaths when it has entries, else ExcludedPaths (an included-paths list switches the
    // exclusions off). Zero when that list is empty.
    CPathScreen m_pathRules;
    uint64_t m_excludingHits = 0;
    uint64_t m_includingHits = 0;
    // m_excludingHits, kFavicon and kUnderLoginBase: the hits that may exempt or block a path.
    uint64_t m_exemptingHits = kFavicon | kUnderLoginBase;
    // No excluded address and no included-paths list: those hits alone tell a quiet request.
    bool m_quietByHits = false;
};
