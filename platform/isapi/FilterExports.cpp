// The two entry points of a filter module. They hand every call to the module's filter object;
// an exception never crosses into the server.
#include "platform/isapi/CHttpFilter.h"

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
