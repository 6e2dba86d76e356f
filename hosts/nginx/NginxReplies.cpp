// A request that the filter ends with its own response, the module's page while no filter runs,
// and the lines the filter added on whatever response nginx sends.
#include "hosts/nginx/NginxRequest.h"

using namespace isapi_host;

namespace nginx_host
{

ngx_http_output_header_filter_pt g_nextHeaderFilter = nullptr;

// HTTP/1.x: the filter's bytes go to the connection as they are, below every output filter (only
// TLS remains), nginx adds nothing, and the connection closes afterwards: a response without a
// length ends there.
ngx_int_t NginxServer::SendRaw(Request& request)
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
// nginx's own response path.
bool NginxServer::BeginParsed(Request& request, const RawResponse& response, Result& result)
{
    ngx_http_request_t* r = request.r;
    // As over HTTP/1: only what the filter wrote.
    if (PendingLines* pending = FindPending(r))
        pending->lines.nelts = 0;
    result = ngx_http_discard_request_body(r);
    if (result != NGX_OK)
        return false;
    r->headers_out.status = response.status;
    r->headers_out.content_length_n = static_cast<off_t>(response.body.size());
    return true;
}

bool NginxServer::SetContentType(Request& request, std::string_view value)
{
    ngx_http_headers_out_t& out = request.r->headers_out;
    out.content_type.data = reinterpret_cast<u_char*>(const_cast<char*>(value.data()));
    out.content_type.len = value.size();
    out.content_type_len = value.size();
    return true;
}

// Location too goes as it was written: nginx would make a relative one absolute. The text lies
// in the request's pool (WriteClient's copy).
bool NginxServer::AddParsedHeader(Request& request, const HeaderLine& h)
{
    auto* header = static_cast<ngx_table_elt_t*>(ngx_list_push(&request.r->headers_out.headers));
    if (header == nullptr)
        return false;
    header->hash = 1;
    header->key.data = reinterpret_cast<u_char*>(const_cast<char*>(h.name.data()));
    header->key.len = h.name.size();
    header->value.data = reinterpret_cast<u_char*>(const_cast<char*>(h.value.data()));
    header->value.len = h.value.size();
    header->lowcase_key = nullptr;
    return true;
}

ngx_int_t NginxServer::SendParsedBody(Request& request, std::string_view body)
{
    ngx_http_request_t* r = request.r;
    const ngx_int_t rc = ngx_http_send_header(r);
    if (rc == NGX_ERROR || rc > NGX_OK || r->header_only)
        return rc;
    auto* b = static_cast<ngx_buf_t*>(ngx_calloc_buf(r->pool));
    if (b == nullptr)
        return NGX_ERROR;
    if (!body.empty())
    {
        b->pos = reinterpret_cast<u_char*>(const_cast<char*>(body.data()));
        b->last = b->pos + body.size();
        b->memory = 1;
    }
    b->last_buf = 1;
    ngx_chain_t out{b, nullptr};
    return ngx_http_output_filter(r, &out);
}

ngx_int_t SendUnavailable(ngx_http_request_t* r)
{
    RequestState state(r, false);
    state.written.Refer(kUnavailableResponse);
    return NginxReplies::Finish(state);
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
