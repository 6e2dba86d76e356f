// The filter interface as every host offers it: the callbacks of the filter context and of the
// headers notification, their argument checks, the delivery into the filter's buffer, SetHeader's
// removal of the client's copies before the value is added, and the reports of decisions
// (FilterReplies.h: what the host does with the filter's status). Written once, over a binding of
// each server that supplies only what differs: reading the URL, a header, the client address and
// the served path; adding and removing headers; keeping written bytes; logging.
//
// A binding is a struct derived from ServerBinding<itself> with static members:
//
//     using Request = ...;  // what the context's ServerContext points to during a notification
//     // Reads into the filter's buffer; FALSE when there is no such value.
//     static BOOL RequestUrl(Request&, ValueBuffer&);       // "URL" of GetHeader
//     static BOOL RequestHeader(Request&, std::string_view name, ValueBuffer&); // "Name:"
//     static BOOL Method(Request&, ValueBuffer&);           // METHOD and REQUEST_METHOD
//     static BOOL Protocol(Request&, ValueBuffer&);         // VERSION and SERVER_PROTOCOL
//     static BOOL ServedPath(Request&, ValueBuffer&);       // "URL" of GetServerVariable
//     static BOOL ClientAddress(Request&, ValueBuffer&);    // REMOTE_ADDR
//     // Changes; false when the server could not make them.
//     static bool RemoveRequestHeaders(Request&, std::string_view name); // "-" and "_" alike
//     static bool AddRequestHeader(Request&, std::string_view name, std::string_view value);
//     static bool KeepResponseLines(Request&, const char* lines, std::string_view& kept);
//     static bool AddResponseHeader(Request&, const HeaderLine& line); // a line of `kept`
//     static void* Allocate(Request&, size_t size);        // AllocMem, freed with the request
//     // Decisions (HttpFilter.h, "Decisions").
//     static bool WantsLogEntry(Request&);                 // asked only when the filter would
//     static bool WantsLogFields(Request&);
//     static BOOL CountDecision(Request&, const HTTP_FILTER_DECISION&);
//     static BOOL WriteLogEntry(Request&, const char* text, ULONG_PTR type);
//     static BOOL SetLogFields(Request&, const char* text); // only when it wants them
//     static void Warn(Request&, const char* text);        // the host's own warning
//
//     // Every value read above holds no NUL (a server's zero-terminated texts): the context
//     // then promises the values' lengths (SF_CONTEXT_VALUE_LENGTHS, HttpFilter.h).
//     static constexpr bool kValuesWithoutNul = true;
//
// ServerBinding supplies the rest (Write into Request::written, the HTTPS variable from the
// context, no other names, nothing else offered, no promise of lengths); a binding may define its
// own instead. The callbacks are static functions of FilterCallbacks<Server>, so a request costs
// no indirect call beyond the filter's own calls through its context.
#pragma once

#include "hosts/common/FilterValues.h"
#include "hosts/common/HostText.h"
#include "platform/isapi/HttpFilter.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace isapi_host
{

// The host's warnings, the same text on every server (after its own prefix).
std::string LineBreakWarning(std::string_view name);
constexpr char kMalformedLinesWarning[] =
    "the filter's response header lines are malformed; none added";

// What every binding may leave to the interface's rule.
template <class Server>
struct ServerBinding
{
    // Values may hold NUL bytes (texts with a length of their own): no lengths promised.
    static constexpr bool kValuesWithoutNul = false;

    // The bytes of WriteClient, kept in the request's `written` (WrittenBytes).
    template <class Request>
    static bool Write(Request& request, const void* bytes, size_t count)
    {
        return request.written.Append(bytes, count,
                                      [&](size_t size) { return Server::Allocate(request, size); });
    }
    // "HTTPS": whether the request came on a secure port, as the context tells the filter.
    template <class Request>
    static BOOL Https(Request&, BOOL secure, ValueBuffer& buffer)
    {
        return buffer.Put(secure ? "on" : "off");
    }
    // Names of GetHeader and GetServerVariable that the interface does not know.
    template <class Request>
    static BOOL OtherHeader(Request&, const char*, ValueBuffer&)
    {
        return FALSE;
    }
    template <class Request>
    static BOOL OtherVariable(Request&, const char*, ValueBuffer&)
    {
        return FALSE;
    }
    // A ServerSupportFunction request the server does not offer.
    template <class Request>
    static BOOL NotOffered(Request&)
    {
        return FALSE;
    }
    // A call refused for its arguments (a test's server records why).
    template <class Request>
    static void Refused(Request&)
    {
    }
    // A SetHeader (`set`) or AddHeader call as the filter made it, before it is checked.
    template <class Request>
    static void HeaderCall(Request&, bool, const char*, const char*)
    {
    }
};

template <class Server>
class FilterCallbacks
{
public:
    using Request = typename Server::Request;

    // The context and the headers notification of one notification for `request`.
    static void Bind(HTTP_FILTER_CONTEXT& context, HTTP_FILTER_PREPROC_HEADERS& headers,
                     Request* request)
    {
        context.cbSize = sizeof context;
        context.Revision = HTTP_FILTER_REVISION;
        context.ServerContext = request;
        // Every read sets *lpdwSize to the value's length and its NUL (ValueBuffer, Deliver).
        context.ulReserved = Server::kValuesWithoutNul ? SF_CONTEXT_VALUE_LENGTHS : 0;
        context.GetServerVariable = GetServerVariable;
        context.AddResponseHeaders = AddResponseHeaders;
        context.WriteClient = WriteClient;
        context.AllocMem = AllocMem;
        context.ServerSupportFunction = ServerSupportFunction;
        headers.GetHeader = GetHeader;
        headers.SetHeader = SetHeader;
        headers.AddHeader = AddHeader;
    }

    // One SF_NOTIFY_PREPROC_HEADERS notification: the filter's status, SF_STATUS_REQ_ERROR when
    // it threw. Inline: every request makes it.
    static DWORD NotifyPreprocHeaders(PFN_HTTPFILTERPROC proc, Request& request, bool secure)
    {
        HTTP_FILTER_CONTEXT context{};
        HTTP_FILTER_PREPROC_HEADERS headers{};
        Bind(context, headers, &request);
        context.fIsSecurePort = secure ? TRUE : FALSE;
        try
        {
            return proc(&context, SF_NOTIFY_PREPROC_HEADERS, &headers);
        }
        catch (...)
        {
            return SF_STATUS_REQ_ERROR;
        }
    }

    static BOOL WINAPI GetHeader(PHTTP_FILTER_CONTEXT pfc, LPSTR lpszName, LPVOID lpvBuffer,
                                 LPDWORD lpdwSize)
    {
        Request* request = ReadingRequest(pfc, lpszName, lpvBuffer, lpdwSize);
        ValueBuffer buffer(lpvBuffer, lpdwSize);
        return request != nullptr ? ReadHeader(*request, lpszName, buffer) : FALSE;
    }

    static BOOL WINAPI GetServerVariable(PHTTP_FILTER_CONTEXT pfc, LPSTR lpszVariableName,
                                         LPVOID lpvBuffer, LPDWORD lpdwSize)
    {
        Request* request = ReadingRequest(pfc, lpszVariableName, lpvBuffer, lpdwSize);
        ValueBuffer buffer(lpvBuffer, lpdwSize);
        return request != nullptr
                   ? ReadVariable(*request, lpszVariableName, pfc->fIsSecurePort, buffer)
                   : FALSE;
    }

    static BOOL WINAPI SetHeader(PHTTP_FILTER_CONTEXT pfc, LPSTR lpszName, LPSTR lpszValue)
    {
        Request* request = nullptr;
        const std::string_view name = HeaderCall(pfc, true, lpszName, lpszValue, request);
        if (name.empty())
            return FALSE;
        // The client's copies go in every case, so that a refused value never leaves a forged
        // one.
        if (!Server::RemoveRequestHeaders(*request, name))
            return FALSE;
        // The empty value (the header removed): nothing more to look at.
        if (lpszValue[0] == '\0')
            return TRUE;
        // Measured and searched for a line break in one scan.
        const size_t clean = std::strcspn(lpszValue, "\r\n");
        if (lpszValue[clean] != '\0')
            return WarnOfLineBreak(*request, name);
        const std::string_view value(lpszValue, clean);
        // Every header of that name has gone: adding sets it.
        return Server::AddRequestHeader(*request, name, value) ? TRUE : FALSE;
    }

    static BOOL WINAPI AddHeader(PHTTP_FILTER_CONTEXT pfc, LPSTR lpszName, LPSTR lpszValue)
    {
        Request* request = nullptr;
        const std::string_view name = HeaderCall(pfc, false, lpszName, lpszValue, request);
        if (name.empty())
            return FALSE;
        const std::string_view value(lpszValue);
        if (HasLineBreak(value))
            return FALSE;
        return Server::AddRequestHeader(*request, name, value) ? TRUE : FALSE;
    }

    static BOOL WINAPI AddResponseHeaders(PHTTP_FILTER_CONTEXT pfc, LPSTR lpszHeaders, DWORD)
    {
        Request* request = RequestOf(pfc);
        if (request == nullptr || lpszHeaders == nullptr)
            return Refuse(request);
        std::string_view lines;
        if (!Server::KeepResponseLines(*request, lpszHeaders, lines))
            return FALSE;
        bool added = true;
        if (!ForEachHeaderLine(lines, [&](const HeaderLine& line)
                               { added = Server::AddResponseHeader(*request, line) && added; }))
        {
            Server::Warn(*request, kMalformedLinesWarning);
            return FALSE;
        }
        return added ? TRUE : FALSE;
    }

    static BOOL WINAPI WriteClient(PHTTP_FILTER_CONTEXT pfc, LPVOID Buffer, LPDWORD lpdwBytes,
                                   DWORD)
    {
        Request* request = RequestOf(pfc);
        if (request == nullptr || lpdwBytes == nullptr || (Buffer == nullptr && *lpdwBytes != 0))
            return Refuse(request);
        // Kept until the filter's verdict: the bytes go out only when it finishes the request.
        return Server::Write(*request, Buffer, *lpdwBytes) ? TRUE : FALSE;
    }

    static VOID* WINAPI AllocMem(PHTTP_FILTER_CONTEXT pfc, DWORD cbSize, DWORD)
    {
        Request* request = RequestOf(pfc);
        return request != nullptr ? Server::Allocate(*request, cbSize) : nullptr;
    }

    // Every request the filter decides reports its decision here: that case first.
    static BOOL WINAPI ServerSupportFunction(PHTTP_FILTER_CONTEXT pfc, enum SF_REQ_TYPE type,
                                             PVOID data, ULONG_PTR ul1, ULONG_PTR)
    {
        Request* request = RequestOf(pfc);
        if (request == nullptr) [[unlikely]]
            return FALSE;
        if (data == nullptr) [[unlikely]]
            return Server::NotOffered(*request);
        if (type == SF_REQ_REPORT_DECISION) [[likely]]
        {
            auto& decision = *static_cast<PHTTP_FILTER_DECISION>(data);
            // The server's log is looked at only when the filter would write a line.
            if (ul1 != 0)
                decision.fLogWanted = Server::WantsLogEntry(*request) ? TRUE : FALSE;
            if (Server::WantsLogFields(*request)) [[unlikely]]
                decision.fLogWanted |= SF_DECISION_WANTS_FIELDS;
            return Server::CountDecision(*request, decision);
        }
        if (type == SF_REQ_WRITE_LOG_ENTRY)
            return Server::WriteLogEntry(*request, static_cast<const char*>(data), ul1);
        if (type == SF_REQ_SET_LOG_FIELDS && Server::WantsLogFields(*request))
            return Server::SetLogFields(*request, static_cast<const char*>(data));
        return Server::NotOffered(*request); // none of the server's other requests is offered
    }

private:
    static Request* RequestOf(PHTTP_FILTER_CONTEXT pfc)
    {
        return pfc != nullptr ? static_cast<Request*>(pfc->ServerContext) : nullptr;
    }

    static BOOL ReadHeader(Request& request, const char* name, ValueBuffer& buffer)
    {
        // The URL is asked for on every request, the Cookie header on most: told before any name
        // is checked.
        if (IsUrlName(name))
            return Server::RequestUrl(request, buffer);
        if (IsCookieHeaderName(name))
            return Server::RequestHeader(request, std::string_view(name, 6), buffer);
        // A request header ("Name:") is a token and its colon, the pseudo-headers are tokens
        // alone: the name is checked and measured in one pass.
        const size_t length = TokenLength(name, kMaxHeaderName);
        if (name[length] == ':')
        {
            if (length == 0 || length >= kMaxHeaderName || name[length + 1] != '\0')
                return FALSE;
            return Server::RequestHeader(request, std::string_view(name, length), buffer);
        }
        if (name[length] == '\0')
        {
            const std::string_view pseudo(name, length);
            if (pseudo == "METHOD")
                return Server::Method(request, buffer);
            if (pseudo == "VERSION")
                return Server::Protocol(request, buffer);
        }
        return Server::OtherHeader(request, name, buffer);
    }

    static BOOL ReadVariable(Request& request, const char* name, BOOL secure, ValueBuffer& buffer)
    {
        // The path is asked for first and most often: told before the other names.
        if (IsUrlName(name))
            return Server::ServedPath(request, buffer);
        const std::string_view variable(name);
        if (variable == "REMOTE_ADDR")
            return Server::ClientAddress(request, buffer);
        if (variable == "HTTPS")
            return Server::Https(request, secure, buffer);
        if (variable == "REQUEST_METHOD")
            return Server::Method(request, buffer);
        if (variable == "SERVER_PROTOCOL")
            return Server::Protocol(request, buffer);
        return Server::OtherVariable(request, name, buffer);
    }

    // The header name of a SetHeader (`set`) or AddHeader call, without its colon, and the
    // request; the empty name when the call is refused.
    static std::string_view HeaderCall(PHTTP_FILTER_CONTEXT pfc, bool set, LPSTR name, LPSTR value,
                                       Request*& request)
    {
        request = RequestOf(pfc);
        if (request == nullptr || name == nullptr || value == nullptr)
        {
            Refuse(request);
            return {};
        }
        Server::HeaderCall(*request, set, name, value);
        return RequestHeaderName(name);
    }

    // The request of a read whose arguments are all given, else null.
    static Request* ReadingRequest(PHTTP_FILTER_CONTEXT pfc, LPSTR name, LPVOID buffer,
                                   LPDWORD size)
    {
        Request* request = RequestOf(pfc);
        if (request == nullptr || (name != nullptr && buffer != nullptr && size != nullptr))
            return request;
        Server::Refused(*request);
        return nullptr;
    }

    static BOOL Refuse(Request* request)
    {
        if (request != nullptr)
            Server::Refused(*request);
        return FALSE;
    }

    [[gnu::cold, gnu::noinline]] static BOOL WarnOfLineBreak(Request& request,
                                                             std::string_view name)
    {
        Server::Warn(request, LineBreakWarning(name).c_str());
        return FALSE;
    }
};

} // namespace isapi_host
