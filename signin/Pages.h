#pragma once
// The HTML of the service's pages. No inline script or style: the page's policy forbids both.

#include <string>
#include <string_view>

namespace signin
{

// Escapes & < > " ' for HTML content and attribute values.
std::string HtmlEscape(std::string_view text);

struct FormPage
{
    std::string action;  // where the form posts (the login page's name as the client spelled it)
    std::string csrf;    // the token bound to the pre-sign-in cookie
    std::string user;    // the name typed before, shown again
    std::string message; // an error to announce, or empty
};
std::string SignInFormHtml(const FormPage& page);

// A page with a heading and one message, and a link back to the sign-in form.
std::string MessageHtml(std::string_view title, std::string_view message,
                        std::string_view loginLink);

// The page of a redirect, for clients that do not follow Location.
std::string RedirectHtml(std::string_view location);

// The fixed texts of the pages.
namespace text
{
inline constexpr char kBadCredentials[] = "The user name or password is incorrect.";
inline constexpr char kAccountRefused[] = "This account cannot sign in. Ask your administrator.";
inline constexpr char kPasswordExpired[] =
    "Your password has expired. Change it before you sign in.";
inline constexpr char kUnavailable[] = "Signing in is not possible at the moment. Try again later.";
inline constexpr char kFormExpired[] = "The sign-in form had expired. Please sign in again.";
inline constexpr char kMissingFields[] = "Enter your user name and your password.";
inline constexpr char kBadUserName[] = "That user name cannot be used here.";
inline constexpr char kBadForm[] = "The form could not be read. Please sign in again.";
inline constexpr char kTooLarge[] = "The form was too large.";
inline constexpr char kNotFound[] = "There is no such page.";
} // namespace text

} // namespace signin
