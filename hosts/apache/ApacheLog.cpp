// The filter's log entries, debug lines and events in Apache's error log, with the request's
// context where a request runs; its decision's fields as request notes for the access log.
#include "hosts/apache/ApacheHost.h"
#include "platform/base/DebugListener.h"

#include <cstring>

// clang-format off
#include "apr_strings.h"
#include "http_log.h"
// clang-format on

namespace apache_host
{

int LevelOf(ULONG_PTR type)
{
    switch (type)
    {
    case EVENTLOG_ERROR_TYPE:
        return APLOG_ERR;
    case EVENTLOG_WARNING_TYPE:
        return APLOG_WARNING;
    default:
        return APLOG_INFO;
    }
}

int FirstLineLength(const char* text) { return static_cast<int>(std::strcspn(text, "\r\n")); }

// Through the request's own logging: its client, its level, and its log id where the format asks
// for one (%L). Apache escapes what it must. Its default format ends a request's line with
// ", referer: " and the client's Referer header, which could carry text that reads like the
// filter's fields: the line is written for a copy of the request without that header.
void LogForRequest(request_rec* r, int level, const char* text, int length)
{
    if (apr_table_get(r->headers_in, "Referer") == nullptr) [[likely]]
    {
        ap_log_rerror(APLOG_MARK, level, 0, r, "%.*s", length, text);
        return;
    }
    request_rec quiet = *r;
    quiet.headers_in = apr_table_copy(r->pool, r->headers_in);
    apr_table_unset(quiet.headers_in, "Referer");
    ap_log_rerror(APLOG_MARK, level, 0, &quiet, "%.*s", length, text);
    // A log id made for the line belongs to the request (the access log's %L).
    if (r->log_id == nullptr)
        r->log_id = quiet.log_id;
}

BOOL WriteLogEntry(request_rec* r, const char* text, ULONG_PTR type)
{
    LogForRequest(r, LevelOf(type), text, FirstLineLength(text));
    return TRUE;
}

BOOL SetLogNotes(request_rec* r, const char* text)
{
    char* fields = apr_pstrdup(r->pool, text);
    char* state = nullptr;
    for (char* field = apr_strtok(fields, " ", &state); field != nullptr;
         field = apr_strtok(nullptr, " ", &state))
    {
        char* equals = std::strchr(field, '=');
        if (equals == nullptr || equals == field)
            continue;
        *equals = '\0';
        apr_table_setn(r->notes, apr_pstrcat(r->pool, "isapi-filter-", field, nullptr), equals + 1);
    }
    return TRUE;
}

} // namespace apache_host

using namespace apache_host;

// --- what the filter module's debug output binds to --------------------------------------------

extern "C" int DebugListenerIsActive(void) { return g_debugActive.load(std::memory_order_relaxed); }

extern "C" void DebugListenerWrite(const char* text)
{
    if (text == nullptr || g_debugActive.load(std::memory_order_relaxed) == 0)
        return;
    size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r'))
        --length; // the error log ends each entry itself
    if (request_rec* r = t_request)
        LogForRequest(r, APLOG_DEBUG, text, static_cast<int>(length));
    else
        ap_log_error(APLOG_MARK, APLOG_DEBUG, 0, g_mainServer, "%.*s", static_cast<int>(length),
                     text);
}

// --- what the filter module's events bind to (platform/base/EventLog.h) -----------------------

extern "C" void EventListenerReport(int type, const char* text)
{
    if (text == nullptr)
        return;
    if (request_rec* r = t_request)
        LogForRequest(r, LevelOf(type), text, FirstLineLength(text));
    else
        ap_log_error(APLOG_MARK, LevelOf(type), 0, g_mainServer, "%.*s", FirstLineLength(text),
                     text);
}
