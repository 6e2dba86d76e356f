// The whole gate through the test host on arbitrary request targets and Cookie headers, with the
// server's reading of the path (the "URL" server variable) made as nginx makes it, under
// merge_slashes on and off (tests/support/nginx/NginxPathReading.h, which the end-to-end tests
// compare with nginx): a request without a valid session passes only when both nginx's reading and
// the filter's own are login pages, and the blocked path never passes under either. A target that
// nginx refuses itself never reaches the filter and is skipped.
//
// Input: the request target, then optionally "\n" and the Cookie header.
#include "BlockedFolder.h"
#include "FuzzProperty.h"
#include "GateRig.h"

#include "filter/COstragate.h"
#include "filter/RequestPath.h"
#include "filter/TextUtils.h"
#include "platform/text/StringResources.h"
#include "settings/CLocalSettings.h"
#include "tests/support/nginx/NginxPathReading.h"
#include "tests/support/testhost/TestHost.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace
{

void CheckOne(Rig& rig, std::string_view target, const std::string& served, std::string_view cookie)
{
    CTestHost& host = rig.host;
    host.Reset();
    host.SetUrl(target);
    host.SetServerUrl(served);
    host.SetClientAddress("192.0.2.1");
    host.SetRequestHeader("X-User:", "mallory");
    if (!cookie.empty())
        host.SetRequestHeader("Cookie:", cookie);
    const DWORD status = host.Run(rig.filter);

    // nginx hands the filter at most what the request line held, well under the buffer.
    const bool readable = target.size() < 4096;
    CRequestPath own(readable ? target : std::string_view());
    CRequestPath nginx(served, RequestPathInput::kDecodedPath);
    const std::string_view p = own.View();
    const std::string_view sp = nginx.View();
    // What nginx serves is its reading as it is (a run of slashes only under merge_slashes off);
    // the filter must block it under both that and the merged spelling.
    const bool blocked = BeginsWithMergingSlashes(served, "/exchweb/bin/auth/bin") ||
                         (readable && UnderBlockedFolder(target, RequestPathInput::kUrl)) ||
                         UnderBlockedFolder(served, RequestPathInput::kDecodedPath);
    if (blocked)
    {
        Check(status == SF_STATUS_REQ_FINISHED, "blocked path passed");
        Check(host.Written().rfind("HTTP/1.1 403 Access Denied\r\n\r\n", 0) == 0,
              "blocked path without 403");
        return;
    }
    if (status == SF_STATUS_REQ_NEXT_NOTIFICATION)
    {
        // No session can be forged here, so a passing request must be a login-process page
        // under nginx's reading and under the filter's own.
        Check(readable && own.IsSafe() && nginx.IsSafe(), "unsafe reading passed");
        Check(IsLoginPage(p), "a protected path passed without a session");
        Check(IsLoginPage(sp), "a path nginx serves as protected passed without a session");
        Check(p != "/exchweb/bin/auth/owaauth.dll" && sp != "/exchweb/bin/auth/owaauth.dll",
              "the OWA-auth page passed without a session");
        Check(!host.RequestHeader("X-User:").has_value(),
              "client user header reached the application");
        Check(host.Written().empty(), "passing request with a written answer");
        return;
    }
    Check(status == SF_STATUS_REQ_FINISHED, "unexpected status");
    const std::string returnAddress =
        UrlEncode(CString(readable ? target : std::string_view())).GetString();
    Check(host.Written() ==
              "HTTP/1.1 302 Object moved\r\nLocation: /exchweb/bin/auth/owalogon.asp\r\n"
              "Set-Cookie: CORVANE_URL=" +
                  returnAddress + "; path=/;\r\n\r\n",
          "redirect bytes");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Rig rig;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string_view target = input.substr(0, input.find('\n'));
    const std::string_view cookie =
        target.size() < input.size() ? input.substr(target.size() + 1) : std::string_view();
    for (bool merge : {true, false})
    {
        const std::optional<std::string> served = nginx_reading::ServedPath(target, merge);
        if (served)
            CheckOne(rig, target, *served, cookie);
    }
    return 0;
}
