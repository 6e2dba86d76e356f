// nginx's binding of the filter interface (hosts/common/FilterCallbacks.h): what the callbacks
// read and change in an ngx_http_request_t, and how the filter's reply goes out.
#pragma once

#include "hosts/common/FilterCallbacks.h"
#include "hosts/nginx/NginxHost.h"

#include <cstddef>
#include <string_view>

namespace nginx_host
{

// The response header lines the filter added for a request (AddResponseHeaders). They are added
// to whatever response nginx sends for it, by the header filter. Kept as a cleanup entry of the
// request's pool, which internal redirects keep (they clear the modules' contexts); the module's
// context points to it as a shortcut until then.
struct PendingLines
{
    ngx_array_t lines; // of ngx_table_elt_t
    ngx_str_t fields;  // the decision's "name=value ..." (isapi_filter_log_variables on)
};

PendingLines* FindPending(ngx_http_request_t* r);
PendingLines* MakePending(ngx_http_request_t* r);

// What the callbacks of one notification work on.
struct RequestState
{
    RequestState(ngx_http_request_t* request, bool variables) : r(request), logVariables(variables)
    {
    }

    ngx_http_request_t* r;
    bool logVariables; // the decision's fields become $isapi_filter_<name>
    isapi_host::WrittenBytes written;
};

struct NginxServer : isapi_host::ServerBinding<NginxServer>
{
    using Request = RequestState;
    using ValueBuffer = isapi_host::ValueBuffer;
    using HeaderLine = isapi_host::HeaderLine;

    // Reading the request (NginxRequest.cpp).
    static BOOL RequestUrl(Request& request, ValueBuffer& buffer);
    static BOOL RequestHeader(Request& request, std::string_view name, ValueBuffer& buffer);
    static BOOL Method(Request& request, ValueBuffer& buffer)
    {
        return buffer.Put(View(request.r->method_name));
    }
    static BOOL Protocol(Request& request, ValueBuffer& buffer)
    {
        return buffer.Put(View(request.r->http_protocol));
    }
    static BOOL ServedPath(Request& request, ValueBuffer& buffer);
    static BOOL ClientAddress(Request& request, ValueBuffer& buffer)
    {
        return buffer.Put(View(request.r->connection->addr_text));
    }

    // Changing it.
    static bool RemoveRequestHeaders(Request& request, std::string_view name);
    static bool AddRequestHeader(Request& request, std::string_view name, std::string_view value);
    static bool KeepResponseLines(Request& request, const char* lines, std::string_view& kept);
    static bool AddResponseHeader(Request& request, const HeaderLine& line);
    static void* Allocate(Request& request, size_t size)
    {
        return ngx_palloc(request.r->pool, size);
    }

    // Its decision: not counted (nginx counts nothing); the entry is wanted, when the filter
    // would write one, if the log records information.
    static bool WantsLogEntry(Request& request)
    {
        return request.r->connection->log->log_level >= NGX_LOG_INFO;
    }
    static bool WantsLogFields(Request& request) { return request.logVariables; }
    static BOOL CountDecision(Request&, const HTTP_FILTER_DECISION&) { return FALSE; }
    static BOOL WriteLogEntry(Request& request, const char* text, ULONG_PTR type)
    {
        WriteEntry(request.r, type, text);
        return TRUE;
    }
    static BOOL SetLogFields(Request& request, const char* text);
    static void Warn(Request& request, const char* text);
    static void Error(Request& request, const char* text);

    // The reply (NginxReplies.cpp).
    using Result = ngx_int_t;
    static constexpr Result kServerError = NGX_HTTP_INTERNAL_SERVER_ERROR;
    static Result GoOn(Request&) { return NGX_DECLINED; }
    static std::string_view Written(Request& request) { return request.written.View(); }
    static bool SpeaksHttp2(Request& request)
    {
#if (NGX_HTTP_V2)
        return request.r->stream != nullptr;
#else
        return false;
#endif
    }
    static Result SendRaw(Request& request);
    static bool BeginParsed(Request& request, const isapi_host::RawResponse& response,
                            Result& result);
    static bool SetContentType(Request& request, std::string_view value);
    static bool AddParsedHeader(Request& request, const HeaderLine& header);
    static Result SendParsedBody(Request& request, std::string_view body);
};

using NginxReplies = isapi_host::FilterReplies<NginxServer>;

// Answers a request to a gated server while no filter runs: the module's own 503 page.
ngx_int_t SendUnavailable(ngx_http_request_t* r);

} // namespace nginx_host
