// Loading a filter module and calling it, as every web server host does: the parts that depend
// on no web server. Each host adds its own messages, logging and request state.
#pragma once

#include "hosts/common/HostText.h"
#include "platform/isapi/HttpFilter.h"

#include <string>

namespace isapi_host
{

// Makes this image's functions (the debug listener the filter binds to) visible to the modules it
// loads, then loads the filter module at `path` without starting it. Null, with the dynamic
// linker's reason in `reason`, when it cannot be loaded.
void* LoadFilterModule(const char* path, std::string& reason);

// What GetFilterVersion told of a started filter.
struct StartedFilter
{
    PFN_HTTPFILTERPROC proc = nullptr;
    DWORD flags = 0;                               // its dwFlags
    char description[SF_MAX_FILTER_DESC_LEN] = ""; // its lpszFilterDesc
};

enum class FilterStart
{
    kStarted,    // GetFilterVersion returned TRUE: `filter` holds what it told
    kNotAFilter, // GetFilterVersion or HttpFilterProc is missing
    kRefused, // GetFilterVersion returned FALSE (or threw): FilterConfigurationProblem may say why
};

// Starts the loaded filter module with GetFilterVersion. The module stays loaded either way.
FilterStart StartFilterModule(void* handle, StartedFilter& filter);

// The reason why an open filter module would refuse to start with its configuration as it is
// now, asked through its optional CheckFilterConfiguration entry point; empty when it would
// start or does not have that entry point.
std::string FilterConfigurationProblem(void* handle);

// Closes a loaded module; true when it stayed loaded (its filter object lives on).
bool CloseFilterModule(void* handle, const char* path);

// What a host answers on a site that the filter gates while no filter runs because its
// configuration check failed at a start: a plain page of the host's own, never anything of the
// site (an exempt path included), as the filter's responses are written (raw HTTP/1.1).
constexpr char kUnavailableResponse[] = "HTTP/1.1 503 Service Unavailable\r\n"
                                        "Content-Type: text/plain; charset=us-ascii\r\n"
                                        "Content-Length: 41\r\n"
                                        "Cache-Control: no-store\r\n"
                                        "Connection: close\r\n"
                                        "\r\n"
                                        "This site is unavailable at the moment.\r\n";

// Whether a filter that asked for `flags` is notified of a request on a secure port or not; a
// filter that names no port is notified on both.
inline bool NotifiesFor(DWORD flags, bool secure)
{
    const DWORD ports = flags & (SF_NOTIFY_SECURE_PORT | SF_NOTIFY_NONSECURE_PORT);
    if (ports == 0)
        return true;
    return (ports & (secure ? SF_NOTIFY_SECURE_PORT : SF_NOTIFY_NONSECURE_PORT)) != 0;
}

// Hands a value written into the filter's buffer over: its size (the zero byte included, or
// the size it needs) and whether it fitted.
inline BOOL Deliver(BoundedWriter& writer, LPDWORD lpdwSize)
{
    const bool ok = writer.Finish();
    *lpdwSize = static_cast<DWORD>(writer.Needed());
    return ok ? TRUE : FALSE;
}

// The host's server operations, one set for all requests.
struct ServerOperations
{
    decltype(HTTP_FILTER_CONTEXT::GetServerVariable) getServerVariable;
    decltype(HTTP_FILTER_CONTEXT::AddResponseHeaders) addResponseHeaders;
    decltype(HTTP_FILTER_CONTEXT::WriteClient) writeClient;
    decltype(HTTP_FILTER_CONTEXT::AllocMem) allocMem;
    decltype(HTTP_FILTER_CONTEXT::ServerSupportFunction) serverSupportFunction;
    decltype(HTTP_FILTER_PREPROC_HEADERS::GetHeader) getHeader;
    decltype(HTTP_FILTER_PREPROC_HEADERS::SetHeader) setHeader;
    decltype(HTTP_FILTER_PREPROC_HEADERS::AddHeader) addHeader;
};

// One SF_NOTIFY_PREPROC_HEADERS notification: the filter's status, SF_STATUS_REQ_ERROR when it
// threw. `serverContext` is what the operations find in the context's ServerContext. Inline:
// every request makes it.
inline DWORD NotifyPreprocHeaders(PFN_HTTPFILTERPROC proc, const ServerOperations& operations,
                                  void* serverContext, bool secure)
{
    HTTP_FILTER_CONTEXT context{};
    context.cbSize = sizeof context;
    context.Revision = HTTP_FILTER_REVISION;
    context.ServerContext = serverContext;
    context.fIsSecurePort = secure ? TRUE : FALSE;
    context.GetServerVariable = operations.getServerVariable;
    context.AddResponseHeaders = operations.addResponseHeaders;
    context.WriteClient = operations.writeClient;
    context.AllocMem = operations.allocMem;
    context.ServerSupportFunction = operations.serverSupportFunction;
    HTTP_FILTER_PREPROC_HEADERS headers{};
    headers.GetHeader = operations.getHeader;
    headers.SetHeader = operations.setHeader;
    headers.AddHeader = operations.addHeader;
    try
    {
        return proc(&context, SF_NOTIFY_PREPROC_HEADERS, &headers);
    }
    catch (...)
    {
        return SF_STATUS_REQ_ERROR;
    }
}

} // namespace isapi_host
