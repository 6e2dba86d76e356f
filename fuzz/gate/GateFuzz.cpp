// The whole gate through the test host on arbitrary URLs and Cookie headers, with default
// settings: whatever the spelling, a request without a valid session passes only when the path
// the server will serve is a login page, and the blocked path never passes.
//
// Input: the URL, then optionally "\n" and the Cookie header.
#include "filter/COstragate.h"
#include "filter/RequestPath.h"
#include "filter/TextUtils.h"
#include "platform/isapi/testhost/TestHost.h"
#include "platform/text/StringResources.h"
#include "settings/CLocalSettings.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

const STRING_RESOURCE* ModuleStringTable(size_t* count)
{
    static const STRING_RESOURCE strings[] = {{101, "Corvane Filter"}};
    *count = 1;
    return strings;
}

namespace {

class FixedClock final : public IClock
{
public:
    int64_t Now() const override { return 1800000000; }
};

struct Rig
{
    FixedClock clock;
    COstragate filter{clock};
    CTestHost host{false};

    Rig()
    {
        auto* settings = new CLocalSettings("/nonexistent-fuzz-directory");
        filter.AttachSettings(settings);
        settings->Load();
        settings->SetCookieSecret("fuzzing secret");
        settings->SetUsernameHeader("X-User");
        filter.CompileSettings();
    }
};

void Check(bool ok, const char* what)
{
    if (!ok)
    {
        std::fprintf(stderr, "property violated: %s\n", what);
        std::abort();
    }
}

bool BeginsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Rig rig;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view url = input.substr(0, input.find('\n'));
    std::string_view cookie = url.size() < input.size() ? input.substr(url.size() + 1) : std::string_view();
    // The server hands over text up to a NUL.
    url = url.substr(0, url.find('\0'));

    CTestHost& host = rig.host;
    host.Reset();
    host.SetUrl(url);
    host.SetClientAddress("192.0.2.1");
    host.SetRequestHeader("X-User:", "mallory");
    if (!cookie.empty())
        host.SetRequestHeader("Cookie:", cookie);
    const DWORD status = host.Run(rig.filter);

    CRequestPath path(url);
    const std::string_view p = path.View();
    const bool readable = !url.empty() && url.size() < 4096;
    const bool blocked = readable && BeginsWith(p, "/exchweb/bin/auth/bin");

    if (blocked)
    {
        Check(status == SF_STATUS_REQ_FINISHED, "blocked path passed");
        Check(host.Written().rfind("HTTP/1.1 403 Access Denied\r\n\r\n", 0) == 0, "blocked path without 403");
        return 0;
    }
    if (status == SF_STATUS_REQ_NEXT_NOTIFICATION)
    {
        // No session can be forged here, so a passing request must be a login-process page.
        Check(readable && path.IsSafe(), "unsafe or unreadable URL passed");
        bool login = BeginsWith(p, "/favicon.ico");
        for (std::string_view page : {"owalogon.asp", "corvane.css", "image.asp", "message.asp", "reset.asp",
                                      "checkuser.asp", "halvet-logo.gif", "owaauth.dll"})
            login = login || BeginsWith(p, std::string("/exchweb/bin/auth/") + std::string(page));
        Check(login, "a protected path passed without a session");
        Check(p != "/exchweb/bin/auth/owaauth.dll", "the OWA-auth page passed without a session");
        Check(!host.RequestHeader("X-User:").has_value(), "client user header reached the application");
        Check(host.Written().empty(), "passing request with a written answer");
    }
    else
    {
        Check(status == SF_STATUS_REQ_FINISHED, "unexpected status");
        const std::string returnAddress = UrlEncode(CString(readable ? url : std::string_view())).GetString();
        Check(host.Written() == "HTTP/1.1 302 Object moved\r\nLocation: /exchweb/bin/auth/owalogon.asp\r\n"
                                "Set-Cookie: CORVANE_URL=" + returnAddress + "; path=/;\r\n\r\n",
              "redirect bytes");
    }
    return 0;
}
