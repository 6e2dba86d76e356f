// The filter on each request that came from the client: the handler of the server-rewrite phase,
// and what the filter's callbacks read and change in nginx's request.
#include "hosts/nginx/NginxRequest.h"

#include "hosts/common/FilterCallbacks.h"
#include "hosts/common/FilterReplies.h"
#include "hosts/common/HostText.h"

#include <cstring>

using namespace isapi_host;

namespace nginx_host
{

namespace
{

void PendingMarker(void*) {}

// The entry of one request header: its name, its value and its lower-cased name, each with its
// zero byte, in one block, as nginx keeps the headers it read.
bool PushRequestHeader(ngx_http_request_t* r, std::string_view name, std::string_view value)
{
    auto* block = static_cast<u_char*>(ngx_pnalloc(r->pool, 2 * name.size() + value.size() + 3));
    if (block == nullptr)
        return false;
    auto* header = static_cast<ngx_table_elt_t*>(ngx_list_push(&r->headers_in.headers));
    if (header == nullptr)
        return false;
    u_char* key = block;
    auto* text =
        reinterpret_cast<u_char*>(CopyNameAndValue(reinterpret_cast<char*>(key), name, value));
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

// A known header's pointer to a removed entry (for example when the name is "Authorization") is
// cleared.
void ForgetKnownHeader(ngx_http_request_t* r, const ngx_table_elt_t* removed)
{
    for (ngx_http_header_t* known = ngx_http_headers_in; known->name.len != 0; ++known)
    {
        auto** field = reinterpret_cast<ngx_table_elt_t**>(reinterpret_cast<char*>(&r->headers_in) +
                                                           known->offset);
        if (*field == removed)
            *field = nullptr;
    }
}

} // namespace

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

void SetAddedHeader(ngx_table_elt_t& header, std::string_view name, std::string_view value)
{
    header.hash = 1;
    header.key.data = reinterpret_cast<u_char*>(const_cast<char*>(name.data()));
    header.key.len = name.size();
    header.value.data = reinterpret_cast<u_char*>(const_cast<char*>(value.data()));
    header.value.len = value.size();
    header.lowcase_key = nullptr;
}

namespace
{

// nginx's binding of the filter interface (hosts/common/FilterCallbacks.h, FilterReplies.h).
struct NginxServer : ServerBinding<NginxServer>
{
    using Request = RequestState;

    static BOOL Method(Request& request, ValueBuffer& buffer)
    {
        return buffer.Put(View(request.r->method_name));
    }
    static BOOL Protocol(Request& request, ValueBuffer& buffer)
    {
        return buffer.Put(View(request.r->http_protocol));
    }
    static BOOL ClientAddress(Request& request, ValueBuffer& buffer)
    {
        return buffer.Put(View(request.r->connection->addr_text));
    }

    // The request-line URL as the client sent it: the origin form, or the path and query of the
    // absolute form (nginx keeps only those); "http://host?q" has an empty path, read as "/".
    static BOOL RequestUrl(Request& request, ValueBuffer& buffer)
    {
        const std::string_view url = View(request.r->unparsed_uri);
        if (!url.empty() && url.front() != '?')
            return buffer.Put(url);
        BoundedWriter writer = buffer.Writer();
        writer.Append("/");
        writer.Append(url);
        return buffer.Finish(writer);
    }

    static BOOL RequestHeader(Request& request, std::string_view name, ValueBuffer& buffer)
    {
        JoinedValues values(buffer, name);
        for (ngx_list_part_t* part = &request.r->headers_in.headers.part; part != nullptr;
             part = part->next)
        {
            const auto* header = static_cast<const ngx_table_elt_t*>(part->elts);
            for (ngx_uint_t i = 0; i < part->nelts; ++i)
            {
                if (header[i].key.len == name.size() && EqualsNoCase(View(header[i].key), name))
                    values.Add(View(header[i].value));
            }
        }
        return values.Finish();
    }

    // The path that nginx maps to a location and serves, r->uri, which nginx has made from the
    // request line before any phase (escapes decoded, "." and ".." segments resolved, slashes
    // merged under merge_slashes). A request whose path nginx refuses never reaches the filter; a
    // path that does not begin with "/" (none should) is not handed over.
    static BOOL ServedPath(Request& request, ValueBuffer& buffer)
    {
        const std::string_view path = View(request.r->uri);
        if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos)
            return FALSE;
        return buffer.Put(path);
    }

    // An nginx header list has no removal: when a header matches, the list is made again without
    // it. The entries that stay are copied, and the copies left behind in the old list keep what
    // they held, so the server's pointers to known headers (Host, User-Agent, ...) stay valid; a
    // pointer to a removed entry is cleared.
    static bool RemoveRequestHeaders(Request& request, std::string_view name)
    {
        ngx_http_request_t* r = request.r;
        ngx_uint_t total = 0;
        bool any = false;
        for (ngx_list_part_t* part = &r->headers_in.headers.part; part != nullptr;
             part = part->next)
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
                    ForgetKnownHeader(r, &header[i]);
                    continue;
                }
                // Room for every entry was made at once: this push cannot fail.
                *static_cast<ngx_table_elt_t*>(ngx_list_push(&r->headers_in.headers)) = header[i];
            }
        }
        return true;
    }

    static bool AddRequestHeader(Request& request, std::string_view name, std::string_view value)
    {
        return PushRequestHeader(request.r, name, value);
    }

    // The lines are copied once, whole, and the headers point into the copy.
    static bool KeepResponseLines(Request& request, const char* lines, std::string_view& kept)
    {
        const size_t length = std::strlen(lines);
        auto* copy = static_cast<char*>(ngx_pnalloc(request.r->pool, length + 1));
        if (copy == nullptr)
            return false;
        std::memcpy(copy, lines, length + 1);
        kept = std::string_view(copy, length);
        return true;
    }

    static bool AddResponseHeader(Request& request, const HeaderLine& line)
    {
        PendingLines* pending = MakePending(request.r);
        auto* h = pending != nullptr
                      ? static_cast<ngx_table_elt_t*>(ngx_array_push(&pending->lines))
                      : nullptr;
        if (h == nullptr)
            return false;
        SetAddedHeader(*h, line.name, line.value);
        return true;
    }

    // The decision's fields, kept for the variables $isapi_filter_<name> until the request is
    // logged (also after an internal redirect).
    static BOOL SetLogFields(Request& request, const char* text)
    {
        ngx_http_request_t* r = request.r;
        PendingLines* pending = MakePending(r);
        const size_t length = std::strlen(text);
        auto* copy = static_cast<u_char*>(ngx_pnalloc(r->pool, length));
        if (pending == nullptr || copy == nullptr)
            return FALSE;
        ngx_memcpy(copy, text, length);
        pending->fields = ngx_str_t{length, copy};
        return TRUE;
    }

    static void Warn(Request& request, const char* text)
    {
        ngx_log_error(NGX_LOG_WARN, request.r->connection->log, 0, "isapi_filter: %s", text);
    }

    static void Error(Request& request, const char* text)
    {
        ngx_log_error(NGX_LOG_ERR, request.r->connection->log, 0, "isapi_filter: %s", text);
    }
    static void* Allocate(Request& request, size_t size)
    {
        return ngx_palloc(request.r->pool, size);
    }

    // The decision: not counted (nginx counts nothing); the entry is wanted, when the filter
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

    // The reply (NginxReplies.cpp).
    using Result = ngx_int_t;
    static constexpr Result kServerError = NGX_HTTP_INTERNAL_SERVER_ERROR;
    static Result GoOn(Request&) { return NGX_DECLINED; }
    static bool SpeaksHttp2(Request& request)
    {
#if (NGX_HTTP_V2)
        return request.r->stream != nullptr;
#else
        return false;
#endif
    }
};

using NginxReplies = FilterReplies<NginxServer>;

} // namespace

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
    const HostedFilter* filter = conf->filter != nullptr ? &conf->filter->hosted : nullptr;
    if (filter != nullptr && filter->unavailable)
    {
        RequestState state(r, false);
        return NginxReplies::SendUnavailable(state);
    }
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
    const DWORD status =
        FilterCallbacks<NginxServer>::NotifyPreprocHeaders(filter->proc, state, secure);
    g_request = nullptr;
    return NginxReplies::Answer(state, status);
}

} // namespace nginx_host
