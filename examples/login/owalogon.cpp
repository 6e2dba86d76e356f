// The sample login page, a CGI program installed as owalogon.asp under the virtual web path.
// It stays only as a minimal example of the cookie format for sites that write their own login
// pages: it has no throttling, no CSRF token and no timing cover. Production sites run the
// sign-in service (signin/, ostra-signin).
//
// GET shows the sign-in form. POST checks the user name and password against the demo user
// file; on success it mints the session cookie with the CookieSecret that the filter keeps in
// its config.xml and sends the browser back to the address the filter remembered in the
// CORVANE_URL cookie. Wrong credentials show the form again, and nothing is minted.
//
// The web server tells the page where things are, through the environment of the CGI:
//   OSTRAGATE_DIR    the directory that holds Ostragate.so and its config.xml (the page itself
//                    lives in the document tree, so its own directory says nothing about it)
//   OSTRAGATE_USERS  the htpasswd file with the users (bcrypt hashes, "htpasswd -B")
#include "examples/login/LoginSupport.h"
#include "filter/Revocation.h"
#include "filter/SessionCookie.h"
#include "filter/TextUtils.h"
#include "platform/text/HtmlText.h"
#include "settings/CLocalSettings.h"
#include "settings/LoginPages.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>

namespace
{

constexpr size_t kMaxBody = 8192;

std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

void SendPage(const char* status, const std::string& message, const std::string& user)
{
    std::string action = HtmlEscape(Env("SCRIPT_NAME"));
    std::cout << "Status: " << status << "\r\n"
              << "Content-Type: text/html; charset=utf-8\r\n"
              << "Cache-Control: no-store\r\n"
              << "\r\n"
              << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
              << "<title>Sign in</title>\n"
              << "<link rel=\"stylesheet\" href=\"corvane.css\">\n"
              << "</head><body>\n<main class=\"box\">\n"
              << "<img class=\"logo\" src=\"halvet-logo.gif\" alt=\"Halvet\" width=\"64\" "
                 "height=\"64\">\n"
              << "<h1>Sign in</h1>\n";
    if (!message.empty())
        std::cout << "<p class=\"message\" id=\"message\">" << HtmlEscape(message) << "</p>\n";
    std::cout << "<form method=\"post\" action=\"" << action << "\">\n"
              << "<label for=\"username\">User name</label>\n"
              << "<input id=\"username\" name=\"username\" type=\"text\" autocomplete=\"username\" "
                 "value=\""
              << HtmlEscape(user) << "\" autofocus>\n"
              << "<label for=\"password\">Password</label>\n"
              << "<input id=\"password\" name=\"password\" type=\"password\" "
                 "autocomplete=\"current-password\">\n"
              << "<button id=\"signin\" type=\"submit\">Sign in</button>\n"
              << "</form>\n</main>\n</body></html>\n";
}

void SendRedirect(const std::string& location, const std::string& sessionCookie, bool secure)
{
    // The same attributes as the filter's re-issue, which thereby replaces this cookie.
    std::cout << "Status: 302 Found\r\n"
              << "Location: " << location << "\r\n"
              << kSetCookieHeader << kSessionCookieName << sessionCookie
              << SessionCookieAttributes(secure) << "\r\n"
              << kSetCookieHeader << kReturnAddressCookieName
              << "; expires=Thu, 01 Jan 1970 00:00:00 GMT; path=/\r\n"
              << "Cache-Control: no-store\r\n"
              << "Content-Type: text/html; charset=utf-8\r\n"
              << "\r\n"
              << "<!DOCTYPE html>\n<html><body><a href=\"" << HtmlEscape(location)
              << "\">Continue</a></body></html>\n";
}

std::string ReadBody()
{
    std::string lengthText = Env("CONTENT_LENGTH");
    char* end = nullptr;
    unsigned long length = std::strtoul(lengthText.c_str(), &end, 10);
    if (lengthText.empty() || *end != '\0' || length > kMaxBody)
        return std::string();
    std::string body(length, '\0');
    std::cin.read(body.data(), static_cast<std::streamsize>(length));
    body.resize(static_cast<size_t>(std::cin.gcount()));
    return body;
}

int HandlePost()
{
    auto form = login::ParseForm(ReadBody());
    std::string user = form["username"];
    std::string password = form["password"];

    login::PasswordCheck check = login::CheckPassword(Env("OSTRAGATE_USERS"), user, password);
    if (check == login::PasswordCheck::FileUnreadable)
    {
        SendPage("503 Service Unavailable", "Signing in is not possible at the moment.", user);
        return 0;
    }
    if (check != login::PasswordCheck::Accepted)
    {
        SendPage("200 OK", "The user name or password is incorrect.", user);
        return 0;
    }

    std::string directory = Env("OSTRAGATE_DIR");
    if (directory.empty())
    {
        SendPage("503 Service Unavailable", "Signing in is not possible at the moment.", user);
        return 0;
    }
    std::unique_ptr<CSettings> settings(new CLocalSettings(CString(directory)));
    settings->Load();
    CString secret = settings->GetCookieSecret();
    if (secret.IsEmpty())
    {
        // Without the filter's secret any cookie would be refused; mint nothing.
        SendPage("503 Service Unavailable", "Signing in is not possible at the moment.", user);
        return 0;
    }

    // The session lasts the idle time; while a revocation of this user is in force it must
    // expire past the revocation's limit, or the gate would refuse the new sign-in too.
    const auto idle = static_cast<uint32_t>(settings->GetIdleTime());
    const CRevocationList revocations(
        settings->GetRevokedSessions(),
        LongestCookieLifetime(idle, settings->GetMaxSessionLifetime()));
    const int64_t expiry =
        MintingExpiry(revocations, user, static_cast<int64_t>(std::time(nullptr)), idle);
    const std::string value = MintCookieValue(secret.view(), expiry, user);

    CString returnAddress =
        UrlDecode(CString(login::FindCookie(Env("HTTP_COOKIE"), "CORVANE_URL")));
    std::string location =
        ChooseReturnAddress(returnAddress.view(), settings->GetDefaultPath().view());
    SendRedirect(location, value, Env("HTTPS") == "on");
    return 0;
}

} // namespace

int main()
{
    std::ios::sync_with_stdio(false);
    std::string method = Env("REQUEST_METHOD");
    if (method == "POST")
        return HandlePost();
    if (method == "GET" || method == "HEAD")
    {
        SendPage("200 OK", "", "");
        return 0;
    }
    std::cout << "Status: 405 Method Not Allowed\r\nAllow: GET, HEAD, POST\r\nContent-Type: "
                 "text/plain\r\n\r\n";
    return 0;
}
