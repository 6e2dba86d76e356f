// The filter's log entries, debug lines and events in nginx's error log, and its decision's fields
// as the access log's variables $isapi_filter_<name>. The debug lines go to the error log of the
// request's server at level debug (nginx built with --with-debug, as Debian's is: shown with
// "error_log ... debug" or "debug_http"), else at level info.
#include "hosts/nginx/NginxHost.h"
#include "hosts/nginx/NginxRequest.h"
#include "platform/base/DebugListener.h"

#include <algorithm>
#include <cstring>

namespace nginx_host
{

DebugSink g_sink = DebugSink::kLog;
std::vector<std::string> g_collectedInfo;
std::vector<std::string> g_collectedErrors;
ngx_http_request_t* g_request = nullptr;

namespace
{

std::vector<std::string> g_collected; // debug lines of a load

#if (NGX_DEBUG)
constexpr ngx_uint_t kDebugLevel = NGX_LOG_DEBUG;
bool Wants(const ngx_log_t* log) { return (log->log_level & NGX_LOG_DEBUG_HTTP) != 0; }
#else
constexpr ngx_uint_t kDebugLevel = NGX_LOG_INFO;
bool Wants(const ngx_log_t* log) { return log->log_level >= NGX_LOG_INFO; }
#endif

ngx_log_t* CurrentLog()
{
    if (g_request != nullptr)
        return g_request->connection->log;
    return ngx_cycle != nullptr ? ngx_cycle->log : nullptr;
}

// The context of a log entry about a request: the client's address only. nginx's own context
// would add the request line, with the query string the filter keeps out of its entries.
u_char* EntryContext(ngx_log_t* log, u_char* buf, size_t len)
{
    const auto* ctx = static_cast<const ngx_http_log_ctx_t*>(log->data);
    if (ctx == nullptr || ctx->connection == nullptr)
        return buf;
    return ngx_snprintf(buf, len, ", client: %V", &ctx->connection->addr_text);
}

} // namespace

void WriteLine(ngx_log_t* log, ngx_uint_t level, std::string_view text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    char escaped[4 * 1024 + 1];
    size_t length = 0;
    for (char ch : text)
    {
        const unsigned char byte = static_cast<unsigned char>(ch);
        if (length + 4 >= sizeof escaped)
            break;
        if (byte < 0x20 || byte == 0x7F)
        {
            static const char kHex[] = "0123456789abcdef";
            escaped[length++] = '\\';
            escaped[length++] = 'x';
            escaped[length++] = kHex[byte >> 4];
            escaped[length++] = kHex[byte & 0xF];
        }
        else
        {
            escaped[length++] = ch;
        }
    }
    ngx_log_error_core(level, log, 0, "%*s", length, escaped);
}

void ForgetCollected()
{
    g_collected.clear();
    g_collectedInfo.clear();
    g_collectedErrors.clear();
}

void WriteCollected(ngx_cycle_t* cycle)
{
    if (!ngx_test_config)
    {
        for (const std::string& line : g_collectedErrors)
            WriteLine(cycle->log, NGX_LOG_ERR, line);
        for (const std::string& line : g_collectedInfo)
            if (cycle->log->log_level >= NGX_LOG_INFO)
                WriteLine(cycle->log, NGX_LOG_INFO, line);
        if (Wants(cycle->log))
            for (const std::string& line : g_collected)
                WriteLine(cycle->log, kDebugLevel, line);
    }
    ForgetCollected();
}

ngx_uint_t LevelOf(ULONG_PTR type)
{
    switch (type)
    {
    case EVENTLOG_ERROR_TYPE:
        return NGX_LOG_ERR;
    case EVENTLOG_WARNING_TYPE:
        return NGX_LOG_WARN;
    default:
        return NGX_LOG_INFO;
    }
}

void WriteEntry(ngx_http_request_t* r, ULONG_PTR type, const char* text)
{
    const ngx_uint_t level = LevelOf(type);
    ngx_log_t log = *r->connection->log;
    if (log.log_level < level)
        return;
    log.handler = EntryContext;
    log.action = nullptr;
    WriteLine(&log, level, std::string_view(text, std::strcspn(text, "\r\n")));
}

// The decision's fields are kept with the request's added lines (SetLogFields), also after an
// internal redirect; a variable is not found when the filter reported none (or the directive is
// off).
ngx_int_t GetFieldVariable(ngx_http_request_t* r, ngx_http_variable_value_t* v, uintptr_t data)
{
    const auto* variable = reinterpret_cast<const ngx_str_t*>(data);
    const std::string_view name(reinterpret_cast<const char*>(variable->data) +
                                    sizeof(kFieldVariablePrefix) - 1,
                                variable->len - (sizeof(kFieldVariablePrefix) - 1));
    v->not_found = 1;
    const PendingLines* pending = FindPending(r->main);
    if (pending == nullptr || pending->fields.len == 0)
        return NGX_OK;
    std::string_view fields = View(pending->fields);
    while (!fields.empty())
    {
        const size_t end = std::min(fields.find(' '), fields.size());
        const std::string_view field = fields.substr(0, end);
        fields.remove_prefix(std::min(end + 1, fields.size()));
        const size_t equals = field.find('=');
        if (equals == std::string_view::npos || field.substr(0, equals) != name)
            continue;
        v->data = reinterpret_cast<u_char*>(const_cast<char*>(field.data() + equals + 1));
        v->len = field.size() - equals - 1;
        v->valid = 1;
        v->no_cacheable = 1;
        v->not_found = 0;
        return NGX_OK;
    }
    return NGX_OK;
}

} // namespace nginx_host

using namespace nginx_host;

// --- what the filter module's debug output binds to --------------------------------------------

extern "C" int DebugListenerIsActive(void)
{
    switch (g_sink)
    {
    case DebugSink::kCollect:
        return 1;
    case DebugSink::kOff:
        return 0;
    case DebugSink::kLog:
        break;
    }
    const ngx_log_t* log = CurrentLog();
    return log != nullptr && Wants(log) ? 1 : 0;
}

extern "C" void DebugListenerWrite(const char* text)
{
    if (text == nullptr)
        return;
    switch (g_sink)
    {
    case DebugSink::kCollect:
        g_collected.emplace_back(text);
        return;
    case DebugSink::kOff:
        return;
    case DebugSink::kLog:
        break;
    }
    ngx_log_t* log = CurrentLog();
    if (log != nullptr && Wants(log))
        WriteLine(log, kDebugLevel, text);
}

// --- what the filter module's events bind to (platform/base/EventLog.h) -----------------------

// At its level into the current request's log, or the process's; while a filter module is
// loaded, into the log that runs then (the new one is not open yet), at once: an error may stop
// the start.
extern "C" void EventListenerReport(int type, const char* text)
{
    if (text == nullptr || g_sink == DebugSink::kOff)
        return;
    if (g_request != nullptr && g_sink == DebugSink::kLog)
    {
        WriteEntry(g_request, static_cast<ULONG_PTR>(type), text);
        return;
    }
    ngx_log_t* log = ngx_cycle != nullptr ? ngx_cycle->log : nullptr;
    const ngx_uint_t level = LevelOf(static_cast<ULONG_PTR>(type));
    if (log != nullptr && log->log_level >= level)
        WriteLine(log, level, std::string_view(text, std::strcspn(text, "\r\n")));
}
