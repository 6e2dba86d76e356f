// What a host does once the filter has answered a notification: the request goes on, or the
// filter's own response ends it (as written over HTTP/1.x, parsed where the protocol carries no
// raw HTTP/1 bytes), or the host answers 500. Written once over the binding of each server
// (hosts/common/FilterCallbacks.h), which adds:
//
//     using Result = ...;                    // what the server's hook returns
//     static constexpr Result kServerError;  // the 500
//     static Result GoOn(Request&);          // the request goes on to the site
//     static bool SpeaksHttp2(Request&);
//     static void Error(Request&, const char* text);
//
// and, found beside its Request (whose `written` holds the filter's bytes):
//
//     Result SendRawReply(Request&);         // the written bytes as they are, then close
//     Result SendParsedReply(Request&, const RawResponse&); // through ForEachCarriedHeader
#pragma once

#include "hosts/common/FilterModule.h"
#include "hosts/common/HostText.h"
#include "platform/isapi/HttpFilter.h"

#include <string>
#include <string_view>

namespace isapi_host
{

// The host's error lines, the same text on every server (after its own prefix).
std::string FailedStatusError(DWORD status);
constexpr char kDroppedBytesWarning[] =
    "the filter wrote a response but let the request go on; its bytes are dropped";
constexpr char kIncompleteResponseError[] =
    "the filter finished the request without a complete HTTP response; answering 500";

// The header lines of a parsed response that another protocol carries: contentType(value) for
// Content-Type, each(line) for the others but those of the HTTP/1 connection. False as soon as a
// call returns false.
template <class ContentType, class Each>
bool ForEachCarriedHeader(const RawResponse& response, ContentType&& contentType, Each&& each)
{
    for (const HeaderLine& header : response.headers)
    {
        if (IsConnectionHeader(header.name))
            continue;
        const bool carried =
            EqualsNoCase(header.name, "Content-Type") ? contentType(header.value) : each(header);
        if (!carried)
            return false;
    }
    return true;
}

template <class Server>
class FilterReplies
{
public:
    using Request = typename Server::Request;
    using Result = typename Server::Result;

    // The request after a notification that returned `status`.
    static Result Answer(Request& request, DWORD status)
    {
        switch (status)
        {
        case SF_STATUS_REQ_NEXT_NOTIFICATION:
        case SF_STATUS_REQ_HANDLED_NOTIFICATION:
            if (request.written.size != 0) [[unlikely]]
                Server::Warn(request, kDroppedBytesWarning);
            return Server::GoOn(request);
        case SF_STATUS_REQ_FINISHED:
        case SF_STATUS_REQ_FINISHED_KEEP_CONN:
            return Finish(request);
        default:
            Server::Error(request, FailedStatusError(status).c_str());
            return Server::kServerError;
        }
    }

    // The written response ends the request.
    static Result Finish(Request& request)
    {
        return Server::SpeaksHttp2(request) ? SendParsed(request) : SendRawReply(request);
    }

    // The host's own page on a site that the gate covers while no filter runs.
    static Result SendUnavailable(Request& request)
    {
        request.written.Refer(kUnavailableResponse);
        return Finish(request);
    }

private:
    [[gnu::noinline]] static Result SendParsed(Request& request)
    {
        RawResponse response;
        if (!ParseRawResponse(request.written.View(), response))
        {
            Server::Error(request, kIncompleteResponseError);
            return Server::kServerError;
        }
        return SendParsedReply(request, response);
    }
};

} // namespace isapi_host
