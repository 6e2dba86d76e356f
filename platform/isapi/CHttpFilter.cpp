/*
 * Keeps one process-wide pointer to the module's filter object and supplies the default behaviour
 * of each filter callback. Constructing a filter publishes it in an atomic slot, GetModuleFilter
 * reads it, and destruction withdraws it. A notification enters through HttpFilterProc, and the
 * defaults pass it on unchanged unless a derived class overrides them.
 */
#include "platform/isapi/CHttpFilter.h"

#include <atomic>

namespace
{
// Written only while the module is loaded or unloaded (static construction and destruction),
// read by every notification.
std::atomic<CHttpFilter*> g_moduleFilter{nullptr};
} // namespace

// With several filters alive, the one constructed last holds the slot.
CHttpFilter::CHttpFilter() { g_moduleFilter.store(this, std::memory_order_release); }

CHttpFilter::~CHttpFilter()
{
    CHttpFilter* self = this;
    // Clears the slot only if it still holds this object: after A then B are constructed,
    // destroying A leaves B registered. The exchange overwrites its expected value on failure,
    // hence the local copy of this.
    g_moduleFilter.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

CHttpFilter* CHttpFilter::GetModuleFilter()
{
    return g_moduleFilter.load(std::memory_order_acquire);
}

DWORD CHttpFilter::HttpFilterProc(PHTTP_FILTER_CONTEXT pfc, DWORD notificationType,
                                  LPVOID pvNotification)
{
    // The lambda makes a virtual call, so a derived OnPreprocHeaders is reached. The context lives
    // on the dispatcher's stack and must not be kept after the handler returns.
    return DispatchPreprocHeaders(
        pfc, notificationType, pvNotification,
        [this](CHttpFilterContext* context, PHTTP_FILTER_PREPROC_HEADERS headers)
        { return OnPreprocHeaders(context, headers); });
}

BOOL CHttpFilter::GetFilterVersion(PHTTP_FILTER_VERSION pVer)
{
    pVer->dwFilterVersion = HTTP_FILTER_REVISION;
    pVer->lpszFilterDesc[0] = '\0';
    // No notifications are requested here; an override must set the SF_NOTIFY flags it needs.
    pVer->dwFlags = 0;
    return TRUE;
}

BOOL CHttpFilter::CheckConfiguration(LPSTR, DWORD) { return TRUE; }

BOOL CHttpFilter::GetDecisionLabels(PHTTP_FILTER_DECISION_LABELS) { return FALSE; }

DWORD CHttpFilter::OnReadRawData(CHttpFilterContext*, PHTTP_FILTER_RAW_DATA)
{
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
}
DWORD CHttpFilter::OnPreprocHeaders(CHttpFilterContext*, PHTTP_FILTER_PREPROC_HEADERS)
{
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
}
DWORD CHttpFilter::OnAuthentication(CHttpFilterContext*, PHTTP_FILTER_AUTHENT)
{
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
}
DWORD CHttpFilter::OnUrlMap(CHttpFilterContext*, PHTTP_FILTER_URL_MAP)
{
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
}
DWORD CHttpFilter::OnSendRawData(CHttpFilterContext*, PHTTP_FILTER_RAW_DATA)
{
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
}
DWORD CHttpFilter::OnLog(CHttpFilterContext*, PHTTP_FILTER_LOG)
{
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
}
DWORD CHttpFilter::OnEndOfNetSession(CHttpFilterContext*)
{
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
}
DWORD CHttpFilter::OnEndOfRequest(CHttpFilterContext*) { return SF_STATUS_REQ_NEXT_NOTIFICATION; }
DWORD CHttpFilter::OnAuthComplete(CHttpFilterContext*, PHTTP_FILTER_AUTH_COMPLETE_INFO)
{
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
}
DWORD CHttpFilter::OnSendResponse(CHttpFilterContext*, PHTTP_FILTER_PREPROC_HEADERS)
{
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
}
// Like the other handlers except OnPreprocHeaders, this is not called by the base HttpFilterProc,
// so overriding it takes effect only if HttpFilterProc is overridden to call it.
DWORD CHttpFilter::OnAccessDenied(CHttpFilterContext*, PHTTP_FILTER_ACCESS_DENIED)
{
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
}
