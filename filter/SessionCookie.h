// The session cookie, the only proof of a login that the filter accepts, and the cookies' wire
// text. This is its one owner: reading it from a Cookie header, verifying it, minting it (the
// login pages do, and the filter when it re-issues one) and the attributes of its Set-Cookie
// lines. Shared by the filter and by login page programs, which link it with the settings store
// to read the cookie secret.
//
// A value is 32 lower-case hex digits of signature, the expiry in decimal (ten digits for every
// expiry of our era) and the user name in the form that UrlDecode reads back. The signature is
// Md5Hex(secret + Md5Hex(secret + expiry + user)), expiry in signed decimal without padding,
// user as decoded.
#pragma once

#include "filter/ServerBuffer.h"
#include "filter/TextUtils.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// ---- On the wire ------------------------------------------------------------------------------

// (Texts rather than views: appended to a string, their lengths are known where they are.)

// The header that sets a cookie; every cookie line of the filter and the login pages begins so.
inline constexpr char kSetCookieHeader[] = "Set-Cookie: ";
// The session cookie's name with its equals sign, as the Cookie header and Set-Cookie lines
// carry it.
inline constexpr char kSessionCookieName[] = "CORVANE=";
// The return-address cookie of the redirect to the login page: the URL the user asked for,
// read by the login pages to send the user back after the login.
inline constexpr char kReturnAddressCookieName[] = "CORVANE_URL=";

// The attributes of every line that sets the session cookie, the login pages' and the filter's
// re-issue alike, so that a refresh keeps the protection the login gave it: not readable by
// scripts, not sent on cross-site subrequests, and over HTTPS never sent in clear.
inline constexpr char kSecureSessionCookieAttributes[] = "; path=/; HttpOnly; SameSite=Lax; Secure";
// Over HTTPS (`secure`) all of them; otherwise all but the last, "; Secure".
constexpr std::string_view SessionCookieAttributes(bool secure)
{
    constexpr std::string_view all = kSecureSessionCookieAttributes;
    return secure ? all : all.substr(0, all.rfind(';'));
}
// The attributes of the return-address cookie: the path alone.
inline constexpr char kPlainCookieAttributes[] = "; path=/;";
// The date of a clearing line, in the past, so that the browser drops the cookie; the path
// follows it.
inline constexpr char kExpiredCookieDate[] = "; expires=Thursday, 01-Jan-70 00:00:00 GMT";

// ---- Reading and verifying --------------------------------------------------------------------

// The value of the cookie `name` (with its "=") within a Cookie header: the text after the
// first occurrence of `name`, up to the next ";" or the end; empty when the name does not occur.
// The first occurrence wins, even inside another cookie's name or value; nothing is trimmed.
std::string_view FindCookieValue(std::string_view header, std::string_view name);

// A user name read from a session cookie, decoded, in a buffer of its own and followed by a NUL,
// so that the server can be handed it as it is. A Cookie header the server hands over holds no
// longer name.
class CUserName
{
public:
    static constexpr size_t kCapacity = kServerBufferSize;

    std::string_view View() const { return std::string_view(m_text, m_length); }
    // The same, as a NUL-terminated text.
    const char* Text() const { return m_length != 0 ? m_text : ""; }
    // Where a reader writes the name (kCapacity bytes, and up to kSlack more past the name that
    // it may overwrite: it stores sixteen bytes at a time), and how long it turned out.
    static constexpr size_t kSlack = 16;
    char* Buffer() { return m_text; }
    void SetLength(size_t length)
    {
        m_length = length;
        m_text[length] = '\0';
    }

private:
    size_t m_length = 0;
    // And its NUL (within the slack); left unset (it is large) until SetLength.
    char m_text[kCapacity + kSlack];
};

// What a Cookie header tells of the session.
enum class ESessionCookie : uint8_t
{
    kValid,   // signed with the secret, unexpired, with a name that can be handed on
    kMissing, // no session cookie, or a value too short to hold a signature, an expiry and a name
    kInvalid, // the signature does not match, or cannot be made; or a name with a control byte
    kExpired, // its expiry is not later than now
    // As kValid, but signed with the previous secret (during a rotation): to be re-issued under
    // the current one.
    kValidUnderPrevious,
};

// (Sixteen bytes: returned in registers.)
struct CSessionCookieReading
{
    int64_t expiry = 0; // the expiry field as read (kValid, kExpired)
    ESessionCookie state = ESessionCookie::kMissing;
    // A digest call that failed while the signature was made (the cookie is then kInvalid).
    EDigestFailure digestFailure = EDigestFailure::kNone;
};

// Reads the session cookie from a Cookie header and verifies it with the secret's absorbed
// state at `now`. `user` receives the decoded name once the value is long enough to hold one.
// Byte for byte, in constant time: upper-case hex digits do not match. With `previous` (the
// previous secret's absorbed state, during a rotation), a signature that does not match under
// `secret` is made a second time under `previous`, and a cookie that it signed reads as
// kValidUnderPrevious (or kExpired); a cookie signed with `secret` costs nothing more.
CSessionCookieReading ReadSessionCookie(std::string_view cookieHeader, const CMd5Prefix& secret,
                                        int64_t now, CUserName& user,
                                        const CMd5Prefix* previous = nullptr);

// ---- Minting ----------------------------------------------------------------------------------

// The signature of (expiry, user) from the secret's absorbed state (CMd5Prefix of the secret),
// into `signature`, without allocating. False when a digest cannot be made: the failed call is
// logged, or told through `failure` when given.
bool MakeCookieSignature(const CMd5Prefix& secret, int64_t expiry, std::string_view user,
                         Md5HexDigits& signature, EDigestFailure* failure = nullptr);

// The value a login page sets and the filter re-issues, appended to `out`: signature, decimal
// expiry, then the user name with every byte except letters, digits and - _ . ! * ' ( ) , $
// percent-encoded (upper-case hex), so that UrlDecode gives back exactly `user`: "+", "%", ";",
// blanks, CR and LF are escaped. The signature covers the name itself; it is left out when a
// digest cannot be made (the failed call is logged).
void AppendCookieValue(std::string& out, const CMd5Prefix& secret, int64_t expiry,
                       std::string_view user);
// The same written to `out`, which holds at least MintedValueCapacity(user.size()) bytes; returns
// the end of what was written.
char* WriteCookieValue(char* out, const CMd5Prefix& secret, int64_t expiry, std::string_view user);
// The same as a text of its own, for a login page that holds the secret in clear.
std::string MintCookieValue(std::string_view secret, int64_t expiry, std::string_view user);
// The longest value minted for a name of `userLength` bytes.
constexpr size_t MintedValueCapacity(size_t userLength)
{
    return sizeof(Md5HexDigits) + 20 + 3 * userLength; // a decimal int64 has at most 20
}

// True when both texts have the same length and bytes. Takes the same time whichever byte
// differs, so a forger learns nothing from how fast a guess is refused.
bool ConstantTimeEquals(std::string_view a, std::string_view b);
