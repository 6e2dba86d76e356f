// A request that the filter ends with its own response, the host's page while no filter runs,
// and the request that an h2c upgrade serves again.
#include "hosts/apache/ApacheRequest.h"

#include "hosts/common/FilterReplies.h"

#include <cstring>

// clang-format off
#include "apr_buckets.h"
#include "apr_strings.h"
#include "http_protocol.h"
#include "util_filter.h"
// clang-format on

using namespace isapi_host;

namespace apache_host
{

namespace
{

// An HTTP/1.1 request that asked to be upgraded to h2c and that the filter let go on. When
// mod_http2 switches the connection, it serves that same request again as stream 1 of the new
// HTTP/2 session; the filter has seen it already, so stream 1 only takes over the response
// header lines the filter added. Kept in the connection's configuration vector.
struct PendingUpgrade
{
    apr_table_t* responseHeaders;
};

} // namespace

// HTTP/1.x: the filter's bytes go to the connection's filters below every request filter (only
// TLS and the network remain), the server adds nothing, and the connection closes afterwards.
int SendRawReply(RequestState& request)
{
    request_rec* r = request.r;
    conn_rec* c = r->connection;
    c->keepalive = AP_CONN_CLOSE;
    r->assbackwards = 1; // the request's own output then carries neither status line nor headers
    const std::string_view written = request.written.View();
    if (written.empty())
        return DONE;
    if (const int status = RawResponseStatus(written); status != 0)
        r->status = status; // for the access log
    r->bytes_sent = static_cast<apr_off_t>(written.size());
    apr_bucket_brigade* bb = apr_brigade_create(r->pool, c->bucket_alloc);
    APR_BRIGADE_INSERT_TAIL(
        bb, apr_bucket_pool_create(written.data(), written.size(), r->pool, c->bucket_alloc));
    APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_flush_create(c->bucket_alloc));
    ap_pass_brigade(c->output_filters, bb);
    apr_brigade_cleanup(bb);
    return DONE;
}

// HTTP/2 carries no raw HTTP/1 bytes: the filter's status, headers and body go out through
// Apache's own response path.
int SendParsedReply(RequestState& request, const RawResponse& response)
{
    request_rec* r = request.r;
    apr_table_clear(r->err_headers_out); // as over HTTP/1: only what the filter wrote
    r->status = response.status;
    r->status_line = nullptr;
    ForEachCarriedHeader(
        response,
        [r](std::string_view type)
        {
            ap_set_content_type(r, apr_pstrmemdup(r->pool, type.data(), type.size()));
            return true;
        },
        [r](const HeaderLine& header)
        {
            apr_table_addn(r->headers_out,
                           apr_pstrmemdup(r->pool, header.name.data(), header.name.size()),
                           apr_pstrmemdup(r->pool, header.value.data(), header.value.size()));
            return true;
        });
    conn_rec* c = r->connection;
    apr_bucket_brigade* bb = apr_brigade_create(r->pool, c->bucket_alloc);
    if (!response.body.empty())
        APR_BRIGADE_INSERT_TAIL(bb,
                                apr_bucket_heap_create(response.body.data(), response.body.size(),
                                                       nullptr, c->bucket_alloc));
    APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_eos_create(c->bucket_alloc));
    ap_pass_brigade(r->output_filters, bb);
    apr_brigade_cleanup(bb);
    return DONE;
}

bool ContinuesUpgradedRequest(request_rec* r)
{
    conn_rec* master = r->connection->master;
    if (master == nullptr || g_h2VarLookup == nullptr)
        return false;
    auto* pending = static_cast<PendingUpgrade*>(
        ap_get_module_config(master->conn_config, &isapi_filter_module));
    if (pending == nullptr)
        return false;
    const char* stream =
        g_h2VarLookup(r->pool, r->server, r->connection, r, const_cast<char*>("H2_STREAM_ID"));
    if (stream == nullptr || std::strcmp(stream, "1") != 0)
        return false;
    ap_set_module_config(master->conn_config, &isapi_filter_module, nullptr);
    r->err_headers_out = apr_table_overlay(r->pool, r->err_headers_out, pending->responseHeaders);
    return true;
}

void NoteUpgradeCandidate(request_rec* r)
{
    conn_rec* c = r->connection;
    const char* upgrade = apr_table_get(r->headers_in, "Upgrade");
    if (upgrade == nullptr || !ap_find_token(r->pool, upgrade, "h2c"))
    {
        if (ap_get_module_config(c->conn_config, &isapi_filter_module) != nullptr)
            ap_set_module_config(c->conn_config, &isapi_filter_module, nullptr);
        return;
    }
    auto* pending = static_cast<PendingUpgrade*>(apr_palloc(c->pool, sizeof(PendingUpgrade)));
    // Names and values too are copied into the connection's pool: the request's pool may end
    // before the stream is served.
    pending->responseHeaders = apr_table_make(c->pool, 4);
    apr_table_do(
        [](void* table, const char* name, const char* value)
        {
            apr_table_add(static_cast<apr_table_t*>(table), name, value);
            return 1;
        },
        pending->responseHeaders, r->err_headers_out, nullptr);
    ap_set_module_config(c->conn_config, &isapi_filter_module, pending);
}

} // namespace apache_host
