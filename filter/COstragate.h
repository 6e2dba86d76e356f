// The filter: the adapter between the web server and the gate's decision. For every request it
// reads what the decision needs through the server, lets DecideGate (GateDecision.h) judge it
// under the configuration compiled at start-up, and carries the verdict out: it passes the
// request, sets or clears the session cookie, hands the user name on, or answers the request
// itself with the redirect to the login page or the 403 page.
#pragma once

#include "filter/ServerBuffer.h"
#include "platform/base/Clock.h"
#include "platform/isapi/CHttpFilter.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class CSettings;
class CGateConfig;
class CMd5Prefix;
struct CGateVerdict;

class COstragate : public CHttpFilter
{
public:
    explicit COstragate(const IClock& clock = CSystemClock::Instance());
    ~COstragate() override;

    // Start-up: registration with the server, settings, cookie secret, configuration summary,
    // and the gate's configuration compiled from the settings.
    BOOL GetFilterVersion(PHTTP_FILTER_VERSION pVer) override;
    // Reads config.xml beside the module as start-up would, writing nothing: FALSE with the
    // reason when start-up would refuse it (a file there that cannot be read).
    BOOL CheckConfiguration(LPSTR message, DWORD size) override;
    // The decisions and events the filter reports to its server (GateAudit.h).
    BOOL GetDecisionLabels(PHTTP_FILTER_DECISION_LABELS labels) override;

    // The base's dispatch, with the request gate called directly: every request makes it.
    DWORD HttpFilterProc(PHTTP_FILTER_CONTEXT pfc, DWORD notificationType,
                         LPVOID pvNotification) final;
    // The request gate.
    DWORD OnPreprocHeaders(CHttpFilterContext* pfc, PHTTP_FILTER_PREPROC_HEADERS pHeaders) final;

    // For programs that run the filter in-process (tests, fuzzers, benchmarks): settings of
    // their own in place of config.xml beside the module. The gate's configuration is compiled
    // from them as they are, so requests can be run at once; start-up keeps them and loads them.
    void AttachSettings(std::unique_ptr<CSettings> settings);

private:
    BOOL PrepareSettings();
    // Compiles the gate's configuration from the settings as they are now.
    void CompileSettings();
    // Carries the verdict on the request out; returns the status for the server.
    DWORD CarryOut(CHttpFilterContext* pfc, PHTTP_FILTER_PREPROC_HEADERS pHeaders,
                   const CGateConfig& config, const char* url, CGateVerdict& verdict);

    const IClock& m_clock;
    std::unique_ptr<CSettings> m_pSettings;
    // Compiled at start-up (or when settings are attached), before the server sends the first
    // request; from then on requests only read it, from any number of threads.
    std::unique_ptr<const CGateConfig> m_pConfig;
};

// ---- The adapter's steps -----------------------------------------------------------------------
// Each makes one call of the server and fixes the bytes that pass through it: browsers and the
// login pages read them. Results of the server's writes are not checked.

// A buffer that the server fills with one text, and the size the server is told. (The size comes
// first: kept at the buffer's end, a whole buffer's length from its start, it would share the
// low address bits of the text's first bytes, and each read would then wait on the writes
// before it.)
struct CServerText
{
    DWORD size;
    char text[kServerBufferSize];
};

// The value of a request header ("Cookie:", a name with its colon) or of the "URL"
// pseudo-header, read into `buffer` (and NUL-terminated there); empty when the server cannot
// supply it (absent, or too long for the buffer with its NUL).
std::string_view GetRequestHeader(CHttpFilterContext* pfc, PHTTP_FILTER_PREPROC_HEADERS pHeaders,
                                  const char* name, CServerText& buffer);
// The value of a server variable ("REMOTE_ADDR") in the same way. `supplied`, when given, tells
// whether the server had one to give: an empty value it gave is not an absent one.
std::string_view GetServerVariableString(CHttpFilterContext* pfc, const char* name,
                                         CServerText& buffer, bool* supplied = nullptr);

// Sets the session cookie anew: the value minted from the secret's absorbed state, `expiry`
// and `user`, with the session cookie's attributes; "; Secure" when the request came in on a
// secure port.
void SetCookie(CHttpFilterContext* pfc, const CMd5Prefix& secret, int64_t expiry,
               std::string_view user);
// Clears the cookie `name` (with its "="): an empty value that expired long ago.
void ClearCookie(CHttpFilterContext* pfc, const char* name);
// Sets the user-name header `nameWithColon` (empty: none configured, nothing to do) to `value`,
// which ends in a NUL (`valueLength` bytes before it); the empty text removes the header. Name
// and value go to the server as they are when they fit its header buffers, without copies;
// longer ones are cut to fit. False when the server refused it.
bool SetUserNameHeader(CHttpFilterContext* pfc, PHTTP_FILTER_PREPROC_HEADERS pHeaders,
                       const std::string& nameWithColon, const char* value, size_t valueLength);
// Answers the request with the 302 redirect to `location`, carrying the return-address cookie
// with `returnUrl` URL-encoded; the response is built in one buffer and written in one call.
void SendRedirect(CHttpFilterContext* pfc, std::string_view location, std::string_view returnUrl);
// Answers the request with the 403 page.
void SendAccessDenied(CHttpFilterContext* pfc);
// Answers a request that is not a page load, without a valid session, with 401: a challenge of
// our own scheme (RFC 9110 asks for one), the login page's address `location` in a header of its
// own, never stored, and the same short body whatever the reason; no return-address cookie.
void SendUnauthorized(CHttpFilterContext* pfc, std::string_view location);
