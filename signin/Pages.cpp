/*
 * Builds the service's HTML as strings: the sign-in form, a page with one message, and the small
 * body of a redirect. The form and the message page open with Head and close with kTail, so their
 * own markup lies between the two, inside the main element. Texts go through Text, which
 * translates first and escapes afterwards, so a translation cannot bring markup into a page.
 * Values handed in by the caller, such as the form's action or a link, are escaped where they are
 * inserted.
 */
#include "signin/Pages.h"

#include "platform/text/HtmlText.h"

namespace signin
{

namespace
{

// A message of the catalogue in `language`, escaped for the page.
std::string Text(Language language, std::string_view message)
{
    return HtmlEscape(Translate(language, message));
}

// Leaves html, body and main open: a page that starts with Head must end with kTail.
std::string Head(Language language, std::string_view title)
{
    std::string html = "<!DOCTYPE html>\n<html lang=\"";
    html += LanguageTag(language);
    html += "\"><head><meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
            "<title>";
    html += Text(language, title);
    html += "</title>\n<link rel=\"stylesheet\" href=\"corvane.css\">\n</head><body>\n"
            "<main class=\"box\">\n<img class=\"logo\" src=\"halvet-logo.gif\" alt=\"Halvet\" "
            "width=\"64\" height=\"64\">\n<h1>";
    html += Text(language, title);
    html += "</h1>\n";
    return html;
}

constexpr char kTail[] = "</main>\n</body></html>\n";

} // namespace

std::string SignInFormHtml(const FormPage& page, Language language)
{
    std::string html = Head(language, text::kSignIn);
    // role=alert: screen readers announce the message when the page shows it.
    if (!page.message.empty())
        html += "<p class=\"message\" id=\"message\" role=\"alert\">" +
                Text(language, page.message) + "</p>\n";
    html += "<form method=\"post\" action=\"" + HtmlEscape(page.action) + "\">\n";
    html += "<input type=\"hidden\" name=\"csrf\" value=\"" + HtmlEscape(page.csrf) + "\">\n";
    // Just one of the two fields gets autofocus: the user name when none is known, the password
    // when a name such as "anna" is shown again. aria-describedby appears only together with the
    // message paragraph whose id it names.
    html += "<label for=\"username\">" + Text(language, N_("User name")) +
            "</label>\n"
            "<input id=\"username\" name=\"username\" type=\"text\" autocomplete=\"username\" "
            "required value=\"" +
            HtmlEscape(page.user) + "\"" + (page.user.empty() ? " autofocus" : "") +
            (page.message.empty() ? "" : " aria-describedby=\"message\"") + ">\n";
    html += "<label for=\"password\">" + Text(language, N_("Password")) +
            "</label>\n"
            "<input id=\"password\" name=\"password\" type=\"password\" "
            "autocomplete=\"current-password\" required" +
            (page.user.empty() ? "" : " autofocus") + ">\n";
    html += "<button id=\"signin\" type=\"submit\">" + Text(language, text::kSignIn) +
            "</button>\n</form>\n";
    html += kTail;
    return html;
}

std::string MessageHtml(Language language, std::string_view title, std::string_view message,
                        std::string_view loginLink)
{
    std::string html = Head(language, title);
    html +=
        "<p class=\"message\" id=\"message\" role=\"alert\">" + Text(language, message) + "</p>\n";
    // An empty loginLink leaves the whole paragraph out.
    if (!loginLink.empty())
        html += "<p><a href=\"" + HtmlEscape(loginLink) + "\">" + Text(language, text::kSignIn) +
                "</a></p>\n";
    html += kTail;
    return html;
}

// A complete document without Head and kTail, so it has neither style sheet nor logo.
std::string RedirectHtml(Language language, std::string_view location)
{
    return std::string("<!DOCTYPE html>\n<html lang=\"") + LanguageTag(language) +
           "\"><head><meta charset=\"utf-8\"><title>" + Text(language, N_("Signed in")) +
           "</title></head><body><p><a href=\"" + HtmlEscape(location) + "\">" +
           Text(language, N_("Continue")) + "</a></p></body></html>\n";
}

} // namespace signin
