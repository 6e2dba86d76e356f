// nginx module that hosts one filter module speaking the web server filter interface of
// platform/isapi/HttpFilter.h:
//
//     load_module modules/ngx_http_isapi_filter_module.so;
//     http {
//         isapi_filter /path/to/filter.so;
//         isapi_filter_gate on|off;        (http or server; on where none is given)
//         isapi_filter_log_variables on|off; (http or server; off where none is given)
//         ...
//     }
//
// Life of the filter module: every time nginx reads its configuration (start, reload) the master
// process, still root, loads it at the end of the http block, asks its optional
// CheckFilterConfiguration and, when that passes, calls GetFilterVersion once; FALSE fails that
// configuration (nginx does not start, or a reload keeps the running configuration). A reload
// restarts the filter: the master closes the module it holds and loads it afresh, so its filter
// object is new and reads its configuration again. When the check fails (the filter cannot read
// its configuration file), the new configuration is used all the same, so that a broken file
// takes down only what it gates: a running filter goes on with the settings it started with, and
// with none running (a start) the servers that the gate covers answer 503 with a page of the
// module's own while the others serve as usual; an error line says which. Workers inherit the
// loaded module through fork. "nginx -t" only asks the check of a module it loads for that, and
// warns when it fails; "nginx -s ..." loads nothing.
//
// Per request: HttpFilterProc runs with SF_NOTIFY_PREPROC_HEADERS as the first handler of the
// server-rewrite phase. That phase follows the post-read phase, where ngx_http_realip_module sets
// the client address, whatever order the modules were loaded in (handlers of one phase run in the
// reverse order of their registration, so a handler that a dynamic module adds to the post-read
// phase would run before realip's), and it comes before the server's rewrite directives, the
// choice of the location, access control, proxying and every content handler. Internal redirects
// and subrequests enter the phase again; they are not filtered twice.
//
// Decisions: the filter's audit entries go to the error log at level info, with the client's
// address as their only context. With isapi_filter_log_variables on, the fields of every decision
// (SF_REQ_SET_LOG_FIELDS) are the variables $isapi_filter_<name> for the access log.
//
// Debug output: the module defines the two listener functions of DebugListener.h. nginx loads
// modules with RTLD_GLOBAL (and the module also promotes itself to the global scope), so the
// filter's weak references bind to them. The lines go to the error log of the request's server at
// level debug (nginx built with --with-debug, as Debian's is: shown with "error_log ... debug" or
// "debug_http"), else at level info.
extern "C"
{
#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>
}

#include "hosts/common/FilterModule.h"
#include "hosts/common/HostText.h"
#include "platform/base/DebugListener.h"
#include "platform/isapi/HttpFilter.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern "C"
{
    extern __attribute__((visibility("default"))) ngx_module_t ngx_http_isapi_filter_module;
}

using namespace isapi_host;

namespace
{

// --- the loaded filter modules ------------------------------------------------------------------

// One filter module as the master loaded it, shared by the configurations (cycles) that name its
// path. Process-wide: workers inherit the master's records with the module through fork.
struct LoadedFilter
{
    std::string path;
    void* handle = nullptr;
    PFN_HTTPFILTERPROC proc = nullptr; // null: not started (requests are refused)
    DWORD flags = 0;
    // Not started because its configuration check failed: the gated servers answer
    // kUnavailableResponse (with proc null).
    bool unavailable = false;
    unsigned users = 0; // configurations holding it
    LoadedFilter* next = nullptr;
};

LoadedFilter* g_loaded = nullptr;

// isapi_filter_gate of a server: whether its requests go to the filter (merged from http's).
struct ServerConf
{
    ngx_flag_t gate;
    ngx_flag_t logVariables; // isapi_filter_log_variables
};

struct MainConf
{
    ngx_str_t path;          // the filter module, empty when none is configured
    LoadedFilter* filter;    // what requests of this configuration call
    ngx_str_t directiveFile; // where the directive was given, for messages
    ngx_uint_t directiveLine;
};

// --- debug output ---------------------------------------------------------------------------

// Where the filter's debug lines go at the moment. While the master loads or unloads a filter
// module (nginx is still reading its configuration, and the log it is about to open is not open
// yet) they are kept and written into the new configuration's log once it is open.
enum class DebugSink
{
    kLog,     // the current request's log, or the process's
    kCollect, // kept in g_collected
    kOff,     // a configuration check: nothing is wanted
};

DebugSink g_sink = DebugSink::kLog;
std::vector<std::string> g_collected;       // debug lines of a load
std::vector<std::string> g_collectedInfo;   // the host's own lines of a load, at level info
std::vector<std::string> g_collectedErrors; // and those at level error

// The request whose notification runs: nginx's workers run requests on one thread.
ngx_http_request_t* g_request = nullptr;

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

// One line into the log: without the line ends the log adds itself, with control bytes written
// as \xNN so that a line stays one line.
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

// The lines kept while a filter module was loaded, into the log of the configuration that now
// runs; dropped when nginx only tested its configuration.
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
    g_collected.clear();
    g_collectedInfo.clear();
    g_collectedErrors.clear();
}

// --- per-request state -------------------------------------------------------------------------

// The response header lines the filter added for a request (AddResponseHeaders). They are added
// to whatever response nginx sends for it, by the header filter below. Kept as a cleanup entry
// of the request's pool, which internal redirects keep (they clear the modules' contexts); the
// module's context points to it as a shortcut until then.
struct PendingLines
{
    ngx_array_t lines; // of ngx_table_elt_t
    ngx_str_t fields;  // the decision's "name=value ..." (isapi_filter_log_variables on)
};

void PendingMarker(void*) {}

PendingLines* FindPending(ngx_http_request_t* r)
{
    auto* pending =
        static_cast<PendingLines*>(ngx_http_get_module_ctx(r, ngx_http_isapi_filter_module));
    if (pending != nullptr)
        return pending;
    for (ngx_pool_cleanup_t* c = r->pool->cleanup; c != nullptr; c = c->next)
    {
        if (c->handler == PendingMarker)
        {
            pending = static_cast<PendingLines*>(c->data);
            ngx_http_set_ctx(r, pending, ngx_http_isapi_filter_module);
            return pending;
        }
    }
    return nullptr;
}

PendingLines* MakePending(ngx_http_request_t* r)
{
    if (PendingLines* pending = FindPending(r))
        return pending;
    ngx_pool_cleanup_t* c = ngx_pool_cleanup_add(r->pool, sizeof(PendingLines));
    if (c == nullptr)
        return nullptr;
    auto* pending = static_cast<PendingLines*>(c->data);
    if (ngx_array_init(&pending->lines, r->pool, 4, sizeof(ngx_table_elt_t)) != NGX_OK)
        return nullptr;
    pending->fields = ngx_str_t{0, nullptr};
    c->handler = PendingMarker;
    ngx_http_set_ctx(r, pending, ngx_http_isapi_filter_module);
    return pending;
}

// What the server operations of one notification work on.
struct RequestState
{
    RequestState(ngx_http_request_t* request, bool variables) : r(request), logVariables(variables)
    {
    }

    ngx_http_request_t* r;
    bool logVariables;         // the decision's fields become $isapi_filter_<name>
    u_char* written = nullptr; // the bytes of WriteClient
    size_t writtenLength = 0;
    size_t writtenCapacity = 0;
};

RequestState* StateOf(PHTTP_FILTER_CONTEXT pfc)
{
    return pfc != nullptr ? static_cast<RequestState*>(pfc->ServerContext) : nullptr;
}

std::string_view View(const ngx_str_t& s)
{
    return std::string_view(reinterpret_cast<const char*>(s.data), s.len);
}

// --- reading values into the filter's buffer ----------------------------------------------

// GetHeader reads request headers whose names are shorter than this.
constexpr size_t kMaxHeaderName = 256;

BOOL DeliverText(std::string_view value, LPVOID buffer, LPDWORD lpdwSize)
{
    BoundedWriter writer(static_cast<char*>(buffer), *lpdwSize);
    writer.Append(value);
    return Deliver(writer, lpdwSize);
}

// Every value of a request header, joined with ", " (cookies with "; "); FALSE when the client
// sent none.
BOOL DeliverRequestHeader(ngx_http_request_t* r, std::string_view name, LPVOID buffer,
                          LPDWORD lpdwSize)
{
    BoundedWriter writer(static_cast<char*>(buffer), *lpdwSize);
    int found = 0;
    bool cookies = false;
    for (ngx_list_part_t* part = &r->headers_in.headers.part; part != nullptr; part = part->next)
    {
        const auto* header = static_cast<const ngx_table_elt_t*>(part->elts);
        for (ngx_uint_t i = 0; i < part->nelts; ++i)
        {
            if (header[i].key.len != name.size() || !EqualsNoCase(View(header[i].key), name))
                continue;
            if (found++ == 0)
                cookies = EqualsNoCase(name, "Cookie");
            else
                writer.Append(cookies ? "; " : ", ");
            writer.Append(View(header[i].value));
        }
    }
    if (found == 0)
        return FALSE;
    return Deliver(writer, lpdwSize);
}

// The request-line URL as the client sent it: the origin form, or the path and query of the
// absolute form (nginx keeps only those); "http://host?q" has an empty path, read as "/".
BOOL DeliverUrl(ngx_http_request_t* r, LPVOID buffer, LPDWORD lpdwSize)
{
    BoundedWriter writer(static_cast<char*>(buffer), *lpdwSize);
    const std::string_view url = View(r->unparsed_uri);
    if (url.empty() || url.front() == '?')
        writer.Append("/");
    writer.Append(url);
    return Deliver(writer, lpdwSize);
}

BOOL WINAPI GetHeader(PHTTP_FILTER_CONTEXT pfc, LPSTR lpszName, LPVOID lpvBuffer, LPDWORD lpdwSize)
{
    RequestState* state = StateOf(pfc);
    if (state == nullptr || lpszName == nullptr || lpvBuffer == nullptr || lpdwSize == nullptr)
        return FALSE;
    ngx_http_request_t* r = state->r;
    std::string_view name(lpszName);
    if (name == "URL")
        return DeliverUrl(r, lpvBuffer, lpdwSize);
    if (name == "METHOD")
        return DeliverText(View(r->method_name), lpvBuffer, lpdwSize);
    if (name == "VERSION")
        return DeliverText(View(r->http_protocol), lpvBuffer, lpdwSize);
    if (name.size() < 2 || name.back() != ':')
        return FALSE;
    name.remove_suffix(1);
    if (name.size() >= kMaxHeaderName || !IsHeaderName(name))
        return FALSE;
    return DeliverRequestHeader(r, name, lpvBuffer, lpdwSize);
}

// The "URL" server variable: the path that nginx maps to a location and serves, r->uri, which
// nginx has made from the request line before any phase (escapes decoded, "." and ".." segments
// resolved, slashes merged under merge_slashes). A request whose path nginx refuses never reaches
// the filter; a path that does not begin with "/" (none should) is not handed over.
BOOL DeliverServedPath(ngx_http_request_t* r, LPVOID buffer, LPDWORD lpdwSize)
{
    const std::string_view path = View(r->uri);
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos)
        return FALSE;
    return DeliverText(path, buffer, lpdwSize);
}

BOOL WINAPI GetServerVariable(PHTTP_FILTER_CONTEXT pfc, LPSTR lpszVariableName, LPVOID lpvBuffer,
                              LPDWORD lpdwSize)
{
    RequestState* state = StateOf(pfc);
    if (state == nullptr || lpszVariableName == nullptr || lpvBuffer == nullptr ||
        lpdwSize == nullptr)
        return FALSE;
    ngx_http_request_t* r = state->r;
    std::string_view name(lpszVariableName);
    if (name == "REMOTE_ADDR")
        return DeliverText(View(r->connection->addr_text), lpvBuffer, lpdwSize);
    if (name == "HTTPS")
        return DeliverText(pfc->fIsSecurePort ? "on" : "off", lpvBuffer, lpdwSize);
    if (name == "URL")
        return DeliverServedPath(r, lpvBuffer, lpdwSize);
    if (name == "REQUEST_METHOD")
        return DeliverText(View(r->method_name), lpvBuffer, lpdwSize);
    if (name == "SERVER_PROTOCOL")
        return DeliverText(View(r->http_protocol), lpvBuffer, lpdwSize);
    return FALSE;
}

// --- changing the request -------------------------------------------------------------------

// The header name of SetHeader or AddHeader ("Name:"), without its colon; empty when invalid.
std::string_view RequestHeaderName(LPSTR lpszName)
{
    if (lpszName == nullptr)
        return {};
    std::string_view name(lpszName);
    if (!name.empty() && name.back() == ':')
        name.remove_suffix(1);
    return IsHeaderName(name) ? name : std::string_view{};
}

// Removes every request header whose name matches `name` ignoring case, "-" and "_" alike. An
// nginx header list has no removal: when a header matches, the list is made again without it.
// The entries that stay are copied, and the copies left behind in the old list keep what they
// held, so the server's pointers to known headers (Host, User-Agent, ...) stay valid; a pointer
// to a removed entry is cleared.
bool RemoveMatchingHeaders(ngx_http_request_t* r, std::string_view name)
{
    ngx_uint_t total = 0;
    bool any = false;
    for (ngx_list_part_t* part = &r->headers_in.headers.part; part != nullptr; part = part->next)
    {
        const auto* header = static_cast<const ngx_table_elt_t*>(part->elts);
        for (ngx_uint_t i = 0; i < part->nelts; ++i)
            any = any || HeaderNamesMatch(View(header[i].key), name);
        total += part->nelts;
    }
    if (!any)
        return true;
    // The old list's first part is copied with it; the later parts stay where they are.
    const ngx_list_t old = r->headers_in.headers;
    if (ngx_list_init(&r->headers_in.headers, r->pool, total + 1, sizeof(ngx_table_elt_t)) !=
        NGX_OK)
    {
        r->headers_in.headers = old;
        return false;
    }
    for (const ngx_list_part_t* part = &old.part; part != nullptr; part = part->next)
    {
        auto* header = static_cast<ngx_table_elt_t*>(part->elts);
        for (ngx_uint_t i = 0; i < part->nelts; ++i)
        {
            if (HeaderNamesMatch(View(header[i].key), name))
            {
                // A known header's pointer to it (for example when the name is "Authorization").
                for (ngx_http_header_t* known = ngx_http_headers_in; known->name.len != 0; ++known)
                {
                    auto** field = reinterpret_cast<ngx_table_elt_t**>(
                        reinterpret_cast<char*>(&r->headers_in) + known->offset);
                    if (*field == &header[i])
                        *field = nullptr;
                }
                continue;
            }
            // Room for every entry was made at once: this push cannot fail.
            *static_cast<ngx_table_elt_t*>(ngx_list_push(&r->headers_in.headers)) = header[i];
        }
    }
    return true;
}

bool PushRequestHeader(ngx_http_request_t* r, std::string_view name, std::string_view value)
{
    // One block for the name, the value and the lower-cased name, each with its zero byte, as
    // nginx keeps the headers it read.
    auto* block = static_cast<u_char*>(ngx_pnalloc(r->pool, 2 * name.size() + value.size() + 3));
    if (block == nullptr)
        return false;
    auto* header = static_cast<ngx_table_elt_t*>(ngx_list_push(&r->headers_in.headers));
    if (header == nullptr)
        return false;
    u_char* key = block;
    std::memcpy(key, name.data(), name.size());
    key[name.size()] = '\0';
    u_char* text = key + name.size() + 1;
    if (!value.empty())
        std::memcpy(text, value.data(), value.size());
    text[value.size()] = '\0';
    u_char* lower = text + value.size() + 1;
    header->hash = ngx_hash_strlow(lower, key, name.size());
    lower[name.size()] = '\0';
    header->key.data = key;
    header->key.len = name.size();
    header->value.data = text;
    header->value.len = value.size();
    header->lowcase_key = lower;
    return true;
}

BOOL WINAPI SetHeader(PHTTP_FILTER_CONTEXT pfc, LPSTR lpszName, LPSTR lpszValue)
{
    RequestState* state = StateOf(pfc);
    std::string_view name = RequestHeaderName(lpszName);
    if (state == nullptr || name.empty() || lpszValue == nullptr)
        return FALSE;
    ngx_http_request_t* r = state->r;
    // The client's copies go in every case, so that a refused value never leaves a forged one.
    if (!RemoveMatchingHeaders(r, name))
        return FALSE;
    std::string_view value(lpszValue);
    if (HasLineBreak(value))
    {
        ngx_log_error(NGX_LOG_WARN, r->connection->log, 0,
                      "isapi_filter: the filter's value for request header %*s holds a line "
                      "break; not set",
                      name.size(), name.data());
        return FALSE;
    }
    if (!value.empty() && !PushRequestHeader(r, name, value))
        return FALSE;
    return TRUE;
}

BOOL WINAPI AddHeader(PHTTP_FILTER_CONTEXT pfc, LPSTR lpszName, LPSTR lpszValue)
{
    RequestState* state = StateOf(pfc);
    std::string_view name = RequestHeaderName(lpszName);
    if (state == nullptr || name.empty() || lpszValue == nullptr || HasLineBreak(lpszValue))
        return FALSE;
    return PushRequestHeader(state->r, name, lpszValue) ? TRUE : FALSE;
}

// --- changing the response --------------------------------------------------------------------

BOOL WINAPI AddResponseHeaders(PHTTP_FILTER_CONTEXT pfc, LPSTR lpszHeaders, DWORD)
{
    RequestState* state = StateOf(pfc);
    if (state == nullptr || lpszHeaders == nullptr)
        return FALSE;
    ngx_http_request_t* r = state->r;
    // The lines are copied once, whole, and the headers point into the copy.
    const size_t length = std::strlen(lpszHeaders);
    auto* copy = static_cast<char*>(ngx_pnalloc(r->pool, length + 1));
    if (copy == nullptr)
        return FALSE;
    std::memcpy(copy, lpszHeaders, length + 1);
    PendingLines* pending = nullptr;
    bool ok = true;
    if (!ForEachHeaderLine(
            std::string_view(copy, length),
            [&](const HeaderLine& line)
            {
                if (pending == nullptr)
                    pending = MakePending(r);
                auto* h = pending != nullptr
                              ? static_cast<ngx_table_elt_t*>(ngx_array_push(&pending->lines))
                              : nullptr;
                if (h == nullptr)
                {
                    ok = false;
                    return;
                }
                // As nginx's add_header does: no lower-cased name.
                h->hash = 1;
                h->key.data = reinterpret_cast<u_char*>(const_cast<char*>(line.name.data()));
                h->key.len = line.name.size();
                h->value.data = reinterpret_cast<u_char*>(const_cast<char*>(line.value.data()));
                h->value.len = line.value.size();
                h->lowcase_key = nullptr;
            }))
    {
        ngx_log_error(NGX_LOG_WARN, r->connection->log, 0,
                      "isapi_filter: the filter's response header lines are malformed; none "
                      "added");
        return FALSE;
    }
    return ok ? TRUE : FALSE;
}

BOOL WINAPI WriteClient(PHTTP_FILTER_CONTEXT pfc, LPVOID Buffer, LPDWORD lpdwBytes, DWORD)
{
    RequestState* state = StateOf(pfc);
    if (state == nullptr || lpdwBytes == nullptr || (Buffer == nullptr && *lpdwBytes != 0))
        return FALSE;
    const size_t bytes = *lpdwBytes;
    if (bytes == 0)
        return TRUE;
    // Kept until the filter's verdict: the bytes go out only when it finishes the request.
    if (state->writtenLength + bytes > state->writtenCapacity)
    {
        size_t capacity = state->writtenCapacity != 0 ? state->writtenCapacity : 512;
        while (capacity < state->writtenLength + bytes)
            capacity *= 2;
        auto* grown = static_cast<u_char*>(ngx_pnalloc(state->r->pool, capacity));
        if (grown == nullptr)
            return FALSE;
        if (state->writtenLength != 0)
            std::memcpy(grown, state->written, state->writtenLength);
        state->written = grown;
        state->writtenCapacity = capacity;
    }
    std::memcpy(state->written + state->writtenLength, Buffer, bytes);
    state->writtenLength += bytes;
    return TRUE;
}

VOID* WINAPI AllocMem(PHTTP_FILTER_CONTEXT pfc, DWORD cbSize, DWORD)
{
    RequestState* state = StateOf(pfc);
    return state != nullptr ? ngx_palloc(state->r->pool, cbSize) : nullptr;
}

// --- the filter's decisions: log entries (nginx counts nothing) -----------------------------

// The nginx level of an event or log entry type.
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

// The context of a log entry about a request: the client's address only. nginx's own context
// would add the request line, with the query string the filter keeps out of its entries.
u_char* EntryContext(ngx_log_t* log, u_char* buf, size_t len)
{
    const auto* ctx = static_cast<const ngx_http_log_ctx_t*>(log->data);
    if (ctx == nullptr || ctx->connection == nullptr)
        return buf;
    return ngx_snprintf(buf, len, ", client: %V", &ctx->connection->addr_text);
}

// One entry of the filter into the request's log (its connection number included), when the
// log records its level; up to the first line break.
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

// The decision's fields, kept for the variables $isapi_filter_<name> until the request is logged
// (also after an internal redirect).
[[gnu::noinline, gnu::cold]] BOOL KeepLogFields(ngx_http_request_t* r, const char* text)
{
    PendingLines* pending = MakePending(r);
    const size_t length = std::strlen(text);
    auto* copy = static_cast<u_char*>(ngx_pnalloc(r->pool, length));
    if (pending == nullptr || copy == nullptr)
        return FALSE;
    ngx_memcpy(copy, text, length);
    pending->fields = ngx_str_t{length, copy};
    return TRUE;
}

constexpr char kFieldVariablePrefix[] = "isapi_filter_";

// $isapi_filter_<name>: the value of the field <name> of the request's decision; not found when
// the filter reported none (or the directive is off).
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
    std::string_view fields(reinterpret_cast<const char*>(pending->fields.data),
                            pending->fields.len);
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

BOOL WINAPI ServerSupportFunction(PHTTP_FILTER_CONTEXT pfc, enum SF_REQ_TYPE request, PVOID data,
                                  ULONG_PTR ul1, ULONG_PTR)
{
    RequestState* state = StateOf(pfc);
    if (state == nullptr || data == nullptr)
        return FALSE;
    switch (request)
    {
    case SF_REQ_REPORT_DECISION:
    {
        // Not counted here; the entry is wanted, when the filter would write one, if the log
        // records information.
        auto* decision = static_cast<PHTTP_FILTER_DECISION>(data);
        if (ul1 != 0)
            decision->fLogWanted =
                state->r->connection->log->log_level >= NGX_LOG_INFO ? TRUE : FALSE;
        if (state->logVariables) [[unlikely]]
            decision->fLogWanted |= SF_DECISION_WANTS_FIELDS;
        return FALSE;
    }
    case SF_REQ_WRITE_LOG_ENTRY:
        WriteEntry(state->r, ul1, static_cast<const char*>(data));
        return TRUE;
    case SF_REQ_SET_LOG_FIELDS:
        return state->logVariables ? KeepLogFields(state->r, static_cast<const char*>(data))
                                   : FALSE;
    default:
        return FALSE; // none of the server's other requests is offered
    }
}

// --- ending a request with the filter's own response --------------------------------------

// HTTP/1.x: the filter's bytes go to the connection as they are, below every output filter (only
// TLS remains), nginx adds nothing, and the connection closes afterwards: a response without a
// length ends there.
ngx_int_t SendRaw(ngx_http_request_t* r, RequestState& state)
{
    r->keepalive = 0;
    r->header_sent = 1; // the written bytes are the status line, headers and body
    if (state.writtenLength == 0)
        return NGX_OK;
    const std::string_view text(reinterpret_cast<const char*>(state.written), state.writtenLength);
    r->headers_out.status = RawResponseStatus(text); // for the access log
    const size_t headEnd = text.find("\r\n\r\n");
    r->header_size = headEnd != std::string_view::npos ? headEnd + 4 : text.size();
    auto* b = static_cast<ngx_buf_t*>(ngx_calloc_buf(r->pool));
    if (b == nullptr)
        return NGX_ERROR;
    b->pos = state.written;
    b->last = state.written + state.writtenLength;
    b->memory = 1;
    b->flush = 1;
    b->last_buf = 1;
    ngx_chain_t out{b, nullptr};
    if (ngx_http_write_filter(r, &out) == NGX_ERROR)
        return NGX_ERROR;
    return NGX_OK;
}

// HTTP/2 carries no raw HTTP/1 bytes: the filter's response is parsed and its status, headers and
// body go out through nginx's own response path.
ngx_int_t SendParsed(ngx_http_request_t* r, RequestState& state)
{
    RawResponse response;
    if (state.writtenLength == 0 ||
        !ParseRawResponse(
            std::string_view(reinterpret_cast<const char*>(state.written), state.writtenLength),
            response))
    {
        ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                      "isapi_filter: the filter finished the request without a complete HTTP "
                      "response; answering 500");
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
    // As over HTTP/1: only what the filter wrote.
    if (PendingLines* pending = FindPending(r))
        pending->lines.nelts = 0;
    ngx_int_t rc = ngx_http_discard_request_body(r);
    if (rc != NGX_OK)
        return rc;
    r->headers_out.status = response.status;
    r->headers_out.content_length_n = static_cast<off_t>(response.body.size());
    for (const HeaderLine& h : response.headers)
    {
        if (IsConnectionHeader(h.name))
            continue;
        if (EqualsNoCase(h.name, "Content-Type"))
        {
            r->headers_out.content_type.data =
                reinterpret_cast<u_char*>(const_cast<char*>(h.value.data()));
            r->headers_out.content_type.len = h.value.size();
            r->headers_out.content_type_len = h.value.size();
            continue;
        }
        // Location too goes as it was written: nginx would make a relative one absolute. The
        // text lies in the request's pool (WriteClient's copy).
        auto* header = static_cast<ngx_table_elt_t*>(ngx_list_push(&r->headers_out.headers));
        if (header == nullptr)
            return NGX_HTTP_INTERNAL_SERVER_ERROR;
        header->hash = 1;
        header->key.data = reinterpret_cast<u_char*>(const_cast<char*>(h.name.data()));
        header->key.len = h.name.size();
        header->value.data = reinterpret_cast<u_char*>(const_cast<char*>(h.value.data()));
        header->value.len = h.value.size();
        header->lowcase_key = nullptr;
    }
    rc = ngx_http_send_header(r);
    if (rc == NGX_ERROR || rc > NGX_OK || r->header_only)
        return rc;
    auto* b = static_cast<ngx_buf_t*>(ngx_calloc_buf(r->pool));
    if (b == nullptr)
        return NGX_ERROR;
    if (!response.body.empty())
    {
        b->pos = reinterpret_cast<u_char*>(const_cast<char*>(response.body.data()));
        b->last = b->pos + response.body.size();
        b->memory = 1;
    }
    b->last_buf = 1;
    ngx_chain_t out{b, nullptr};
    return ngx_http_output_filter(r, &out);
}

constexpr ServerOperations kOperations = {
    GetServerVariable,     AddResponseHeaders, WriteClient, AllocMem,
    ServerSupportFunction, GetHeader,          SetHeader,   AddHeader};

// Answers a request to a gated server while no filter runs: the module's own 503 page.
ngx_int_t SendUnavailable(ngx_http_request_t* r)
{
    RequestState state(r, false);
    state.written = reinterpret_cast<u_char*>(const_cast<char*>(kUnavailableResponse));
    state.writtenLength = sizeof kUnavailableResponse - 1;
#if (NGX_HTTP_V2)
    if (r->stream != nullptr)
        return SendParsed(r, state);
#endif
    return SendRaw(r, state);
}

ngx_int_t RequestHandler(ngx_http_request_t* r)
{
    // Once per client request: an internal redirect (index, try_files, error_page) or a
    // subrequest belongs to a request the filter has already seen.
    if (r != r->main || r->internal)
        return NGX_DECLINED;
    // A server whose gate is off: nothing of the request is read.
    const auto* server =
        static_cast<ServerConf*>(ngx_http_get_module_srv_conf(r, ngx_http_isapi_filter_module));
    if (!server->gate)
        return NGX_DECLINED;
    auto* conf =
        static_cast<MainConf*>(ngx_http_get_module_main_conf(r, ngx_http_isapi_filter_module));
    if (conf == nullptr || conf->path.len == 0)
        return NGX_DECLINED;
    const LoadedFilter* filter = conf->filter;
    if (filter != nullptr && filter->unavailable)
        return SendUnavailable(r);
    if (filter == nullptr || filter->proc == nullptr)
    {
        // The filter of this configuration could not be started again: nothing passes unchecked.
        ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                      "isapi_filter: the filter module %V is not running; answering 500",
                      &conf->path);
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
    if ((filter->flags & SF_NOTIFY_PREPROC_HEADERS) == 0)
        return NGX_DECLINED;
#if (NGX_HTTP_SSL)
    const bool secure = r->connection->ssl != nullptr;
#else
    const bool secure = false;
#endif
    if (!NotifiesFor(filter->flags, secure))
        return NGX_DECLINED;

    RequestState state(r, server->logVariables != 0);
    g_request = r;
    const DWORD status = NotifyPreprocHeaders(filter->proc, kOperations, &state, secure);
    g_request = nullptr;

    switch (status)
    {
    case SF_STATUS_REQ_NEXT_NOTIFICATION:
    case SF_STATUS_REQ_HANDLED_NOTIFICATION:
        if (state.writtenLength != 0)
            ngx_log_error(NGX_LOG_WARN, r->connection->log, 0,
                          "isapi_filter: the filter wrote a response but let the request go on; "
                          "its bytes are dropped");
        return NGX_DECLINED;
    case SF_STATUS_REQ_FINISHED:
    case SF_STATUS_REQ_FINISHED_KEEP_CONN:
#if (NGX_HTTP_V2)
        if (r->stream != nullptr)
            return SendParsed(r, state);
#endif
        return SendRaw(r, state);
    default:
        ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                      "isapi_filter: the filter failed the request (status 0x%xd)",
                      static_cast<ngx_uint_t>(status));
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
}

// The lines the filter added go out with whatever response nginx sends for the request: a static
// file, a proxied response, an error page, the page of an internal redirect.
ngx_http_output_header_filter_pt g_nextHeaderFilter = nullptr;

ngx_int_t HeaderFilter(ngx_http_request_t* r)
{
    if (r == r->main)
    {
        if (PendingLines* pending = FindPending(r))
        {
            const auto* lines = static_cast<const ngx_table_elt_t*>(pending->lines.elts);
            for (ngx_uint_t i = 0; i < pending->lines.nelts; ++i)
            {
                auto* h = static_cast<ngx_table_elt_t*>(ngx_list_push(&r->headers_out.headers));
                if (h == nullptr)
                    return NGX_ERROR;
                *h = lines[i];
            }
        }
    }
    return g_nextHeaderFilter(r);
}

// --- loading the filter module ---------------------------------------------------------------

// The reason why a loaded filter module would refuse to start with its configuration; empty
// when it would start or cannot tell.
std::string ConfigurationProblem(void* handle)
{
    // The check reads what start-up reads; its debug lines would only repeat start-up's.
    const DebugSink sink = g_sink;
    g_sink = DebugSink::kOff;
    std::string problem = FilterConfigurationProblem(handle);
    g_sink = sink;
    return problem;
}

// Closes the filter module, which destroys its filter object. A module that cannot be unloaded
// keeps its object: the next GetFilterVersion then goes to the same one (a warning says so).
void Unload(ngx_log_t* log, LoadedFilter& filter)
{
    filter.proc = nullptr;
    if (filter.handle == nullptr)
        return;
    const bool stayed = CloseFilterModule(filter.handle, filter.path.c_str());
    filter.handle = nullptr;
    if (stayed)
    {
        if (log != nullptr)
            ngx_log_error(NGX_LOG_WARN, log, 0,
                          "isapi_filter: %s stayed loaded after it was closed; its filter object "
                          "lives on",
                          filter.path.c_str());
    }
}

// Loads the filter module, asks its configuration check and starts it. False, with the reason in
// `error`, when it cannot be loaded or refuses to start. When the check fails the module is
// closed again and the filter is unavailable: its servers answer 503.
bool Load(LoadedFilter& filter, std::string& error)
{
    filter.unavailable = false;
    filter.handle = LoadFilterModule(filter.path.c_str(), error);
    if (filter.handle == nullptr)
    {
        error = "cannot load the filter module " + filter.path + ": " + error;
        return false;
    }
    const std::string problem = ConfigurationProblem(filter.handle);
    if (!problem.empty())
    {
        dlclose(filter.handle);
        filter.handle = nullptr;
        filter.unavailable = true;
        g_collectedErrors.push_back("isapi_filter: the filter module " + filter.path +
                                    " cannot start: " + problem +
                                    "; the servers it gates answer 503 until a reload finds its "
                                    "configuration readable");
        return true;
    }
    StartedFilter started;
    switch (StartFilterModule(filter.handle, started))
    {
    case FilterStart::kNotAFilter:
        error =
            filter.path + " is not a filter module (GetFilterVersion or HttpFilterProc missing)";
        break;
    case FilterStart::kRefused:
    {
        // The filter's own reason, when its configuration check knows one.
        const std::string reason = ConfigurationProblem(filter.handle);
        error = "GetFilterVersion of " + filter.path +
                " returned FALSE: the filter refused to start" +
                (reason.empty() ? "" : ": " + reason);
        break;
    }
    case FilterStart::kStarted:
    {
        filter.proc = started.proc;
        filter.flags = started.flags;
        char line[SF_MAX_FILTER_DESC_LEN + 256];
        std::snprintf(line, sizeof line, "isapi_filter: loaded %s (\"%s\", flags 0x%08x)",
                      filter.path.c_str(), started.description,
                      static_cast<unsigned>(started.flags));
        g_collectedInfo.push_back(line);
        return true;
    }
    }
    dlclose(filter.handle);
    filter.handle = nullptr;
    return false;
}

// The filter for a configuration that names `path`: started afresh. A filter module that runs
// already (the configuration before a reload names it too) is first asked whether it could start
// with its configuration as it is now, and goes on running, shared with the new configuration,
// when it could not.
LoadedFilter* Acquire(ngx_conf_t* cf, const std::string& path, std::string& error)
{
    LoadedFilter* filter = g_loaded;
    while (filter != nullptr && filter->path != path)
        filter = filter->next;
    if (filter != nullptr)
    {
        if (filter->proc != nullptr)
        {
            const std::string problem = ConfigurationProblem(filter->handle);
            if (!problem.empty())
            {
                g_collectedErrors.push_back("isapi_filter: the filter module " + path +
                                            " cannot start again: " + problem +
                                            "; the running filter goes on with the settings it "
                                            "started with");
                ++filter->users;
                return filter;
            }
        }
        Unload(cf->log, *filter);
        if (!Load(*filter, error))
            return nullptr; // the running configuration's filter is gone: it refuses requests
    }
    else
    {
        filter = new LoadedFilter;
        filter->path = path;
        if (!Load(*filter, error))
        {
            delete filter;
            return nullptr;
        }
        filter->next = g_loaded;
        g_loaded = filter;
    }
    ++filter->users;
    return filter;
}

// A configuration that held the filter ends (it was replaced by a reload, it failed, or its
// process exits): the last one closes the module.
void Release(void* data)
{
    auto* filter = static_cast<LoadedFilter*>(data);
    if (filter->users == 0 || --filter->users != 0)
        return;
    Unload(ngx_cycle != nullptr ? ngx_cycle->log : nullptr, *filter);
    for (LoadedFilter** p = &g_loaded; *p != nullptr; p = &(*p)->next)
    {
        if (*p == filter)
        {
            *p = filter->next;
            break;
        }
    }
    delete filter;
}

// --- configuration ---------------------------------------------------------------------------

void* CreateMainConf(ngx_conf_t* cf) { return ngx_pcalloc(cf->pool, sizeof(MainConf)); }

void* CreateServerConf(ngx_conf_t* cf)
{
    auto* conf = static_cast<ServerConf*>(ngx_palloc(cf->pool, sizeof(ServerConf)));
    if (conf != nullptr)
    {
        conf->gate = NGX_CONF_UNSET;
        conf->logVariables = NGX_CONF_UNSET;
    }
    return conf;
}

char* MergeServerConf(ngx_conf_t*, void* parent, void* child)
{
    auto* prev = static_cast<ServerConf*>(parent);
    auto* conf = static_cast<ServerConf*>(child);
    ngx_conf_merge_value(conf->gate, prev->gate, 1);
    ngx_conf_merge_value(conf->logVariables, prev->logVariables, 0);
    return NGX_CONF_OK;
}

// "nginx -t" (and -T) never starts the filter; it asks the filter module's configuration check,
// when it has one, and warns when it fails: a reload then keeps the running filter and a start
// answers 503 on the gated servers, so the test passes and units that test first still start
// nginx. A module that cannot be loaded fails the test.
const char* CheckFilterForTest(ngx_conf_t* cf, const std::string& path)
{
    std::string reason;
    void* handle = LoadFilterModule(path.c_str(), reason);
    if (handle == nullptr)
    {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "isapi_filter: cannot load the filter module %s: %s", path.c_str(),
                           reason.c_str());
        return static_cast<const char*>(NGX_CONF_ERROR);
    }
    const std::string problem = ConfigurationProblem(handle);
    dlclose(handle);
    if (!problem.empty())
        ngx_conf_log_error(NGX_LOG_WARN, cf, 0,
                           "isapi_filter: the filter module %s cannot start: %s; a running "
                           "filter goes on with the settings it has, and at a start the "
                           "servers it gates answer 503",
                           path.c_str(), problem.c_str());
    return NGX_CONF_OK;
}

char* SetFilterPath(ngx_conf_t* cf, ngx_command_t*, void* conf)
{
    auto* main = static_cast<MainConf*>(conf);
    if (main->path.len != 0)
        return const_cast<char*>("is duplicate: this server hosts one filter module");
    auto* args = static_cast<ngx_str_t*>(cf->args->elts);
    ngx_str_t path = args[1];
    if (path.len == 0)
        return const_cast<char*>("has an empty path");
    if (ngx_conf_full_name(cf->cycle, &path, 0) != NGX_OK)
        return static_cast<char*>(NGX_CONF_ERROR);
    main->path = path;
    main->directiveFile = cf->conf_file->file.name;
    main->directiveLine = cf->conf_file->line;
    if (ngx_test_config && ngx_process != NGX_PROCESS_SIGNALLER)
        return const_cast<char*>(CheckFilterForTest(cf, std::string(View(path))));
    return NGX_CONF_OK;
}

ngx_int_t PostConfiguration(ngx_conf_t* cf)
{
    auto* conf = static_cast<MainConf*>(
        ngx_http_conf_get_module_main_conf(cf, ngx_http_isapi_filter_module));
    if (conf->path.len == 0)
        return NGX_OK;

    auto* core = static_cast<ngx_http_core_main_conf_t*>(
        ngx_http_conf_get_module_main_conf(cf, ngx_http_core_module));
    auto* handler = static_cast<ngx_http_handler_pt*>(
        ngx_array_push(&core->phases[NGX_HTTP_SERVER_REWRITE_PHASE].handlers));
    if (handler == nullptr)
        return NGX_ERROR;
    *handler = RequestHandler;
    g_nextHeaderFilter = ngx_http_top_header_filter;
    ngx_http_top_header_filter = HeaderFilter;

    // "nginx -s ..." only reads the configuration to find the master; "nginx -t" has asked the
    // filter module's check at the directive.
    if (ngx_process == NGX_PROCESS_SIGNALLER || ngx_test_config)
        return NGX_OK;

    g_collected.clear();
    g_collectedInfo.clear();
    g_collectedErrors.clear();
    g_sink = DebugSink::kCollect;
    std::string error;
    LoadedFilter* filter = Acquire(cf, std::string(View(conf->path)), error);
    g_sink = DebugSink::kLog;
    if (filter == nullptr)
    {
        g_collected.clear();
        g_collectedInfo.clear();
        g_collectedErrors.clear();
        ngx_log_error(NGX_LOG_EMERG, cf->log, 0,
                      "isapi_filter: %s, so this configuration is not used (%V:%ui)", error.c_str(),
                      &conf->directiveFile, conf->directiveLine);
        return NGX_ERROR;
    }
    ngx_pool_cleanup_t* cleanup = ngx_pool_cleanup_add(cf->pool, 0);
    if (cleanup == nullptr)
    {
        Release(filter);
        return NGX_ERROR;
    }
    cleanup->handler = Release;
    cleanup->data = filter;
    conf->filter = filter;
    return NGX_OK;
}

// Called once the configuration's logs are open: the lines of the filter's start-up go there.
ngx_int_t InitModule(ngx_cycle_t* cycle)
{
    WriteCollected(cycle);
    return NGX_OK;
}

ngx_command_t g_commands[] = {
    {ngx_string("isapi_filter"), NGX_HTTP_MAIN_CONF | NGX_CONF_TAKE1, SetFilterPath,
     NGX_HTTP_MAIN_CONF_OFFSET, 0, nullptr},
    {ngx_string("isapi_filter_gate"), NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_CONF_FLAG,
     ngx_conf_set_flag_slot, NGX_HTTP_SRV_CONF_OFFSET, offsetof(ServerConf, gate), nullptr},
    {ngx_string("isapi_filter_log_variables"),
     NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_CONF_FLAG, ngx_conf_set_flag_slot,
     NGX_HTTP_SRV_CONF_OFFSET, offsetof(ServerConf, logVariables), nullptr},
    ngx_null_command,
};

// The variables $isapi_filter_<name>, whatever the name: a prefix variable.
ngx_int_t PreConfiguration(ngx_conf_t* cf)
{
    ngx_str_t name = ngx_string(kFieldVariablePrefix);
    ngx_http_variable_t* variable =
        ngx_http_add_variable(cf, &name, NGX_HTTP_VAR_PREFIX | NGX_HTTP_VAR_NOCACHEABLE);
    if (variable == nullptr)
        return NGX_ERROR;
    variable->get_handler = GetFieldVariable;
    return NGX_OK;
}

ngx_http_module_t g_moduleContext = {
    PreConfiguration,  // preconfiguration
    PostConfiguration, // postconfiguration
    CreateMainConf,    // create main configuration
    nullptr,           // init main configuration
    CreateServerConf,  // create server configuration
    MergeServerConf,   // merge server configuration
    nullptr,           // create location configuration
    nullptr,           // merge location configuration
};

} // namespace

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

ngx_module_t ngx_http_isapi_filter_module = {
    NGX_MODULE_V1,
    &g_moduleContext, // module context
    g_commands,       // module directives
    NGX_HTTP_MODULE,  // module type
    nullptr,          // init master
    InitModule,       // init module
    nullptr,          // init process
    nullptr,          // init thread
    nullptr,          // exit thread
    nullptr,          // exit process
    nullptr,          // exit master
    NGX_MODULE_V1_PADDING,
};
