// The entry points of a filter module. They hand every call to the module's filter object;
// an exception never crosses into the server.
#include "platform/isapi/CHttpFilter.h"

#include <cstdio>
#include <exception>

extern "C" BOOL WINAPI GetFilterVersion(PHTTP_FILTER_VERSION pVer)
{
    try
    {
        // No version record: nothing to fill in, so the filter cannot be loaded.
        if (pVer == nullptr)
            return FALSE;
        CHttpFilter* filter = CHttpFilter::GetModuleFilter();
        return filter != nullptr ? filter->GetFilterVersion(pVer) : FALSE;
    }
    catch (...)
    {
        return FALSE;
    }
}

extern "C" DWORD WINAPI HttpFilterProc(PHTTP_FILTER_CONTEXT pfc, DWORD notificationType,
                                       LPVOID pvNotification)
{
    try
    {
        CHttpFilter* filter = CHttpFilter::GetModuleFilter();
        if (filter == nullptr || pfc == nullptr)
            return SF_STATUS_REQ_ERROR;
        return filter->HttpFilterProc(pfc, notificationType, pvNotification);
    }
    catch (...)
    {
        return SF_STATUS_REQ_ERROR;
    }
}

extern "C" BOOL WINAPI CheckFilterConfiguration(LPSTR lpszMessage, DWORD cbMessage)
{
    // Without room for the reason the answer could not be explained: no check.
    if (lpszMessage == nullptr || cbMessage == 0)
        return FALSE;
    lpszMessage[0] = '\0';
    try
    {
        CHttpFilter* filter = CHttpFilter::GetModuleFilter();
        if (filter == nullptr)
        {
            std::snprintf(lpszMessage, cbMessage, "the module has no filter object");
            return FALSE;
        }
        BOOL result = filter->CheckConfiguration(lpszMessage, cbMessage);
        lpszMessage[cbMessage - 1] = '\0';
        return result;
    }
    catch (const std::exception& error)
    {
        std::snprintf(lpszMessage, cbMessage, "the check failed: %s", error.what());
        return FALSE;
    }
    catch (...)
    {
        std::snprintf(lpszMessage, cbMessage, "the check failed");
        return FALSE;
    }
}

extern "C" BOOL WINAPI GetFilterDecisionLabels(PHTTP_FILTER_DECISION_LABELS pLabels)
{
    if (pLabels == nullptr)
        return FALSE;
    *pLabels = HTTP_FILTER_DECISION_LABELS{};
    try
    {
        CHttpFilter* filter = CHttpFilter::GetModuleFilter();
        if (filter == nullptr || !filter->GetDecisionLabels(pLabels))
        {
            *pLabels = HTTP_FILTER_DECISION_LABELS{};
            return FALSE;
        }
        return TRUE;
    }
    catch (...)
    {
        *pLabels = HTTP_FILTER_DECISION_LABELS{};
        return FALSE;
    }
}
