#include "filter/GateConfig.h"

#include "filter/RequestPath.h"
#include "platform/text/Ascii.h"
#include "platform/text/ByteCompare.h"
#include "settings/CSettings.h"
#include "settings/LoginPages.h"

#include <arpa/inet.h>

#include <algorithm>
#include <bit>
#include <initializer_list>
#include <iterator>

namespace
{

std::string Lowered(std::string_view text)
{
    std::string out(text);
    for (char& ch : out)
        ch = AsciiToLower(ch);
    return out;
}

// A list entry spelled as the normalizer spells request paths.
std::string RulePath(std::string_view entry)
{
    CRequestPath normalized(entry);
    if ((normalized.Flags() & kPathTooLong) != 0)
        return Lowered(entry);
    return std::string(normalized.View());
}

std::vector<std::string> RulePaths(const CStringArray& entries)
{
    std::vector<std::string> paths;
    paths.reserve(static_cast<size_t>(entries.GetSize()));
    for (const CString& entry : entries)
        paths.push_back(RulePath(entry.view()));
    return paths;
}

// True when `path` begins with `prefix`, both compared after lower-casing A-Z.
bool BeginsWithIgnoringCase(std::string_view path, std::string_view prefix)
{
    return path.size() >= prefix.size() && AsciiEqualsNoCase(path.substr(0, prefix.size()), prefix);
}

// Prefixes match by characters, not by path segments: "/pub" covers "/public" as well as "/pub/a".
// An empty list matches nothing, so each caller decides what an empty list means.
bool BeginsWithAny(std::string_view path, const std::vector<std::string>& prefixes)
{
    for (const std::string& prefix : prefixes)
    {
        if (BeginsWithIgnoringCase(path, prefix))
            return true;
    }
    return false;
}

// Up to this many IPv4 ranges are tested one by one, more by a binary search.
constexpr size_t kWalkedRanges = 4;

// An IPv4 address as the servers write a client's (inet_ntop).
std::string DottedQuad(uint32_t v4)
{
    const in_addr address{htonl(v4)};
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &address, text, sizeof(text));
}

} // namespace

CGateConfig::CGateConfig(CSettings& settings)
    : m_loginPagePath(settings.GetLoginPagePath().view()),
      m_logoutPath(Lowered(settings.GetLogoutPath().view())),
      m_idleTime(static_cast<uint32_t>(settings.GetIdleTime())),
      m_secret(settings.GetCookieSecret().view())
{
    for (const CString& entry : settings.GetExcludedAddresses())
    {
        const CAddressEntry read = ReadAddressEntry(entry.view());
        if (read.form == EAddressEntryForm::kInvalid)
        {
            m_skippedAddresses.push_back(CSkippedEntry{std::string(entry.view()), read.problem});
            continue;
        }
        m_excludedAddresses.emplace_back(entry.view());
        m_addressRanges.push_back(CAddressRange{read.first, read.last});
    }
    std::sort(m_addressRanges.begin(), m_addressRanges.end(),
              [](const CAddressRange& a, const CAddressRange& b) { return a.first < b.first; });
    // Overlapping and adjoining ranges merged, so that at most one can hold an address.
    std::vector<CAddressRange> merged;
    for (const CAddressRange& range : m_addressRanges)
    {
        if (!merged.empty())
        {
            CAddressBits next = merged.back().last;
            if (++next.low == 0)
                ++next.high;
            const bool wraps = merged.back().last == CAddressBits{~0ull, ~0ull};
            if (wraps || range.first <= next)
            {
                if (merged.back().last < range.last)
                    merged.back().last = range.last;
                continue;
            }
        }
        merged.push_back(range);
    }
    m_addressRanges = std::move(merged);
    // The IPv4 part of each range: the IPv4-mapped addresses, ::ffff:0.0.0.0 to
    // ::ffff:255.255.255.255.
    const CAddressBits mappedFirst{0, 0x0000FFFF00000000ull};
    const CAddressBits mappedLast{0, 0x0000FFFFFFFFFFFFull};
    for (const CAddressRange& range : m_addressRanges)
    {
        if (range.last < mappedFirst || mappedLast < range.first)
            continue;
        const CAddressBits first = range.first < mappedFirst ? mappedFirst : range.first;
        const CAddressBits last = mappedLast < range.last ? mappedLast : range.last;
        m_ipv4Ranges.push_back(
            CIPv4Range{static_cast<uint32_t>(first.low), static_cast<uint32_t>(last.low)});
    }
    m_ipv4ByText = m_ipv4Ranges.size() <= kWalkedRanges &&
                   std::all_of(m_ipv4Ranges.begin(), m_ipv4Ranges.end(),
                               [](const CIPv4Range& range) { return range.first == range.last; });
    if (m_ipv4ByText)
    {
        for (const CIPv4Range& range : m_ipv4Ranges)
            m_ipv4Texts.push_back(DottedQuad(range.first));
    }

    m_revocations =
        CRevocationList(settings.GetRevokedSessions(),
                        LongestCookieLifetime(m_idleTime, settings.GetMaxSessionLifetime()));
    m_background401 = settings.GetBackgroundRequests401();
    m_excludedPaths = RulePaths(settings.GetExcludedPaths());
    m_includedPaths = RulePaths(settings.GetIncludedPaths());

    const CString virtualWebPath = settings.GetVirtualWebPath();
    CRequestPath base(virtualWebPath.view());
    // A virtual web path too long for any request can be the beginning of none.
    m_loginBaseUsable = (base.Flags() & kPathTooLong) == 0;
    m_loginBase = base.View();
    if (!m_loginBase.empty() && m_loginBase.back() == '/')
        m_loginBase.pop_back();

    const CString previous = settings.GetPreviousCookieSecret();
    if (!previous.IsEmpty() && previous != settings.GetCookieSecret())
        m_previousSecret = std::make_unique<CMd5Prefix>(previous.view());

    const CString header = settings.GetUsernameHeader();
    m_userNameHeader = header.view();
    if (!m_userNameHeader.empty() && m_userNameHeader.back() != ':')
        m_userNameHeader += ':';

    CompilePathRules();
}

void CGateConfig::CompilePathRules()
{
    const auto slotOf = [](uint64_t bit) { return static_cast<unsigned>(std::countr_zero(bit)); };
    const std::string favicon = Lowered(kFaviconPath);
    std::vector<CPathScreen::CPrefix> prefixes;
    if (m_loginBaseUsable)
        prefixes.push_back({slotOf(kUnderLoginBase), m_loginBase});
    prefixes.push_back({slotOf(kFavicon), favicon});
    if (!m_logoutPath.empty())
        prefixes.push_back({slotOf(kUnderLogoutPath), m_logoutPath});
    // The entries of the list in force share the slots left, in turn.
    const std::vector<std::string>& list =
        !m_includedPaths.empty() ? m_includedPaths : m_excludedPaths;
    uint64_t listHits = 0;
    for (size_t i = 0; i < list.size(); ++i)
    {
        const unsigned slot = kFirstListSlot + static_cast<unsigned>(i % kListSlots);
        prefixes.push_back({slot, list[i]});
        listHits |= uint64_t{1} << slot;
    }
    (!m_includedPaths.empty() ? m_includingHits : m_excludingHits) = listHits;
    m_exemptingHits = m_excludingHits | kFavicon | kUnderLoginBase;
    m_quietByHits = m_excludedAddresses.empty() && m_includingHits == 0;
    m_pathRules = CPathScreen(prefixes);
}

bool CGateConfig::IsExcludedAddress(std::string_view address) const
{
    // Compared as addresses, not as beginnings of text: "10.0.0.1" is that address only, and a
    // client that arrives as ::ffff:10.0.0.1 is 10.0.0.1.
    if (m_addressRanges.empty())
        return false;
    if (m_ipv4ByText)
    {
        // An IPv4 address has one text (dotted quad, no leading zeros), so equal texts are the
        // same address and no other text of an IPv4 client is one of them.
        for (const std::string& text : m_ipv4Texts)
        {
            if (address == text)
                return true;
        }
        if (address.find(':') == std::string_view::npos)
            return false;
    }
    uint32_t v4 = 0;
    if (!m_ipv4ByText && ReadIPv4Address(address, v4))
    {
        // A few ranges are cheaper to walk than to search.
        if (m_ipv4Ranges.size() <= kWalkedRanges)
        {
            for (const CIPv4Range& range : m_ipv4Ranges)
            {
                if (range.first <= v4 && v4 <= range.last)
                    return true;
            }
            return false;
        }
        const auto after =
            std::upper_bound(m_ipv4Ranges.begin(), m_ipv4Ranges.end(), v4,
                             [](uint32_t a, const CIPv4Range& r) { return a < r.first; });
        return after != m_ipv4Ranges.begin() && v4 <= std::prev(after)->last;
    }
    CAddressBits bits;
    if (!ReadClientAddress(address, bits))
        return false;
    // The last range that begins at or before the address.
    const auto after =
        std::upper_bound(m_addressRanges.begin(), m_addressRanges.end(), bits,
                         [](const CAddressBits& a, const CAddressRange& r) { return a < r.first; });
    return after != m_addressRanges.begin() && bits <= std::prev(after)->last;
}

bool CGateConfig::IsExcludedPath(std::string_view path) const
{
    // An included-paths list switches the exclusions off.
    if (!m_includedPaths.empty())
        return false;
    return BeginsWithAny(path, m_excludedPaths);
}

bool CGateConfig::IsIncludedPath(std::string_view path) const
{
    if (m_includedPaths.empty())
        return true;
    return BeginsWithAny(path, m_includedPaths);
}

bool CGateConfig::PathBeginsWithLoginPage(std::string_view path, std::string_view page) const
{
    std::string_view rest;
    return StripLoginBase(path, rest) && BeginsWithBytes(rest, page);
}

bool CGateConfig::StripLoginBase(std::string_view path, std::string_view& rest) const
{
    if (!m_loginBaseUsable || !BeginsWithBytes(path, m_loginBase))
        return false;
    rest = path.substr(m_loginBase.size());
    return true;
}

bool CGateConfig::PathEqualsLoginPage(std::string_view path, std::string_view page) const
{
    // With the lengths equal, a prefix match is a full match.
    return path.size() == m_loginBase.size() + page.size() && PathBeginsWithLoginPage(path, page);
}

bool CGateConfig::PathBeginsWithLoginPageMergingSlashes(std::string_view path,
                                                        std::string_view page) const
{
    if (!m_loginBaseUsable)
        return false;
    if (PathBeginsWithLoginPage(path, page))
        return true;
    // Where a plain comparison differs, a merging one differs as well unless a run of "/" came
    // before: every safe reading has none, and is done here.
    const size_t reach = std::min(path.size(), m_loginBase.size() + page.size() + 1);
    bool run = false;
    for (size_t i = 1; i < reach && !run; ++i)
        run = path[i] == '/' && path[i - 1] == '/';
    if (!run)
        return false;
    size_t i = 0;
    for (std::string_view piece : {std::string_view(m_loginBase), page})
    {
        for (char ch : piece)
        {
            if (i >= path.size() || path[i] != ch)
                return false;
            ++i;
            // Extra slashes are skipped only after a matched one. With base "/owa" and page
            // "/bin", the path "/owa///bin" matches its slash at index 4, skips 5 and 6, and goes
            // on with "b" at 7.
            while (ch == '/' && i < path.size() && path[i] == '/')
                ++i;
        }
    }
    return true;
}
