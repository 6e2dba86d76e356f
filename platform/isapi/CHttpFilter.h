// Base class of a filter written in C++. The module's one filter object registers itself on
// construction; the module's two entry points (FilterExports.cpp) hand every call to it.
#pragma once

#include "platform/isapi/HttpFilter.h"

// The per-request context, with the server's operations as members.
class CHttpFilterContext
{
public:
    explicit CHttpFilterContext(PHTTP_FILTER_CONTEXT pfc) : m_pFC(pfc) {}

    BOOL GetServerVariable(LPSTR name, LPVOID buffer, LPDWORD size)
    {
        return m_pFC->GetServerVariable(m_pFC, name, buffer, size);
    }
    BOOL AddResponseHeaders(LPSTR headers, DWORD reserved = 0)
    {
        return m_pFC->AddResponseHeaders(m_pFC, headers, reserved);
    }
    BOOL WriteClient(LPVOID buffer, LPDWORD bytes, DWORD reserved = 0)
    {
        return m_pFC->WriteClient(m_pFC, buffer, bytes, reserved);
    }
    BOOL ServerSupportFunction(enum SF_REQ_TYPE request, PVOID data, ULONG_PTR ul1 = 0,
                               ULONG_PTR ul2 = 0)
    {
        return m_pFC->ServerSupportFunction(m_pFC, request, data, ul1, ul2);
    }

    PHTTP_FILTER_CONTEXT m_pFC;
};

class CHttpFilter
{
public:
    CHttpFilter();
    virtual ~CHttpFilter();
    CHttpFilter(const CHttpFilter&) = delete;
    CHttpFilter& operator=(const CHttpFilter&) = delete;

    // Sends SF_NOTIFY_PREPROC_HEADERS to OnPreprocHeaders; every other notification goes on.
    virtual DWORD HttpFilterProc(PHTTP_FILTER_CONTEXT pfc, DWORD notificationType,
                                 LPVOID pvNotification);
    virtual BOOL GetFilterVersion(PHTTP_FILTER_VERSION pVer);
    // The check of CheckFilterConfiguration (HttpFilter.h): reads the configuration that
    // GetFilterVersion would read, without starting or writing anything. TRUE here: a filter
    // without a configuration of its own can always start. `message` holds at least one byte.
    virtual BOOL CheckConfiguration(LPSTR message, DWORD size);
    // The label set of GetFilterDecisionLabels (HttpFilter.h, "Decisions"). FALSE here: a filter
    // that does not report its decisions declares none.
    virtual BOOL GetDecisionLabels(PHTTP_FILTER_DECISION_LABELS labels);

    virtual DWORD OnReadRawData(CHttpFilterContext* pfc, PHTTP_FILTER_RAW_DATA pRawData);
    virtual DWORD OnPreprocHeaders(CHttpFilterContext* pfc, PHTTP_FILTER_PREPROC_HEADERS pHeaders);
    virtual DWORD OnAuthentication(CHttpFilterContext* pfc, PHTTP_FILTER_AUTHENT pAuthent);
    virtual DWORD OnUrlMap(CHttpFilterContext* pfc, PHTTP_FILTER_URL_MAP pUrlMap);
    virtual DWORD OnSendRawData(CHttpFilterContext* pfc, PHTTP_FILTER_RAW_DATA pRawData);
    virtual DWORD OnLog(CHttpFilterContext* pfc, PHTTP_FILTER_LOG pLog);
    virtual DWORD OnEndOfNetSession(CHttpFilterContext* pfc);
    virtual DWORD OnEndOfRequest(CHttpFilterContext* pfc);
    virtual DWORD OnAuthComplete(CHttpFilterContext* pfc, PHTTP_FILTER_AUTH_COMPLETE_INFO pInfo);
    virtual DWORD OnSendResponse(CHttpFilterContext* pfc, PHTTP_FILTER_PREPROC_HEADERS pResponse);
    virtual DWORD OnAccessDenied(CHttpFilterContext* pfc, PHTTP_FILTER_ACCESS_DENIED pAccessDenied);

    // The filter object of this module, or null when none exists.
    static CHttpFilter* GetModuleFilter();

protected:
    // HttpFilterProc's rule, for a filter that overrides it to call its own handler directly
    // (without a virtual call): `handler(context, headers)` for SF_NOTIFY_PREPROC_HEADERS, every
    // other notification goes on, and one without its records is an error.
    template <class Handler>
    static DWORD DispatchPreprocHeaders(PHTTP_FILTER_CONTEXT pfc, DWORD notificationType,
                                        LPVOID pvNotification, Handler&& handler)
    {
        if (notificationType != SF_NOTIFY_PREPROC_HEADERS)
            return SF_STATUS_REQ_NEXT_NOTIFICATION;
        // Without its record the request cannot be checked, so it must not go on.
        if (pfc == nullptr || pvNotification == nullptr)
            return SF_STATUS_REQ_ERROR;
        CHttpFilterContext context(pfc);
        return handler(&context, static_cast<PHTTP_FILTER_PREPROC_HEADERS>(pvNotification));
    }
};

// The module's entry points, as the server calls them; defined in FilterExports.cpp. A filter
// module exports exactly these: the two of every filter, the optional configuration check and
// the optional label set of its decisions.
extern "C"
{
    __attribute__((visibility("default"))) BOOL WINAPI GetFilterVersion(PHTTP_FILTER_VERSION pVer);
    __attribute__((visibility("default"))) DWORD WINAPI HttpFilterProc(PHTTP_FILTER_CONTEXT pfc,
                                                                       DWORD notificationType,
                                                                       LPVOID pvNotification);
    __attribute__((visibility("default"))) BOOL WINAPI CheckFilterConfiguration(LPSTR lpszMessage,
                                                                                DWORD cbMessage);
    __attribute__((visibility("default"))) BOOL WINAPI
    GetFilterDecisionLabels(PHTTP_FILTER_DECISION_LABELS pLabels);
}
