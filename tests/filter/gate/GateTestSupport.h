// Shared pieces of the request gate tests: a clock the test sets, an independent reference for
// the cookie signature (straight MD5 from libcrypto, not the filter's digest code), the exact
// bytes of the filter's answers, and a rig that runs a filter over real settings read from a
// config.xml in a temporary directory, through the test host.
#pragma once

#include "filter/COstragate.h"
#include "settings/CLocalSettings.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/testhost/TestHost.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A fixed "now" for the tables: 2027-01-15 08:00:00 UTC.
constexpr int64_t kNow = 1800000000;
// 64 printable characters, as start-up makes them.
inline const std::string kSecret =
    "Xy7$k!Qz r~p;L=2%aB,c\"d'e(f)g*h+i-j.k/l:m<n>o?p@q[r]s^t_u`v{w}x";

// MD5 of the bytes as 32 lower-case hex digits, computed with libcrypto directly.
std::string ReferenceMd5Hex(const std::string& bytes);
// The signature as the login pages compute it: md5(secret + md5(secret + expiry + user)).
std::string ReferenceSignature(const std::string& secret, int64_t expiry, const std::string& user);
// Every byte except letters, digits and - _ . ! * ' ( ) , $ as %XX (upper-case hex).
std::string ReferenceNameEncode(const std::string& name);
// A session cookie value: signature, decimal expiry, encoded name.
std::string ReferenceCookie(int64_t expiry, const std::string& user,
                            const std::string& secret = kSecret);

// The filter's answers, byte for byte.
std::string RedirectBytes(const std::string& returnAddress,
                          const std::string& location = "/exchweb/bin/auth/owalogon.asp");
inline const std::string kAccessDeniedBytes =
    "HTTP/1.1 403 Access Denied\r\n\r\n"
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
    "\"http://www.w3.org/TR/html4/loose.dtd\">"
    "<html><head><title>Access Denied</title></head><body>"
    "<h1>You do not have permission to access this resource.</h1></body></html>";
// The session cookie's Set-Cookie line as the filter re-issues it (over HTTPS: `secure`).
std::string SessionCookieLine(const std::string& value, bool secure = false);
inline const std::string kClearSessionCookieLine =
    "Set-Cookie: CORVANE=; expires=Thursday, 01-Jan-70 00:00:00 GMT; path=/;\r\n";

// The debug lines of the gate and the cookie check.
std::string TestingLine(const std::string& url);
inline const std::string kRemoteAddressLine = "Path exempt: remote address";
inline const std::string kExcludedLine = "Path explicitly excluded\n";
inline const std::string kNotIncludedLine = "Path not explicitly included\n";
inline const std::string kLoginProcessLine = "Path excluded: part of login process\n";
inline const std::string kBlockedLine = "Path blocked: internal use only.\n";
inline const std::string kAccessDeniedLine = "Access Denied";
inline const std::string kAuthorisedLine = "Already authorised";
inline const std::string kNotAuthorisedLine = "Not authorised: redirecting to login page\n";
inline const std::string kNoCookieLine =
    "Ostragate: Cookie not present or too short, redirecting to login\n";
inline const std::string kInvalidCookieLine = "Ostragate: Invalid cookie, redirecting to login\n";
inline const std::string kExpiredCookieLine = "Ostragate: Expired cookie, redirecting to login\n";
inline const std::string kUnsafePathLine = "Path unsafe to normalize: no exemption\n";
inline const std::string kUnreadablePathLine = "Path unreadable: access denied\n";
inline const std::string kUserHeaderRefusedLine =
    "Ostragate: User name header refused by the server, access denied\n";

// config.xml properties, by key; list values are joined with ";".
using CConfig = std::map<std::string, std::string>;

// The default configuration of the tables: every default, the test secret.
CConfig DefaultConfig();

// A filter over CLocalSettings loaded from a config.xml holding `config`, with a fake clock.
class CGateRig
{
public:
    explicit CGateRig(const CConfig& config = DefaultConfig(), int64_t now = kNow);
    ~CGateRig();

    COstragate& Filter() { return *m_filter; }
    // The settings the filter was started with. A change made through them does not reach the
    // filter (its configuration is compiled once); compile a CGateConfig of them to see it.
    CLocalSettings& Settings() { return *m_settings; }
    FakeClock& Clock() { return m_clock; }
    CTestHost& Host() { return m_host; }

    // Sets up one request (forgetting the previous one) and runs the gate on it.
    struct CRequest
    {
        std::string url;
        std::string address = "192.0.2.10";
        std::string cookie;                              // the Cookie header; empty: none sent
        std::map<std::string, std::string> headers = {}; // further request headers, names with ":"
        bool urlUnreadable = false;
        // The server's own reading of the path ("URL" server variable); none when absent.
        std::optional<std::string> serverUrl = std::nullopt;
        bool https = false;            // the request came in on a secure port
        bool refuseUserHeader = false; // the server refuses to set X-User
    };
    DWORD Run(const CRequest& request);

private:
    CTempDirectory m_dir;
    FakeClock m_clock;
    std::unique_ptr<COstragate> m_filter;
    CLocalSettings* m_settings = nullptr; // owned by the filter
    CTestHost m_host;
};

// Helpers for building lists of strings in tables.
using Lines = std::vector<std::string>;
