// The whole gate through the test host on arbitrary URLs, server readings of the path and Cookie
// headers, with default settings: whatever the spelling, a request without a valid session
// passes only when every reading of its path (the server's, when offered, and the filter's own)
// is a login page, and the blocked path never passes under either reading.
//
// Input: the URL, then optionally "\n" and the Cookie header; with a second "\n", the text
// between the two is the server's reading (the "URL" server variable) and the cookie follows.
#include "BlockedFolder.h"
#include "FuzzProperty.h"
#include "GateRig.h"

#include "filter/COstragate.h"
#include "filter/RequestPath.h"
#include "filter/TextUtils.h"
#include "platform/text/StringResources.h"
#include "settings/CLocalSettings.h"
#include "tests/support/testhost/TestHost.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace
{

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Rig rig;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view url = input.substr(0, input.find('\n'));
    std::string_view cookie =
        url.size() < input.size() ? input.substr(url.size() + 1) : std::string_view();
    std::string_view server;
    bool offered = false;
    if (const size_t newline = cookie.find('\n'); newline != std::string_view::npos)
    {
        offered = true;
        server = cookie.substr(0, newline);
        cookie.remove_prefix(newline + 1);
    }
    // The server hands over text up to a NUL.
    url = url.substr(0, url.find('\0'));
    server = server.substr(0, server.find('\0'));

    CTestHost& host = rig.host;
    host.Reset();
    // Every other input through a host that promises the values' lengths (as the Apache host),
    // which the filter then takes instead of measuring the texts: the same properties hold.
    host.SetValueLengths(size % 2 != 0);
    host.SetUrl(url);
    if (offered)
        host.SetServerUrl(server);
    host.SetClientAddress("192.0.2.1");
    host.SetRequestHeader("X-User:", "mallory");
    if (!cookie.empty())
        host.SetRequestHeader("Cookie:", cookie);
    const DWORD status = host.Run(rig.filter);

    CRequestPath path(url);
    const std::string_view p = path.View();
    CRequestPath serverPath(server, RequestPathInput::kDecodedPath);
    const std::string_view sp = serverPath.View();
    offered = offered && server.size() < 4096;
    const bool readable = !url.empty() && url.size() < 4096;
    const bool blocked = (readable && UnderBlockedFolder(url, RequestPathInput::kUrl)) ||
                         (offered && UnderBlockedFolder(server, RequestPathInput::kDecodedPath));

    if (blocked)
    {
        Check(status == SF_STATUS_REQ_FINISHED, "blocked path passed");
        Check(host.Written().rfind("HTTP/1.1 403 Access Denied\r\n\r\n", 0) == 0,
              "blocked path without 403");
        return 0;
    }
    if (status == SF_STATUS_REQ_NEXT_NOTIFICATION)
    {
        // No session can be forged here, so a passing request must be a login-process page.
        Check(readable && path.IsSafe(), "unsafe or unreadable URL passed");
        Check(!offered || serverPath.IsSafe(), "unsafe server reading passed");
        Check(IsLoginPage(p), "a protected path passed without a session");
        Check(!offered || IsLoginPage(sp),
              "a path the server serves as protected passed without a session");
        Check(p != "/exchweb/bin/auth/owaauth.dll" &&
                  (!offered || sp != "/exchweb/bin/auth/owaauth.dll"),
              "the OWA-auth page passed without a session");
        Check(!host.RequestHeader("X-User:").has_value(),
              "client user header reached the application");
        Check(host.Written().empty(), "passing request with a written answer");
    }
    else
    {
        Check(status == SF_STATUS_REQ_FINISHED, "unexpected status");
        const std::string returnAddress =
            UrlEncode(CString(readable ? url : std::string_view())).GetString();
        Check(host.Written() ==
                  "HTTP/1.1 302 Object moved\r\nLocation: /exchweb/bin/auth/owalogon.asp\r\n"
                  "Set-Cookie: CORVANE_URL=" +
                      returnAddress + "; path=/;\r\n\r\n",
              "redirect bytes");
    }
    return 0;
}
