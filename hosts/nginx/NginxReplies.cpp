// A request that the filter ends with its own response, the module's page while no filter runs,
// and the lines the filter added on whatever response nginx sends.
#include "hosts/nginx/NginxRequest.h"

#include "hosts/common/FilterReplies.h"

using namespace isapi_host;

namespace nginx_host
{

ngx_http_output_header_filter_pt g_nextHeaderFilter = nullptr;

// HTTP/1.x: the filter's bytes go to the connection as they are, below every output filter (only
// TLS remains), nginx adds nothing, and the connection closes afterwards: a response without a
// length ends there.
ngx_int_t SendRawReply(RequestState& request)
{
    ngx_http_request_t* r = request.r;
    r->keepalive = 0;
    r->header_sent = 1; // the written bytes are the status line, headers and body
    const std::string_view text = request.written.View();
    if (text.empty())
        return NGX_OK;
    r->headers_out.status = RawResponseStatus(text); // for the access log
    const size_t headEnd = text.find("\r\n\r\n");
    r->header_size = headEnd != std::string_view::npos ? headEnd + 4 : text.size();
    auto* b = static_cast<ngx_buf_t*>(ngx_calloc_buf(r->pool));
    if (b == nullptr)
        return NGX_ERROR;
    b->pos = reinterpret_cast<u_char*>(const_cast<char*>(text.data()));
    b->last = b->pos + text.size();
    b->memory = 1;
    b->flush = 1;
    b->last_buf = 1;
    ngx_chain_t out{b, nullptr};
    if (ngx_http_write_filter(r, &out) == NGX_ERROR)
        return NGX_ERROR;
    return NGX_OK;
}

// HTTP/2 carries no raw HTTP/1 bytes: the filter's status, headers and body go out through
// nginx's own response path. Location too goes as it was written: nginx would make a relative one
// absolute. The texts lie in the request's pool (WriteClient's copy).
ngx_int_t SendParsedReply(RequestState& request, const RawResponse& response)
{
    ngx_http_request_t* r = request.r;
    // As over HTTP/1: only what the filter wrote.
    if (PendingLines* pending = FindPending(r))
        pending->lines.nelts = 0;
    ngx_int_t rc = ngx_http_discard_request_body(r);
    if (rc != NGX_OK)
        return rc;
    ngx_http_headers_out_t& out = r->headers_out;
    out.status = response.status;
    out.content_length_n = static_cast<off_t>(response.body.size());
    const bool carried = ForEachCarriedHeader(
        response,
        [&out](std::string_view type)
        {
            out.content_type.data = reinterpret_cast<u_char*>(const_cast<char*>(type.data()));
            out.content_type.len = type.size();
            out.content_type_len = type.size();
            return true;
        },
        [&out](const HeaderLine& line)
        {
            auto* header = static_cast<ngx_table_elt_t*>(ngx_list_push(&out.headers));
            if (header != nullptr)
                SetAddedHeader(*header, line.name, line.value);
            return header != nullptr;
        });
    if (!carried)
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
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
    ngx_chain_t chain{b, nullptr};
    return ngx_http_output_filter(r, &chain);
}

// A static file, a proxied response, an error page, the page of an internal redirect: the lines
// go out with each.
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

} // namespace nginx_host
