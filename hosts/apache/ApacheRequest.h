// Apache's binding of the filter interface (hosts/common/FilterCallbacks.h): what the callbacks
// read and change in a request_rec, and how the filter's reply goes out.
#pragma once

#include "hosts/apache/ApacheCounters.h"
#include "hosts/apache/ApacheHost.h"
#include "hosts/common/FilterCallbacks.h"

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

struct ApacheServer : isapi_host::ServerBinding<ApacheServer>
{
    using Request = RequestState;
    using ValueBuffer = isapi_host::ValueBuffer;
    using HeaderLine = isapi_host::HeaderLine;

    // Reading the request (ApacheRequest.cpp).
    static BOOL RequestUrl(Request& request, ValueBuffer& buffer);
    static BOOL RequestHeader(Request& request, std::string_view name, ValueBuffer& buffer);
    static BOOL Method(Request& request, ValueBuffer& buffer);
    static BOOL Protocol(Request& request, ValueBuffer& buffer);
    static BOOL ServedPath(Request& request, ValueBuffer& buffer);
    static BOOL ClientAddress(Request& request, ValueBuffer& buffer);

    // Changing it.
    static bool RemoveRequestHeaders(Request& request, std::string_view name);
    static bool AddRequestHeader(Request& request, std::string_view name, std::string_view value);
    static bool KeepResponseLines(Request&, const char* lines, std::string_view& kept)
    {
        kept = lines; // copied line by line into the pool
        return true;
    }
    static bool AddResponseHeader(Request& request, const HeaderLine& line);
    static void* Allocate(Request& request, size_t size) { return apr_palloc(request.r->pool, size); }

    // Its decision.
    static bool WantsLogEntry(Request& request) { return APLOG_R_IS_LEVEL(request.r, APLOG_INFO); }
    static bool WantsLogFields(Request& request) { return request.logNotes; }
    static BOOL CountDecision(Request&, const HTTP_FILTER_DECISION& decision)
    {
        return apache_host::CountDecision(decision);
    }
    static BOOL WriteLogEntry(Request& request, const char* text, ULONG_PTR type)
    {
        return apache_host::WriteLogEntry(request.r, text, type);
    }
    static BOOL SetLogFields(Request& request, const char* text)
    {
        return SetLogNotes(request.r, text);
    }
    static void Warn(Request& request, const char* text);
    static void Error(Request& request, const char* text);

    // The reply (ApacheReplies.cpp).
    using Result = int;
    static constexpr Result kServerError = HTTP_INTERNAL_SERVER_ERROR;
    static Result GoOn(Request& request)
    {
        // Only mod_http2 upgrades a connection to h2c (and then offers its variable lookup).
        if (g_h2VarLookup != nullptr && request.r->connection->master == nullptr)
            NoteUpgradeCandidate(request.r);
        return DECLINED;
    }
    static std::string_view Written(Request& request) { return request.written.View(); }
    static bool SpeaksHttp2(Request& request) { return request.r->proto_num >= 2000; }
    static Result SendRaw(Request& request);
    static bool BeginParsed(Request& request, const isapi_host::RawResponse& response, Result&);
    static bool SetContentType(Request& request, std::string_view value);
    static bool AddParsedHeader(Request& request, const HeaderLine& header);
    static Result SendParsedBody(Request& request, std::string_view body);
};

using ApacheReplies = isapi_host::FilterReplies<ApacheServer>;

// Answers a request to a gated site while no filter runs: the host's own 503 page.
int SendUnavailable(request_rec* r);

} // namespace apache_host
