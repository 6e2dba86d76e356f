// The gate's decision alone, without a host, on arbitrary URLs, server readings of the path,
// Cookie headers and client addresses: a request passes unchanged only when a rule that exempts
// it holds on every reading of its path and every reading is safe, the blocked path is refused
// under either reading, and a request passes as a user only with a cookie whose signature an
// independent MD5 (libcrypto's one-shot digest) confirms.
//
// Input: the URL, then optionally "\n" and the Cookie header, "\n" and the client address,
// "\n" and the server's reading of the path (offered only when this fourth field is there).
#include "BlockedFolder.h"
#include "FuzzProperty.h"

#include "filter/GateConfig.h"
#include "filter/GateDecision.h"
#include "filter/RequestPath.h"
#include "filter/SessionCookie.h"
#include "settings/CLocalSettings.h"

#include <openssl/evp.h>

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace
{

constexpr int64_t kNow = 1800000000;
const char kSecret[] = "fuzzing secret";

const CGateConfig& Config()
{
    static CLocalSettings settings("/nonexistent-fuzz-directory");
    static const CGateConfig* config = []
    {
        settings.Load();
        settings.SetCookieSecret(kSecret);
        settings.SetUsernameHeader("X-User");
        settings.SetLogoutPath("/exchange/logoff");
        CStringArray paths;
        paths.Add("/public");
        settings.SetExcludedPaths(paths);
        CStringArray addresses;
        addresses.Add("10.9.");
        settings.SetExcludedAddresses(addresses);
        return new CGateConfig(settings);
    }();
    return *config;
}

// Whether the client address lies in 10.9.0.0/16, the excluded network, read with inet_pton
// (an IPv4-mapped IPv6 address is its IPv4 address).
bool InExcludedNetwork(std::string_view address)
{
    const std::string text(address);
    unsigned char v6[16];
    in_addr v4;
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1)
    {
        std::memcpy(v6 + 12, &v4, 4);
    }
    else
    {
        static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (inet_pton(AF_INET6, text.c_str(), v6) != 1 || std::memcmp(v6, kMapped, 12) != 0)
            return false;
    }
    return v6[12] == 10 && v6[13] == 9;
}

std::string ReferenceMd5Hex(std::string_view text)
{
    unsigned char digest[16];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < size; ++i)
    {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view fields[4];
    bool present[4] = {};
    for (int i = 0; i < 4; ++i)
    {
        present[i] = i == 0 || input.data() != nullptr;
        const size_t end = input.find('\n');
        fields[i] = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    }
    // A server hands over texts up to a NUL and shorter than its 4096-byte buffer.
    for (std::string_view& field : fields)
    {
        field = field.substr(0, field.find('\0'));
        if (field.size() >= 4096)
            field = {};
    }
    const std::string_view url = fields[0];
    const std::string_view cookie = fields[1];
    const std::string_view address = fields[2];
    const bool offered = present[3];
    const std::string_view server = fields[3];

    CGateVerdict verdict;
    DecideGate(Config(),
               {.url = url,
                .serverPathOffered = offered,
                .serverPath = server,
                .clientAddress = address,
                .cookieHeader = cookie,
                .now = kNow},
               verdict);

    const CRequestPath path(url);
    const CRequestPath serverPath(server, RequestPathInput::kDecodedPath);
    const std::string_view p = path.View();
    const std::string_view sp = serverPath.View();
    const bool readable = !url.empty();
    Check(verdict.LineCount() >= 1 && verdict.Line(0) == EGateLine::kTestingPath, "first line");

    // The blocked path under any reading, also with its slashes doubled.
    if ((readable && UnderBlockedFolder(url, RequestPathInput::kUrl)) ||
        (offered && UnderBlockedFolder(server, RequestPathInput::kDecodedPath)))
    {
        Check(verdict.action == CGateVerdict::Action::kAccessDenied, "blocked path not refused");
        return 0;
    }
    switch (verdict.action)
    {
    case CGateVerdict::Action::kPass:
    {
        Check(readable && path.IsSafe() && (!offered || serverPath.IsSafe()),
              "unsafe or unreadable URL passed unchanged");
        const auto exempt = [&](std::string_view reading)
        {
            bool hit = BeginsWith(reading, "/favicon.ico") || BeginsWith(reading, "/public");
            for (std::string_view page :
                 {"owalogon.asp", "corvane.css", "image.asp", "message.asp", "reset.asp",
                  "checkuser.asp", "halvet-logo.gif", "owaauth.dll"})
                hit = hit ||
                      BeginsWith(reading, std::string("/exchweb/bin/auth/") + std::string(page));
            return hit;
        };
        Check(InExcludedNetwork(address) || (exempt(p) && (!offered || exempt(sp))),
              "a protected path passed without a session");
        Check(p != "/exchweb/bin/auth/owaauth.dll" &&
                  (!offered || sp != "/exchweb/bin/auth/owaauth.dll"),
              "the OWA-auth page passed without a session");
        break;
    }
    case CGateVerdict::Action::kPassAuthorised:
    {
        // Only a cookie signed with the secret, unexpired, passes as a user.
        const std::string_view value = FindCookieValue(cookie, kSessionCookieName);
        Check(value.size() >= 43, "a short cookie passed");
        const std::string expiry =
            std::to_string(std::strtoll(std::string(value.substr(32, 10)).c_str(), nullptr, 10));
        const std::string user(verdict.User());
        const std::string inner = ReferenceMd5Hex(std::string(kSecret) + expiry + user);
        Check(value.substr(0, 32) == ReferenceMd5Hex(std::string(kSecret) + inner),
              "a forged cookie passed");
        Check(std::stoll(expiry) > kNow, "an expired cookie passed");
        Check(readable || verdict.DeniedAfterHeader(), "an unreadable URL passed as a user");
        break;
    }
    case CGateVerdict::Action::kRedirect:
        Check(verdict.Line(verdict.LineCount() - 1) == EGateLine::kNotAuthorised, "redirect line");
        break;
    case CGateVerdict::Action::kAccessDenied:
        Check(false, "a 403 for a path outside the blocked one");
        break;
    case CGateVerdict::Action::kUnauthorized:
        Check(false, "a 401 though it is not configured");
        break;
    }
    return 0;
}
