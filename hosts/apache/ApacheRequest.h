// What the filter's callbacks work on in Apache's request (ApacheRequest.cpp binds them), and how
// the filter's reply goes out (ApacheReplies.cpp).
#pragma once

#include "hosts/apache/ApacheHost.h"
#include "hosts/common/FilterValues.h"
#include "hosts/common/HostText.h"

#include <cstddef>
#include <string_view>

// clang-format off
#include "http_request.h"
#include "mod_http2.h"
// clang-format on

namespace apache_host
{

// Apache's reading of the path fits here when it differs from the path as sent (a longer one is
// made in the request's pool).
constexpr size_t kServedPathBuffer = 4096;

// What the callbacks of one notification work on.
struct RequestState
{
    RequestState(request_rec* request, bool notes) : r(request), logNotes(notes) {}

    request_rec* r;
    bool logNotes; // ISAPIFilterLogNotes: the decision's fields become request notes
    isapi_host::WrittenBytes written;

    // Apache's reading of the path ("URL" server variable), made when first asked for.
    enum class Served : unsigned char
    {
        kNotRead,
        kRead,    // servedPath, servedLength
        kRefused, // Apache refuses the path itself
    };
    Served served = Served::kNotRead;
    const char* servedPath = nullptr;
    size_t servedLength = 0;
    char servedBuffer[kServedPathBuffer]; // left unset until a reading needs it
};

// mod_http2's variable lookup, when that module is loaded (for the stream number).
extern APR_OPTIONAL_FN_TYPE(http2_var_lookup) * g_h2VarLookup;

// Called for an HTTP/1.x request that goes on: remembers it when it may be upgraded to h2c.
void NoteUpgradeCandidate(request_rec* r);
// Stream 1 of an HTTP/2 session that mod_http2 began by upgrading a request the filter has
// already seen: takes over that request's added response header lines and returns true.
bool ContinuesUpgradedRequest(request_rec* r);

// The filter's response, as it wrote it (HTTP/1.x) or parsed (HTTP/2); Apache's result.
int SendRawReply(RequestState& state);
int SendParsedReply(RequestState& state, const isapi_host::RawResponse& response);

} // namespace apache_host
