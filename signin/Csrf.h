#pragma once
// The sign-in form's token against cross-site request forgery: bound to the pre-sign-in cookie
// that the form page sets, and signed with the site's CookieSecret, so that only a page this
// service served to this browser can post a valid form, on any node that shares config.xml.

#include <string>
#include <string_view>

namespace signin
{

// The pre-sign-in cookie's name with its "=".
inline constexpr char kPreSignInCookieName[] = "CORVANE_PRE=";

// A new pre-sign-in cookie value: 32 lower-case hex digits from the system's random source.
std::string NewPreSignInValue();
// True for a value of that form.
bool IsPreSignInValue(std::string_view value);

// The form's token for `preValue`: HMAC-SHA-256 under `secret`, 64 hex digits; empty when it
// cannot be made.
std::string FormToken(std::string_view secret, std::string_view preValue);
// True when `token` is the form token for `preValue`, compared in constant time.
bool CheckFormToken(std::string_view secret, std::string_view preValue, std::string_view token);

} // namespace signin
