#pragma once
// The HTML of the service's pages, in the language of the request. No inline script or style:
// the page's policy forbids both.

#include "signin/Catalogue.h"
#include "signin/Language.h"

#include <string>
#include <string_view>

namespace signin
{

struct FormPage
{
    std::string action;  // where the form posts (the login page's name as the client spelled it)
    std::string csrf;    // the token bound to the pre-sign-in cookie
    std::string user;    // the name typed before, shown again
    std::string message; // an error to announce (one of text::), or empty
};
std::string SignInFormHtml(const FormPage& page, Language language);

// A page with a heading and one message (both of text::), and a link back to the sign-in form.
std::string MessageHtml(Language language, std::string_view title, std::string_view message,
                        std::string_view loginLink);

// The page of a redirect, for clients that do not follow Location.
std::string RedirectHtml(Language language, std::string_view location);

// The fixed texts of the pages, in English: the message ids of the catalogue.
namespace text
{
inline constexpr const char* kSignIn = N_("Sign in");
inline constexpr const char* kBadCredentials = N_("The user name or password is incorrect.");
inline constexpr const char* kAccountRefused =
    N_("This account cannot sign in. Ask your administrator.");
inline constexpr const char* kPasswordExpired =
    N_("Your password has expired. Change it before you sign in.");
inline constexpr const char* kUnavailable =
    N_("Signing in is not possible at the moment. Try again later.");
inline constexpr const char* kFormExpired =
    N_("The sign-in form had expired. Please sign in again.");
inline constexpr const char* kMissingFields = N_("Enter your user name and your password.");
inline constexpr const char* kBadUserName = N_("That user name cannot be used here.");
inline constexpr const char* kBadForm = N_("The form could not be read. Please sign in again.");
inline constexpr const char* kTooLarge = N_("The form was too large.");
inline constexpr const char* kNotFoundTitle = N_("Not found");
inline constexpr const char* kNotFound = N_("There is no such page.");
inline constexpr const char* kSignedOut = N_("You have signed out.");
inline constexpr const char* kPleaseSignIn = N_("Please sign in to continue.");
} // namespace text

} // namespace signin
