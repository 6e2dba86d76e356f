/*
 * Builds the service's HTML as strings from fixed markup and values passed through HtmlEscape. The
 * form and message pages share one head and tail, while the redirect page stands alone. Nothing
 * here keeps state; status, headers and the choice of text are left to the caller.
 */
#include "signin/Pages.h"

namespace signin
{

std::string HtmlEscape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char ch : text)
    {
        // Works byte by byte, so UTF-8 passes unchanged. Callers pass raw text: an "&" that
        // already begins an entity is escaped again and would show on the page.
        switch (ch)
        {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += ch;
        }
    }
    return out;
}

namespace
{

// Opens the main element that kTail closes. The links are relative, so the style sheet and logo
// load from the folder the page is served in.
std::string Head(std::string_view title)
{
    std::string html = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                       "<title>";
    html += HtmlEscape(title);
    html += "</title>\n<link rel=\"stylesheet\" href=\"corvane.css\">\n</head><body>\n"
            "<main class=\"box\">\n<img class=\"logo\" src=\"halvet-logo.gif\" alt=\"Halvet\" "
            "width=\"64\" height=\"64\">\n<h1>";
    html += HtmlEscape(title);
    html += "</h1>\n";
    return html;
}

constexpr char kTail[] = "</main>\n</body></html>\n";

} // namespace

std::string SignInFormHtml(const FormPage& page)
{
    std::string html = Head("Sign in");
    // role=alert: screen readers announce the message when the page shows it.
    if (!page.message.empty())
        html += "<p class=\"message\" id=\"message\" role=\"alert\">" + HtmlEscape(page.message) +
                "</p>\n";
    html += "<form method=\"post\" action=\"" + HtmlEscape(page.action) + "\">\n";
    html += "<input type=\"hidden\" name=\"csrf\" value=\"" + HtmlEscape(page.csrf) + "\">\n";
    // The focus goes to the name when none is known, otherwise to the password, so just one field
    // has autofocus. aria-describedby is left out with the message, as its target id would not
    // exist.
    html += "<label for=\"username\">User name</label>\n"
            "<input id=\"username\" name=\"username\" type=\"text\" autocomplete=\"username\" "
            "required value=\"" +
            HtmlEscape(page.user) + "\"" + (page.user.empty() ? " autofocus" : "") +
            (page.message.empty() ? "" : " aria-describedby=\"message\"") + ">\n";
    html += std::string("<label for=\"password\">Password</label>\n"
                        "<input id=\"password\" name=\"password\" type=\"password\" "
                        "autocomplete=\"current-password\" required") +
            (page.user.empty() ? "" : " autofocus") + ">\n";
    html += "<button id=\"signin\" type=\"submit\">Sign in</button>\n</form>\n";
    html += kTail;
    return html;
}

std::string MessageHtml(std::string_view title, std::string_view message,
                        std::string_view loginLink)
{
    std::string html = Head(title);
    html += "<p class=\"message\" id=\"message\" role=\"alert\">" + HtmlEscape(message) + "</p>\n";
    if (!loginLink.empty())
        html += "<p><a href=\"" + HtmlEscape(loginLink) + "\">Sign in</a></p>\n";
    html += kTail;
    return html;
}

// Escaping keeps the attribute whole but does not judge the target, so the caller must have
// checked the location.
std::string RedirectHtml(std::string_view location)
{
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Signed "
           "in</title></head><body><p><a href=\"" +
           HtmlEscape(location) + "\">Continue</a></p></body></html>\n";
}

} // namespace signin
