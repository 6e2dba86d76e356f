// The filter: decides for every request whether it passes, is sent to the login pages or is
// refused, from its path, its client address and its session cookie.
#pragma once

#include "filter/Clock.h"
#include "platform/isapi/CHttpFilter.h"
#include "platform/text/CString.h"
#include "platform/text/CStringArray.h"

#include <memory>
#include <string>
#include <string_view>

class CSettings;
class CGateConfig;
struct CGateVerdict;

class COstragate : public CHttpFilter
{
public:
    explicit COstragate(const IClock& clock = CSystemClock::Instance());
    ~COstragate() override;

    // Start-up: registration with the server, settings, cookie secret, configuration summary.
    BOOL GetFilterVersion(PHTTP_FILTER_VERSION pVer) override;
    BOOL PrepareSettings();
    // Reads config.xml beside the module as start-up would, writing nothing: FALSE with the
    // reason when start-up would refuse it (a file there that cannot be read).
    BOOL CheckConfiguration(LPSTR message, DWORD size) override;

    // The request gate.
    DWORD OnPreprocHeaders(CHttpFilterContext* pfc, PHTTP_FILTER_PREPROC_HEADERS pHeaders) override;
    bool IsExcludedAddress(const CString& address);
    bool IsExcludedPath(const CString& path);
    bool IsIncludedPath(const CString& path);
    // The same on a path held elsewhere (the gate's stack buffer), without a copy.
    bool IsExcludedPath(std::string_view path);
    bool IsIncludedPath(std::string_view path);

    // The session cookie.
    // True for a valid session whose user name the server took; its lines are logged, its
    // cookie line added (the decision's session part, DecideSession).
    bool CheckSessionCookie(CHttpFilterContext* pfc, PHTTP_FILTER_PREPROC_HEADERS pHeaders,
                            const CString& path);
    bool CheckSessionCookie(CHttpFilterContext* pfc, PHTTP_FILTER_PREPROC_HEADERS pHeaders,
                            std::string_view path);
    // False when a user-name header is configured and the server refused to set (or remove) it.
    bool SetUserNameHeader(CHttpFilterContext* pfc, PHTTP_FILTER_PREPROC_HEADERS pHeaders,
                           const CString& value);
    // The same with the header name given (with its colon; empty: nothing to do).
    bool SetUserNameHeader(CHttpFilterContext* pfc, PHTTP_FILTER_PREPROC_HEADERS pHeaders,
                           std::string_view nameWithColon, std::string_view value);
    // The same for a value that ends in a NUL already (`valueLength` bytes before it): name and
    // value go to the server as they are when they fit its header buffers, without copies.
    bool SetUserNameHeader(CHttpFilterContext* pfc, PHTTP_FILTER_PREPROC_HEADERS pHeaders,
                           const std::string& nameWithColon, const char* value, size_t valueLength);

    // Reading the request and answering it.
    CString GetRequestHeader(CHttpFilterContext* pfc, PHTTP_FILTER_PREPROC_HEADERS pHeaders,
                             LPCSTR name);
    CString GetServerVariableString(CHttpFilterContext* pfc, LPCSTR name);
    CString GetRequestCookie(CHttpFilterContext* pfc, PHTTP_FILTER_PREPROC_HEADERS pHeaders,
                             LPCSTR name);
    void SetCookie(CHttpFilterContext* pfc, LPCSTR name, const CString& value);
    // The session cookie's line, with the attributes the login pages give it ("; Secure" when
    // the request came over HTTPS).
    void SetSessionCookie(CHttpFilterContext* pfc, const CString& value);
    // The same, with the scheme known.
    void SetSessionCookie(CHttpFilterContext* pfc, std::string_view value, bool secure);
    // The same from a line that already holds "Set-Cookie: ", the name and the value (a
    // verdict's re-issued line): completed in place and sent.
    void AddReissuedCookie(CHttpFilterContext* pfc, std::string& line);
    // True when the HTTPS server variable says "on".
    bool IsSecureRequest(CHttpFilterContext* pfc);
    void ClearCookie(CHttpFilterContext* pfc, LPCSTR name);
    void SendRedirect(CHttpFilterContext* pfc, const CString& location, LPCSTR name,
                      const CString& value);
    void SendAccessDenied(CHttpFilterContext* pfc);

    // The redirect to the login page, with the return-address cookie holding `returnUrl`
    // URL-encoded; the response is built in one buffer.
    void SendLoginRedirect(CHttpFilterContext* pfc, std::string_view location,
                           std::string_view returnUrl);

    // Hands the filter a settings object that it then owns, in place of the one that start-up
    // creates (used by hosts and tests that prepare their own).
    void AttachSettings(CSettings* settings);
    // Compiles the gate's configuration from the settings as they are now; requests use it from
    // then on, without touching the settings. Start-up does it; hosts and tests that attach
    // settings of their own call it once those are final. Until then each request compiles its
    // own (correct, but slow).
    void CompileSettings();

    CSettings* m_pSettings = nullptr;

private:
    // Reads the request through the server, lets DecideGate judge it under `config`, and
    // carries the verdict out.
    DWORD Gate(CHttpFilterContext* pfc, PHTTP_FILTER_PREPROC_HEADERS pHeaders,
               const CGateConfig& config);
    DWORD CarryOut(CHttpFilterContext* pfc, PHTTP_FILTER_PREPROC_HEADERS pHeaders,
                   const CGateConfig& config, const char* url, CGateVerdict& verdict);
    // The server would not take the user-name header: the request is refused.
    DWORD RefuseForHeader(CHttpFilterContext* pfc);

    const IClock& m_clock;
    std::unique_ptr<const CGateConfig> m_pConfig;
};
