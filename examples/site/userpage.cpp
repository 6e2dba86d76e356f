// The sample protected application's user page, a CGI program: it shows the user name that
// the filter handed over in the user-name request header, and every request header that
// reached the application, so one can see that nothing else claims to be the user.
//
// SAMPLE_USER_HEADER (set by the web server) names the header; X-User when unset.
#include "platform/text/HtmlText.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace
{

// The CGI variable of a request header: HTTP_ and the name upper-cased with "-" as "_".
std::string CgiVariable(std::string header)
{
    for (char& ch : header)
        ch = ch == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return "HTTP_" + header;
}

} // namespace

int main()
{
    const char* configured = std::getenv("SAMPLE_USER_HEADER");
    std::string header = configured != nullptr && *configured != '\0' ? configured : "X-User";
    const char* user = std::getenv(CgiVariable(header).c_str());

    std::vector<std::pair<std::string, std::string>> received;
    for (char** env = environ; *env != nullptr; ++env)
    {
        std::string entry(*env);
        size_t eq = entry.find('=');
        if (entry.rfind("HTTP_", 0) != 0 || eq == std::string::npos)
            continue;
        std::string name = entry.substr(0, eq);
        // Session tokens are not echoed into a page, where a script could read them.
        bool secret = name == "HTTP_COOKIE" || name == "HTTP_AUTHORIZATION";
        received.emplace_back(name, secret ? std::string("(not shown)") : entry.substr(eq + 1));
    }
    std::sort(received.begin(), received.end());

    std::cout
        << "Content-Type: text/html; charset=utf-8\r\n"
        << "Cache-Control: no-store\r\n\r\n"
        << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
        << "<title>Mailbox</title>\n<link rel=\"stylesheet\" href=\"site.css\">\n</head><body>\n"
        << "<h1>Mailbox</h1>\n";
    if (user != nullptr)
        std::cout << "<p>Signed in as <strong id=\"user\">" << HtmlEscape(user)
                  << "</strong></p>\n";
    else
        std::cout << "<p id=\"nouser\">No " << HtmlEscape(header) << " header arrived.</p>\n";
    std::cout << "<p><a id=\"static\" href=\"about.html\">About this site</a> | "
              << "<a id=\"logout\" href=\"logout.html\">Sign out</a></p>\n"
              << "<h2>Request headers received</h2>\n<table id=\"headers\">\n";
    for (const auto& [name, value] : received)
        std::cout << "<tr><th>" << HtmlEscape(name) << "</th><td>" << HtmlEscape(value)
                  << "</td></tr>\n";
    std::cout << "</table>\n</body></html>\n";
    return 0;
}
