// The session cookie's value: its signature, its spelling and the minting that the login pages
// do after they have authenticated a user. Shared by the filter and by login page programs,
// which link this library with the settings store to read the cookie secret.
//
// A value is 32 lower-case hex digits of signature, the expiry in decimal (ten digits for every
// expiry of our era) and the user name in the form that UrlDecode reads back.
#pragma once

#include "filter/TextUtils.h"
#include "platform/text/CString.h"

#include <cstdint>
#include <string>
#include <string_view>

// The name under which the session cookie travels, with its equals sign.
inline constexpr const char kSessionCookieName[] = "CORVANE=";

// The attributes of every Set-Cookie line that sets the session cookie, the login pages' and
// the filter's re-issue alike, so that a refresh keeps the protection the login gave it: not
// readable by scripts, not sent on cross-site subrequests, and over HTTPS never sent in clear.
inline constexpr std::string_view kSessionCookieAttributes = "; path=/; HttpOnly; SameSite=Lax";
inline constexpr std::string_view kSecureCookieAttribute = "; Secure";

// Appends the session cookie as a Set-Cookie header value: "CORVANE=", the value and the
// attributes above, with "; Secure" when the request came over HTTPS.
void AppendSessionCookie(std::string& text, std::string_view value, bool secure);
// Appends only the attributes, for a text that already ends with the value.
void AppendSessionCookieAttributes(std::string& text, bool secure);

// Md5Hex(secret + Md5Hex(secret + expiry + user)), expiry in signed decimal without padding.
// Empty when a digest cannot be made.
CString MakeCookieSignature(const CString& secret, int64_t expiry, const CString& user);

// The same into `signature`, from the secret's absorbed digest state (CMd5Prefix of the
// secret), without allocating. False when a digest cannot be made.
// A failed digest call is logged, or told through `failure` when given.
bool MakeCookieSignature(const CMd5Prefix& secret, int64_t expiry, std::string_view user,
                         Md5HexDigits& signature, EDigestFailure* failure = nullptr);

// Signature, decimal expiry, then the user name exactly as given.
CString MakeCookieValue(const CString& secret, int64_t expiry, const CString& user);

// Percent-encodes every byte except letters, digits and - _ . ! * ' ( ) , $ (upper-case hex),
// so that UrlDecode gives back exactly `name`: "+", "%", ";", blanks, CR and LF are escaped.
CString CookieNameEncode(const CString& name);

// The value a login page sets, and the filter re-issues: signature, decimal expiry, then the
// user name encoded with CookieNameEncode. The signature covers the name itself.
CString MintCookieValue(const CString& secret, int64_t expiry, const CString& user);

// The same from the secret's absorbed state, appended to `out` (an empty signature when a
// digest cannot be made, as above).
void AppendMintedCookieValue(std::string& out, const CMd5Prefix& secret, int64_t expiry,
                             std::string_view user);

// The session cookie's value within a Cookie header: the text after the first occurrence of
// `name` (with its "="), up to the next ";" or the end; empty when the name does not occur.
// The first occurrence wins, even inside another cookie's name or value; nothing is trimmed.
std::string_view FindCookieValue(std::string_view header, std::string_view name);

// True when both texts have the same length and bytes. Takes the same time whichever byte
// differs, so a forger learns nothing from how fast a guess is refused.
bool ConstantTimeEquals(std::string_view a, std::string_view b);
