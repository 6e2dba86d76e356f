// The gate's rules, in order. Every path rule tests the path that the server will serve, not the
// URL as the client spelled it. Two readings of that path are made: the server's own (the "URL"
// server variable, the path as the server has decoded and resolved it, when the server offers
// one) and the filter's own normalization of the raw URL (see RequestPath.h). A request is
// exempt only when a rule holds for every reading and every reading is safe; it is refused when
// any reading lies under the blocked path. The rule paths were normalized the same way when the
// configuration was compiled, so that both sides of a comparison are spelled alike.
#include "filter/GateDecision.h"

#include "filter/CookieMint.h"
#include "filter/RequestPath.h"

#include <cstring>

namespace
{

// The pages of the login process under the virtual web path, in the order they are tested; a
// request whose path begins with one of them passes without a session cookie. They are the
// settings' path helpers (GetLoginPagePath, ...) without the virtual web path.
constexpr std::string_view kLoginProcessPages[] = {
    "/owalogon.asp",    // GetLoginPagePath
    "/corvane.css",     // GetStyleSheetPath
    "/image.asp",       // GetImagePagePath
    "/message.asp",     // GetMessagePagePath
    "/reset.asp",       // GetResetPagePath
    "/checkuser.asp",   // GetCheckUserPath
    "/halvet-logo.gif", // GetLogoPath
    "/owaauth.dll",     // GetOwaAuthPath
};
constexpr std::string_view kOwaAuthPage = "/owaauth.dll";
constexpr std::string_view kBinFolder = "/bin";
constexpr std::string_view kFavicon = "/favicon.ico";

constexpr size_t kSignatureLength = 32;
constexpr size_t kExpiryLength = 10;
constexpr size_t kShortestValue = kSignatureLength + kExpiryLength + 1; // a one-character name

// The re-issued cookie's header line: "Set-Cookie: CORVANE=<value><attributes>\r\n"; an expiry
// in decimal takes at most 20 characters.
constexpr std::string_view kSetCookieHead = "Set-Cookie: ";
constexpr std::string_view kLineEnd = "\r\n";
constexpr size_t kLongestDecimal = 20;

// Seconds before the expiry at which the re-issue starts, below the idle time.
constexpr uint32_t kRefreshMargin = 10;

bool BeginsWith(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() &&
           std::memcmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// A name with a control byte could not be handed on in a header.
bool HasControlByte(std::string_view text)
{
    for (char ch : text)
    {
        const unsigned char byte = static_cast<unsigned char>(ch);
        if (byte < 0x20 || byte == 0x7F)
            return true;
    }
    return false;
}

// One reading of a request's path, with what every login-page rule asks of it found once.
struct CReading
{
    std::string_view path;
    bool underLoginBase = false;  // begins with the virtual web path;
    std::string_view page;        //   what follows it
    bool mayHaveSlashRun = false; // only an unsafe reading can hold "//"

    CReading() = default;
    CReading(const CGateConfig& config, std::string_view p, bool safe)
        : path(p), mayHaveSlashRun(!safe)
    {
        underLoginBase = config.StripLoginBase(path, page);
    }

    bool IsLoginProcessPath() const
    {
        if (BeginsWith(path, kFavicon))
            return true;
        if (!underLoginBase)
            return false;
        for (std::string_view loginPage : kLoginProcessPages)
        {
            // Every page name begins with "/": its next byte tells most of them apart.
            if (page.size() >= loginPage.size() && page[1] == loginPage[1] &&
                BeginsWith(page, loginPage))
                return true;
        }
        return false;
    }
    bool IsBlocked(const CGateConfig& config) const
    {
        if (underLoginBase && BeginsWith(page, kBinFolder))
            return true;
        return mayHaveSlashRun && config.PathBeginsWithLoginPageMergingSlashes(path, kBinFolder);
    }
    bool IsOwaAuthPage() const { return underLoginBase && page == kOwaAuthPage; }
};

// The readings of one request's path; a rule asks about every one or about any.
class CReadings
{
public:
    void Add(const CReading& reading) { m_readings[m_count++] = reading; }
    template <typename Rule>
    bool Every(Rule rule) const
    {
        for (size_t i = 0; i < m_count; ++i)
        {
            if (!rule(m_readings[i]))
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
    CReading m_readings[2];
    size_t m_count = 0;
};

bool IsBlank(char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

// The expiry field read as a signed decimal number: leading white space skipped, an optional
// sign, then the digits up to the first other character. Ten characters hold at most ten
// digits, so the number cannot overflow.
int64_t ReadExpiry(std::string_view field)
{
    size_t i = 0;
    while (i < field.size() && IsBlank(field[i]))
        ++i;
    bool negative = false;
    if (i < field.size() && (field[i] == '+' || field[i] == '-'))
    {
        negative = field[i] == '-';
        ++i;
    }
    int64_t value = 0;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i)
        value = value * 10 + (field[i] - '0');
    return negative ? -value : value;
}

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
    case EGateLine::kNotAuthorised:
        return "Not authorised: redirecting to login page\n";
    case EGateLine::kPathUnreadable:
        return "Path unreadable: access denied\n";
    case EGateLine::kAlreadyAuthorised:
        return "Already authorised";
    case EGateLine::kHeaderRefused:
        return "Ostragate: User name header refused by the server, access denied\n";
    }
    return "";
}

bool DecideSession(const CGateConfig& config, std::string_view cookieHeader, std::string_view path,
                   int64_t now, CGateVerdict& verdict)
{
    const std::string_view value = FindCookieValue(cookieHeader, kSessionCookieName);
    if (value.size() < kShortestValue)
    {
        verdict.Add(EGateLine::kCookieTooShort);
        return false;
    }
    // Longer than any Cookie header a server hands over (4095 bytes): no cookie the login pages
    // minted, and no room for its name.
    if (value.size() - (kSignatureLength + kExpiryLength) > CGateVerdict::kMaxUser)
    {
        verdict.Add(EGateLine::kCookieInvalid);
        return false;
    }

    const std::string_view signature = value.substr(0, kSignatureLength);
    const int64_t expiry = ReadExpiry(value.substr(kSignatureLength, kExpiryLength));
    verdict.SetUserLength(
        UrlDecode(value.substr(kSignatureLength + kExpiryLength), verdict.UserBuffer()));
    const std::string_view user = verdict.User();

    Md5HexDigits expected;
    EDigestFailure failure = EDigestFailure::kNone;
    const bool made = MakeCookieSignature(config.Secret(), expiry, user, expected, &failure);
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
    // Byte for byte (upper-case hex does not match), in constant time. A digest that cannot be
    // made matches no signature. A name with a control byte could not be handed on in a header,
    // so it is no identity, whoever signed it.
    if (!made || !ConstantTimeEquals(signature, std::string_view(expected, sizeof(expected))) ||
        HasControlByte(user))
    {
        verdict.Add(EGateLine::kCookieInvalid);
        return false;
    }

    if (expiry <= now)
    {
        verdict.Add(EGateLine::kCookieExpired);
        return false;
    }

    // Authorised from here on.
    const std::string& logout = config.LogoutPath();
    if (!logout.empty() && BeginsWith(path, logout))
    {
        // The session ends here: cleared, and never re-issued on the logout path.
        verdict.cookie = CGateVerdict::SessionCookie::kClear;
        return true;
    }
    // The idle time is read as unsigned 32 bits, and the threshold is computed in them: an idle
    // time below the margin wraps to a threshold above four thousand million, so every request
    // re-issues the cookie.
    const uint32_t idle = config.IdleTime();
    const uint64_t threshold = static_cast<uint64_t>(static_cast<uint32_t>(idle - kRefreshMargin));
    // expiry > now, so the difference is positive; taken in unsigned arithmetic it cannot
    // overflow whatever the two values are.
    const uint64_t remaining = static_cast<uint64_t>(expiry) - static_cast<uint64_t>(now);
    if (remaining < threshold)
    {
        const int64_t newExpiry =
            static_cast<int64_t>(static_cast<uint64_t>(now) + static_cast<uint64_t>(idle));
        verdict.cookie = CGateVerdict::SessionCookie::kReissue;
        // The whole header line in one buffer: this is the request's only allocation.
        std::string& line = verdict.Reissued();
        line.reserve(kSetCookieHead.size() + sizeof(kSessionCookieName) - 1 + kSignatureLength +
                     kLongestDecimal + 3 * user.size() + kSessionCookieAttributes.size() +
                     kSecureCookieAttribute.size() + kLineEnd.size());
        line.append(kSetCookieHead).append(kSessionCookieName);
        verdict.SetReissuedValueStart(line.size());
        AppendMintedCookieValue(line, config.Secret(), newExpiry, user);
    }
    return true;
}

void DecideGate(const CGateConfig& config, const CGateRequest& request, CGateVerdict& verdict)
{
    verdict.Add(EGateLine::kTestingPath);

    // An empty URL could not be read (absent, or longer than the read buffer): its path is
    // unknown, so no rule may exempt it.
    const bool readable = !request.url.empty();
    const CRequestPath ownReading(request.url);
    // The server's reading, taken as it is apart from case (it is decoded already).
    const bool offered = request.serverPathOffered;
    const CRequestPath serverReading(offered ? request.serverPath : std::string_view(),
                                     RequestPathInput::kDecodedPath);
    CReadings readings;
    if (readable)
        readings.Add(CReading(config, ownReading.View(), ownReading.IsSafe()));
    if (offered)
        readings.Add(CReading(config, serverReading.View(), serverReading.IsSafe()));
    const std::string_view path = offered ? serverReading.View() : ownReading.View();

    const bool safe = ownReading.IsSafe() && (!offered || serverReading.IsSafe());
    const bool mayBeExempt = readable && safe;
    if (readable && !safe)
        verdict.Add(EGateLine::kUnsafePath);

    bool exempt = false;
    if (mayBeExempt)
    {
        if (!request.clientAddress.empty() && config.IsExcludedAddress(request.clientAddress))
        {
            verdict.Add(EGateLine::kRemoteAddress);
            exempt = true;
        }

        if (readings.Every([&](const CReading& r) { return config.IsExcludedPath(r.path); }))
        {
            verdict.Add(EGateLine::kExcluded);
            exempt = true;
        }
        else if (readings.Every([&](const CReading& r) { return !config.IsIncludedPath(r.path); }))
        {
            verdict.Add(EGateLine::kNotIncluded);
            exempt = true;
        }

        if (readings.Every([](const CReading& r) { return r.IsLoginProcessPath(); }))
        {
            verdict.Add(EGateLine::kLoginProcess);
            exempt = true;
        }
    }

    // Closed to everyone, exempt or not, under any reading; an unsafe URL is tested on its
    // best-effort path.
    if (readings.Any([&](const CReading& r) { return r.IsBlocked(config); }))
    {
        verdict.Add(EGateLine::kBlocked);
        verdict.action = CGateVerdict::Action::kAccessDenied;
        return;
    }

    // The OWA-auth page itself (nothing after it) always needs a session.
    if (exempt && !readings.Any([](const CReading& r) { return r.IsOwaAuthPage(); }))
    {
        // Whatever user name the client sent was not vouched for by us.
        verdict.action = CGateVerdict::Action::kPass;
        return;
    }

    if (DecideSession(config, request.cookieHeader, path, request.now, verdict))
    {
        verdict.action = CGateVerdict::Action::kPassAuthorised;
        if (!readable)
        {
            // Which path the server would serve is unknown: it may be the blocked one.
            verdict.AddClosing(EGateLine::kPathUnreadable);
            verdict.DenyAfterHeader();
            return;
        }
        verdict.AddClosing(EGateLine::kAlreadyAuthorised);
        return;
    }

    verdict.Add(EGateLine::kNotAuthorised);
    verdict.action = CGateVerdict::Action::kRedirect;
}
