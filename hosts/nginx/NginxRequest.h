// What the filter's callbacks work on in nginx's request (NginxRequest.cpp binds them), and how
// the filter's reply goes out (NginxReplies.cpp).
#pragma once

#include "hosts/common/FilterValues.h"
#include "hosts/common/HostText.h"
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

// The filter's response, as it wrote it (HTTP/1.x) or parsed (HTTP/2); nginx's result.
ngx_int_t SendRawReply(RequestState& state);
ngx_int_t SendParsedReply(RequestState& state, const isapi_host::RawResponse& response);

// An added header of the filter's, as nginx's add_header makes one: no lower-cased name.
void SetAddedHeader(ngx_table_elt_t& header, std::string_view name, std::string_view value);

} // namespace nginx_host
