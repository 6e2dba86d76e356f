// The filter: decides for every request whether it passes, is sent to the login pages or is
// refused, from its path, its client address and its session cookie.
#pragma once

#include "filter/Clock.h"
#include "platform/isapi/CHttpFilter.h"
#include "platform/text/CString.h"
#include "platform/text/CStringArray.h"

#include <string_view>

class CSettings;

class COstragate : public CHttpFilter
{
public:
    explicit COstragate(const IClock& clock = CSystemClock::Instance());
    ~COstragate() override;

    // Start-up: registration with the server, settings, cookie secret, configuration summary.
    BOOL GetFilterVersion(PHTTP_FILTER_VERSION pVer) override;
    BOOL PrepareSettings();

    // The request gate.
    DWORD OnPreprocHeaders(CHttpFilterContext* pfc, PHTTP_FILTER_PREPROC_HEADERS pHeaders) override;
    bool IsExcludedAddress(const CString& address);
    bool IsExcludedPath(const CString& path);
    bool IsIncludedPath(const CString& path);
    // The same on a path held elsewhere (the gate's stack buffer), without a copy.
    bool IsExcludedPath(std::string_view path);
    bool IsIncludedPath(std::string_view path);

    // The session cookie.
    bool CheckSessionCookie(CHttpFilterContext* pfc, PHTTP_FILTER_PREPROC_HEADERS pHeaders,
                            const CString& path);
    bool CheckSessionCookie(CHttpFilterContext* pfc, PHTTP_FILTER_PREPROC_HEADERS pHeaders,
                            std::string_view path);
    // What the check found: no valid session, an authorised request, or a valid session whose
    // user name the server refused to hand on (the request must not pass without it).
    enum class ESession
    {
        kNone,
        kAuthorised,
        kIdentityRefused,
    };
    ESession VerifySession(CHttpFilterContext* pfc, PHTTP_FILTER_PREPROC_HEADERS pHeaders,
                           std::string_view path);
    // False when a user-name header is configured and the server refused to set (or remove) it.
    bool SetUserNameHeader(CHttpFilterContext* pfc, PHTTP_FILTER_PREPROC_HEADERS pHeaders,
                           const CString& value);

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
    void ClearCookie(CHttpFilterContext* pfc, LPCSTR name);
    void SendRedirect(CHttpFilterContext* pfc, const CString& location, LPCSTR name,
                      const CString& value);
    void SendAccessDenied(CHttpFilterContext* pfc);

    // Hands the filter a settings object that it then owns, in place of the one that start-up
    // creates (used by hosts and tests that prepare their own).
    void AttachSettings(CSettings* settings);

    CSettings* m_pSettings = nullptr;

private:
    const IClock& m_clock;
};
