// The gate's rules, in order. Every path rule tests the path that the server will serve, not the
// URL as the client spelled it. Two readings of that path are made: the server's own (the "URL"
// server variable, the path as the server has decoded and resolved it, when the server offers
// one) and the filter's own normalization of the raw URL (see RequestPath.h). A request is
// exempt only when a rule holds for every reading and every reading is safe; it is refused when
// any reading lies under the blocked path. The rule paths were normalized the same way when the
// configuration was compiled, so that both sides of a comparison are spelled alike.
#include "filter/GateDecision.h"

#include "filter/RequestPath.h"
#include "platform/text/ByteCompare.h"
#include "settings/LoginPages.h"

#include <array>
#include <new>
#include <type_traits>

namespace
{

// The server's reading is made in place when needed and never destroyed.
static_assert(std::is_trivially_destructible_v<CRequestPath>);

// A name of the login pages' table lower-cased at compile time, as the paths it is compared
// with are.
struct CLoweredName
{
    char text[24] = {};
    size_t size = 0;

    constexpr CLoweredName() = default;
    constexpr explicit CLoweredName(std::string_view name) : size(name.size())
    {
        for (size_t i = 0; i < size; ++i)
            text[i] = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] + 32) : name[i];
    }
    constexpr std::string_view View() const { return std::string_view(text, size); }
};

// The pages of the login process under the virtual web path, in the order they are tested; a
// request whose path begins with one of them passes without a session cookie.
constexpr auto kLoginProcessPagesLowered = []
{
    std::array<CLoweredName, std::size(kLoginProcessPages)> pages;
    for (size_t i = 0; i < pages.size(); ++i)
        pages[i] = CLoweredName(kLoginProcessPages[i]);
    return pages;
}();
// Each begins with "/", so that its next byte tells most of them apart (IsLoginProcessPath).
static_assert(
    []
    {
        for (std::string_view name : kLoginProcessPages)
        {
            if (name.size() < 2 || name[0] != '/')
                return false;
        }
        return true;
    }());
constexpr CLoweredName kOwaAuthPage(kOwaAuthPageName);
constexpr CLoweredName kBinFolder(kBinFolderName);

// Seconds before the expiry at which the re-issue starts, below the idle time.
constexpr uint32_t kRefreshMargin = 10;

// One reading of a request's path, with the prefix rules it begins with found once.
struct CReading
{
    std::string_view path;
    uint64_t hits = 0;            // CGateConfig::PathRuleHits
    bool mayHaveSlashRun = false; // only an unsafe reading can hold "//"

    [[gnu::always_inline]] CReading(const CGateConfig& config, std::string_view p, bool safe)
        : path(p), hits(config.PathRuleHits(p)), mayHaveSlashRun(!safe)
    {
    }

    bool UnderLoginBase() const { return (hits & CGateConfig::kUnderLoginBase) != 0; }
    // Under the virtual web path: what follows it.
    std::string_view Page(const CGateConfig& config) const
    {
        return path.substr(config.LoginBase().size());
    }
    bool IsLoginProcessPath(const CGateConfig& config) const
    {
        if ((hits & CGateConfig::kFavicon) != 0)
            return true;
        if (!UnderLoginBase())
            return false;
        const std::string_view page = Page(config);
        for (const CLoweredName& name : kLoginProcessPagesLowered)
        {
            const std::string_view loginPage = name.View();
            // Every page name begins with "/": its next byte tells most of them apart.
            if (page.size() >= loginPage.size() && page[1] == loginPage[1] &&
                BeginsWithBytes(page, loginPage))
                return true;
        }
        return false;
    }
    bool IsBlocked(const CGateConfig& config) const
    {
        if (UnderLoginBase() && BeginsWithBytes(Page(config), kBinFolder.View()))
            return true;
        return mayHaveSlashRun &&
               config.PathBeginsWithLoginPageMergingSlashes(path, kBinFolder.View());
    }
    bool IsOwaAuthPage(const CGateConfig& config) const
    {
        return UnderLoginBase() && Page(config) == kOwaAuthPage.View();
    }
};

// Whether a path lies under the blocked folder as a server that reads separators otherwise
// serves it (RequestPath.h): only a path with a backslash or a "//" before "..", or a relative
// one, reads otherwise.
// Rare, and with a path buffer of its own: kept out of the decision's frame.
[[gnu::noinline, gnu::cold]] bool BlockedUnderOtherSeparators(const CGateConfig& config,
                                                              std::string_view text,
                                                              RequestPathInput input,
                                                              uint32_t flags)
{
    if ((flags & (kPathBackslash | kPathEmptyBeforeDotDot | kPathNotAbsolute)) == 0)
        return false;
    for (const RequestPathVariant variant :
         {RequestPathVariant{true, false}, RequestPathVariant{false, true},
          RequestPathVariant{true, true}})
    {
        const CRequestPath other(text, input, variant);
        if (CReading(config, other.View(), false).IsBlocked(config))
            return true;
    }
    return false;
}

// The readings of one request's path (none, one or two, known where they are made, so that every
// rule's walk over them is unrolled); a rule asks about every one or about any.
template <size_t N>
class CReadings
{
public:
    template <typename... Readings>
    explicit CReadings(const Readings&... readings) : m_readings{&readings...}
    {
    }
    template <typename Rule>
    bool Every(Rule rule) const
    {
        for (const CReading* reading : m_readings)
        {
            if (!rule(*reading))
                return false;
        }
        return true;
    }
    template <typename Rule>
    bool Any(Rule rule) const
    {
        return !Every([&](const CReading& reading) { return !rule(reading); });
    }

private:
    std::array<const CReading*, N> m_readings;
};

} // namespace

const char* GateLineText(EGateLine line)
{
    switch (line)
    {
    case EGateLine::kTestingPath:
        return "Testing path: %s\n";
    case EGateLine::kUnsafePath:
        return "Path unsafe to normalize: no exemption\n";
    case EGateLine::kRemoteAddress:
        return "Path exempt: remote address";
    case EGateLine::kExcluded:
        return "Path explicitly excluded\n";
    case EGateLine::kNotIncluded:
        return "Path not explicitly included\n";
    case EGateLine::kLoginProcess:
        return "Path excluded: part of login process\n";
    case EGateLine::kBlocked:
        return "Path blocked: internal use only.\n";
    case EGateLine::kCookieTooShort:
        return "Ostragate: Cookie not present or too short, redirecting to login\n";
    case EGateLine::kDuplicateHashFailed:
        return "CryptDuplicateHash failed";
    case EGateLine::kHashDataFailed:
        return "CryptHashData failed";
    case EGateLine::kGetHashParamFailed:
        return "CryptGetHashParam failed";
    case EGateLine::kCookieInvalid:
        return "Ostragate: Invalid cookie, redirecting to login\n";
    case EGateLine::kCookieExpired:
        return "Ostragate: Expired cookie, redirecting to login\n";
    case EGateLine::kCookiePreviousSecret:
        return "Ostragate: Cookie signed with the previous secret, re-issued with the current "
               "one\n";
    case EGateLine::kNotAuthorised:
        return "Not authorised: redirecting to login page\n";
    case EGateLine::kPathUnreadable:
        return "Path unreadable: access denied\n";
    case EGateLine::kAlreadyAuthorised:
        return "Already authorised";
    case EGateLine::kHeaderRefused:
        return "Ostragate: User name header refused by the server, access denied\n";
    case EGateLine::kCookieRevoked:
        return "Ostragate: Revoked session, redirecting to login\n";
    case EGateLine::kNotAuthorisedBackground:
        return "Not authorised: not a page load, answering 401\n";
    }
    return "";
}

namespace
{

// Whether a valid session expiring at `expiry` is in its refresh window, where its cookie is
// re-issued to expire at now + the idle time. The idle time is read as unsigned 32 bits, and the
// threshold is computed in them: an idle time below the margin wraps to a threshold above four
// thousand million, so every request re-issues the cookie. expiry > now, so the difference is
// positive; taken in unsigned arithmetic it cannot overflow whatever the two values are.
inline bool InRefreshWindow(const CGateConfig& config, int64_t expiry, int64_t now)
{
    const uint32_t idle = config.IdleTime();
    const uint64_t threshold = static_cast<uint64_t>(static_cast<uint32_t>(idle - kRefreshMargin));
    return static_cast<uint64_t>(expiry) - static_cast<uint64_t>(now) < threshold;
}
inline int64_t RenewedExpiry(const CGateConfig& config, int64_t now)
{
    return static_cast<int64_t>(static_cast<uint64_t>(now) +
                                static_cast<uint64_t>(config.IdleTime()));
}

// A valid cookie signed with the previous secret: re-issued under the current one, so that the
// user moves over with this request. Its expiry stays as it is, unless the refresh window would
// have moved it anyway: the rotation lengthens no session. On the logout path it is cleared like
// any other. Out of line: only a cookie that the current secret did not sign comes here.
[[gnu::noinline]] void DecidePreviousSecret(const CGateConfig& config, bool onLogoutPath,
                                            int64_t expiry, int64_t now, CGateVerdict& verdict)
{
    if (onLogoutPath)
    {
        verdict.cookie = CGateVerdict::SessionCookie::kClear;
        verdict.reason = EGateReason::kLoggedOut;
        return;
    }
    verdict.Add(EGateLine::kCookiePreviousSecret);
    verdict.cookie = CGateVerdict::SessionCookie::kReissue;
    verdict.reason = EGateReason::kPreviousSecret;
    verdict.newExpiry = InRefreshWindow(config, expiry, now) ? RenewedExpiry(config, now) : expiry;
}

// Whether a valid cookie belongs to a revoked session; the line and reason are then set. The
// look-up is out of line, so that without revocations this is one test of an empty table and the
// decision's own frame stays as it was.
[[gnu::noinline]] bool LooksUpRevoked(const CRevocationList& revocations, int64_t expiry,
                                      CGateVerdict& verdict)
{
    if (!revocations.IsRevoked(verdict.User(), expiry))
        return false;
    verdict.Add(EGateLine::kCookieRevoked);
    verdict.reason = EGateReason::kRevoked;
    return true;
}
inline bool IsRevoked(const CGateConfig& config, int64_t expiry, CGateVerdict& verdict)
{
    const CRevocationList& revocations = config.Revocations();
    return !revocations.Empty() && LooksUpRevoked(revocations, expiry, verdict);
}

// A request that a script made rather than a page load: Sec-Fetch-Mode present and not
// "navigate" (cors, no-cors, same-origin, websocket), or one with the X-Requested-With mark of
// script libraries. Such a request cannot follow a redirect to a login page.
[[gnu::noinline, gnu::cold]] bool IsBackgroundRequest(const CGateRequest& request)
{
    // Both values that count are short: a longer header is neither.
    char mode[16];
    char with[16];
    const bool fromSource = request.source != nullptr;
    const std::string_view fetchMode =
        fromSource ? request.source->Header("Sec-Fetch-Mode:", mode, sizeof(mode))
                   : request.fetchMode;
    if (!fetchMode.empty() && !LowersTo(fetchMode, "navigate"))
        return true;
    const std::string_view requestedWith =
        fromSource ? request.source->Header("X-Requested-With:", with, sizeof(with))
                   : request.requestedWith;
    return LowersTo(requestedWith, "xmlhttprequest");
}

// The line of a digest call that failed while the signature was made. Rare: out of line.
[[gnu::noinline, gnu::cold]] void AddDigestFailure(EDigestFailure failure, CGateVerdict& verdict)
{
    switch (failure)
    {
    case EDigestFailure::kNone:
        break;
    case EDigestFailure::kDuplicateHash:
        verdict.Add(EGateLine::kDuplicateHashFailed);
        break;
    case EDigestFailure::kHashData:
        verdict.Add(EGateLine::kHashDataFailed);
        break;
    case EDigestFailure::kGetHashParam:
        verdict.Add(EGateLine::kGetHashParamFailed);
        break;
    }
}

// The session part of the decision: true when the Cookie header carries a valid, unexpired
// session cookie, with the user name, the reason and the cookie action set; false after the
// line that tells why not. `onLogoutPath`: the request's path is under the logout path, where a
// session ends.
bool DecideSession(const CGateConfig& config, std::string_view cookieHeader, bool onLogoutPath,
                   int64_t now, CGateVerdict& verdict)
{
    const CSessionCookieReading cookie = ReadSessionCookie(
        cookieHeader, config.Secret(), now, verdict.UserName(), config.PreviousSecret());
    if (cookie.digestFailure != EDigestFailure::kNone) [[unlikely]]
        AddDigestFailure(cookie.digestFailure, verdict);
    // The usual answer first.
    if (cookie.state != ESessionCookie::kValid) [[unlikely]]
    {
        switch (cookie.state)
        {
        case ESessionCookie::kValid:
            break;
        case ESessionCookie::kValidUnderPrevious:
            [[unlikely]] if (IsRevoked(config, cookie.expiry, verdict)) return false;
            DecidePreviousSecret(config, onLogoutPath, cookie.expiry, now, verdict);
            return true;
        case ESessionCookie::kMissing:
            verdict.Add(EGateLine::kCookieTooShort);
            verdict.reason = EGateReason::kNoCookie;
            return false;
        case ESessionCookie::kInvalid:
            verdict.Add(EGateLine::kCookieInvalid);
            verdict.reason = EGateReason::kBadSignature;
            return false;
        case ESessionCookie::kExpired:
            verdict.Add(EGateLine::kCookieExpired);
            verdict.reason = EGateReason::kExpired;
            return false;
        }
    }

    if (IsRevoked(config, cookie.expiry, verdict)) [[unlikely]]
        return false;

    // Authorised from here on.
    if (onLogoutPath)
    {
        // The session ends here: cleared, and never re-issued on the logout path.
        verdict.cookie = CGateVerdict::SessionCookie::kClear;
        verdict.reason = EGateReason::kLoggedOut;
        return true;
    }

    if (InRefreshWindow(config, cookie.expiry, now))
    {
        verdict.cookie = CGateVerdict::SessionCookie::kReissue;
        verdict.reason = EGateReason::kReissued;
        verdict.newExpiry = RenewedExpiry(config, now);
        return true;
    }
    verdict.reason = EGateReason::kAuthorised;
    return true;
}

// The rules on the readings of a request's path, once they are made: true when they decided
// (blocked, or exempt); false when the session decides.
template <size_t N>
[[gnu::always_inline]] inline bool
DecideOnPath(const CGateConfig& config, const CGateRequest& request, CGateVerdict& verdict,
             const CReadings<N>& readings, bool readable, bool safe, const CRequestPath& ownReading,
             const CRequestPath* serverReading)
{
    const bool mayBeExempt = readable && safe;
    // Most requests: safe, no address to test, and no rule that could exempt or block any
    // reading holds. The rules below would all answer no.
    if (mayBeExempt &&
        readings.Every([&](const CReading& r) { return config.IsQuietRequest(r.hits); }))
        return false;
    if (readable && !safe)
        verdict.Add(EGateLine::kUnsafePath);

    bool exempt = false;
    if (mayBeExempt)
    {
        // Without excluded addresses no address exempts: it is not even read.
        if (!config.ExcludedAddresses().empty())
        {
            const std::string_view address =
                request.source != nullptr ? request.source->ClientAddress() : request.clientAddress;
            if (!address.empty() && config.IsExcludedAddress(address))
            {
                verdict.Add(EGateLine::kRemoteAddress);
                exempt = true;
            }
        }

        if (readings.Every([&](const CReading& r) { return config.IsExcludedByHits(r.hits); }))
        {
            verdict.Add(EGateLine::kExcluded);
            exempt = true;
        }
        else if (readings.Every([&](const CReading& r)
                                { return config.IsNotIncludedByHits(r.hits); }))
        {
            verdict.Add(EGateLine::kNotIncluded);
            exempt = true;
        }

        if (readings.Every([&](const CReading& r) { return r.IsLoginProcessPath(config); }))
        {
            verdict.Add(EGateLine::kLoginProcess);
            exempt = true;
        }
    }

    // Closed to everyone, exempt or not, under any reading, and as servers that read separators
    // otherwise serve it; an unsafe URL is tested on its best-effort path.
    // Only an unsafe reading can read otherwise (a server reading left unmade is the own, safe
    // one).
    if (readings.Any([&](const CReading& r) { return r.IsBlocked(config); }) ||
        (!safe &&
         ((readable && BlockedUnderOtherSeparators(config, request.url, RequestPathInput::kUrl,
                                                   ownReading.Flags())) ||
          (serverReading != nullptr &&
           BlockedUnderOtherSeparators(config, request.serverPath, RequestPathInput::kDecodedPath,
                                       serverReading->Flags())))))
    {
        verdict.Add(EGateLine::kBlocked);
        verdict.action = CGateVerdict::Action::kAccessDenied;
        verdict.reason = EGateReason::kBlockedPath;
        return true;
    }

    // The OWA-auth page itself (nothing after it) always needs a session.
    if (exempt && !readings.Any([&](const CReading& r) { return r.IsOwaAuthPage(config); }))
    {
        // Whatever user name the client sent was not vouched for by us.
        verdict.action = CGateVerdict::Action::kPass;
        verdict.reason = EGateReason::kExempt;
        return true;
    }
    return false;
}

// The rest of the decision when no path rule decided: the session's. `sessionHits` are the rule
// hits of the reading the logout test uses (the server's when made).
void DecideOnSession(const CGateConfig& config, const CGateRequest& request, CGateVerdict& verdict,
                     uint64_t sessionHits, bool readable)
{
    const bool onLogoutPath = (sessionHits & CGateConfig::kUnderLogoutPath) != 0;
    const bool fromSource = request.source != nullptr;
    const std::string_view cookieHeader =
        fromSource ? request.source->CookieHeader() : request.cookieHeader;
    const int64_t now = fromSource ? request.source->Now() : request.now;
    if (DecideSession(config, cookieHeader, onLogoutPath, now, verdict))
    {
        verdict.action = CGateVerdict::Action::kPassAuthorised;
        if (!readable)
        {
            // Which path the server would serve is unknown: it may be the blocked one.
            verdict.AddClosing(EGateLine::kPathUnreadable);
            verdict.DenyAfterHeader();
            verdict.reason = EGateReason::kPathUnreadable;
            return;
        }
        verdict.AddClosing(EGateLine::kAlreadyAuthorised);
        return;
    }

    if (config.Background401() && IsBackgroundRequest(request))
    {
        verdict.Add(EGateLine::kNotAuthorisedBackground);
        verdict.action = CGateVerdict::Action::kUnauthorized;
        return;
    }
    verdict.Add(EGateLine::kNotAuthorised);
    verdict.action = CGateVerdict::Action::kRedirect;
}

} // namespace

void DecideGate(const CGateConfig& config, const CGateRequest& request, CGateVerdict& verdict)
{
    verdict.Add(EGateLine::kTestingPath);

    // An empty URL could not be read (absent, or longer than the read buffer): its path is
    // unknown, so no rule may exempt it.
    const bool readable = !request.url.empty();
    const CRequestPath ownReading(request.url);
    // The server's reading, taken as it is apart from case (it is decoded already). When the
    // server's path is the own reading in other case, its reading is that same path: a safe
    // reading is a normalized path that normalizes to itself, and case changes no step of it.
    // Every rule would then answer alike for both readings, so only one is made.
    const bool offered = request.serverPathOffered;
    const bool sameAsOwn =
        offered && ownReading.IsSafe() && LowersTo(request.serverPath, ownReading.View());
    // Its buffer is left unset when it is not made (std::optional would clear it).
    alignas(CRequestPath) unsigned char serverStorage[sizeof(CRequestPath)];
    const CRequestPath* serverReading = nullptr;
    if (offered && !sameAsOwn)
        serverReading =
            new (serverStorage) CRequestPath(request.serverPath, RequestPathInput::kDecodedPath);
    const bool safe = ownReading.IsSafe() && (serverReading == nullptr || serverReading->IsSafe());
    // Made also of an unreadable URL's path, which only the logout test reads.
    const CReading own(config, ownReading.View(), ownReading.IsSafe());
    // The logout test reads the server's reading when it is made.
    uint64_t sessionHits = own.hits;
    bool decided;
    if (serverReading == nullptr)
    {
        decided = readable ? DecideOnPath(config, request, verdict, CReadings<1>(own), readable,
                                          safe, ownReading, nullptr)
                           : DecideOnPath(config, request, verdict, CReadings<0>(), readable, safe,
                                          ownReading, nullptr);
    }
    else
    {
        const CReading server(config, serverReading->View(), serverReading->IsSafe());
        sessionHits = server.hits;
        decided = readable ? DecideOnPath(config, request, verdict, CReadings<2>(own, server),
                                          readable, safe, ownReading, serverReading)
                           : DecideOnPath(config, request, verdict, CReadings<1>(server), readable,
                                          safe, ownReading, serverReading);
    }
    if (!decided)
        DecideOnSession(config, request, verdict, sessionHits, readable);
}
