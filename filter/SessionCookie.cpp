// The session cookie check: the only proof of a login that the filter accepts. The cookie alone
// carries the session (signature, expiry, user name); the filter keeps nothing between requests.
#include "filter/COstragate.h"

#include "filter/CookieMint.h"
#include "filter/TextUtils.h"
#include "settings/CSettings.h"
#include "settings/DebugLog.h"

#include <cstdint>
#include <string_view>

namespace
{

constexpr int kSignatureLength = 32;
constexpr int kExpiryLength = 10;
constexpr int kShortestValue = kSignatureLength + kExpiryLength + 1; // a one-character name

// Seconds before the expiry at which the re-issue starts, below the idle time.
constexpr uint32_t kRefreshMargin = 10;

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

// Bytes below 0x20 and 0x7F: no header value may carry them.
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

// True when `path` (already lower-cased) begins with `prefix` lower-cased.
bool BeginsWithLowered(std::string_view path, std::string_view prefix)
{
    if (path.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
    {
        if (path[i] != AsciiToLower(prefix[i]))
            return false;
    }
    return true;
}

} // namespace

bool COstragate::CheckSessionCookie(CHttpFilterContext* pfc, PHTTP_FILTER_PREPROC_HEADERS pHeaders,
                                    const CString& path)
{
    return CheckSessionCookie(pfc, pHeaders, path.view());
}

bool COstragate::CheckSessionCookie(CHttpFilterContext* pfc, PHTTP_FILTER_PREPROC_HEADERS pHeaders,
                                    std::string_view path)
{
    return VerifySession(pfc, pHeaders, path) == ESession::kAuthorised;
}

COstragate::ESession COstragate::VerifySession(CHttpFilterContext* pfc,
                                               PHTTP_FILTER_PREPROC_HEADERS pHeaders,
                                               std::string_view path)
{
    const CString value = GetRequestCookie(pfc, pHeaders, kSessionCookieName);
    if (value.GetLength() < kShortestValue)
    {
        DebugLog("Ostragate: Cookie not present or too short, redirecting to login\n");
        return ESession::kNone;
    }

    const std::string_view text = value.view();
    const std::string_view signature = text.substr(0, kSignatureLength);
    const int64_t expiry = ReadExpiry(text.substr(kSignatureLength, kExpiryLength));
    const CString user = UrlDecode(CString(text.substr(kSignatureLength + kExpiryLength)));

    const CString secret = m_pSettings->GetCookieSecret();
    const CString expected = MakeCookieSignature(secret, expiry, user);
    // Byte for byte (upper-case hex does not match), in constant time. A name with a control
    // byte could not be handed on in a header, so it is no identity, whoever signed it.
    if (!ConstantTimeEquals(signature, expected.view()) || HasControlByte(user.view()))
    {
        DebugLog("Ostragate: Invalid cookie, redirecting to login\n");
        return ESession::kNone;
    }

    const int64_t now = m_clock.Now();
    if (expiry <= now)
    {
        DebugLog("Ostragate: Expired cookie, redirecting to login\n");
        return ESession::kNone;
    }

    // Authorised from here on.
    const CString logout = m_pSettings->GetLogoutPath();
    if (!logout.IsEmpty() && BeginsWithLowered(path, logout.view()))
    {
        // The session ends here: cleared, and never re-issued on the logout path.
        ClearCookie(pfc, kSessionCookieName);
    }
    else
    {
        // The idle time is read as unsigned 32 bits, and the threshold is computed in them: an
        // idle time below the margin wraps to a threshold above four thousand million, so every
        // request re-issues the cookie.
        const uint32_t idle = static_cast<uint32_t>(m_pSettings->GetIdleTime());
        const uint64_t threshold =
            static_cast<uint64_t>(static_cast<uint32_t>(idle - kRefreshMargin));
        // expiry > now, so the difference is positive; taken in unsigned arithmetic it cannot
        // overflow whatever the two values are.
        const uint64_t remaining = static_cast<uint64_t>(expiry) - static_cast<uint64_t>(now);
        if (remaining < threshold)
        {
            const int64_t newExpiry =
                static_cast<int64_t>(static_cast<uint64_t>(now) + static_cast<uint64_t>(idle));
            SetSessionCookie(pfc, MintCookieValue(secret, newExpiry, user));
        }
    }

    if (!SetUserNameHeader(pfc, pHeaders, user))
    {
        DebugLog("Ostragate: User name header refused by the server, access denied\n");
        return ESession::kIdentityRefused;
    }
    return ESession::kAuthorised;
}

bool COstragate::SetUserNameHeader(CHttpFilterContext* pfc, PHTTP_FILTER_PREPROC_HEADERS pHeaders,
                                   const CString& value)
{
    CString name = m_pSettings->GetUsernameHeader();
    if (name.IsEmpty())
        return true;
    if (name[name.GetLength() - 1] != ':')
        name += ':';
    // The server only reads both texts; its interface is not const-correct.
    return pHeaders->SetHeader(pfc->m_pFC, const_cast<LPSTR>(name.GetString()),
                               const_cast<LPSTR>(value.GetString())) != FALSE;
}
