// The filter interface as every host offers it: the callbacks of the filter context and of the
// headers notification, their argument checks, the delivery into the filter's buffer, SetHeader's
// removal of the client's copies before the value is added, the reports of decisions, and what
// the host does with the filter's status (its raw or parsed reply). Written once, over a binding
// of each server that supplies only what differs: reading the URL, a header, the client address
// and the served path; adding and removing headers; keeping written bytes; logging.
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
// ServerBinding supplies the rest (Write into Request::written, the HTTPS variable from the
// context, no other names, nothing else offered); a binding may define its own instead. The
// callbacks are static functions of FilterCallbacks<Server>, so a request costs no indirect call
// beyond the filter's own calls through its context.
#pragma once

#include "hosts/common/FilterModule.h"
#include "hosts/common/HostText.h"
#include "platform/isapi/HttpFilter.h"

#include <cstddef>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace isapi_host
{

// The filter's buffer for one value: the size it offers and, once the value is given, the size
// the value took (its zero byte included) or needs.
class ValueBuffer
{
public:
    ValueBuffer(LPVOID buffer, LPDWORD size) : m_text(static_cast<char*>(buffer)), m_size(size) {}

    // The whole value with its zero byte; FALSE, with the size it needs, when it does not fit.
    BOOL Put(std::string_view value)
    {
        // A value that fits, with its zero byte, in one copy; one that does not as the writer
        // leaves it.
        if (value.size() < *m_size)
        {
            std::memcpy(m_text, value.data(), value.size());
            m_text[value.size()] = '\0';
            *m_size = static_cast<DWORD>(value.size() + 1);
            return TRUE;
        }
        BoundedWriter writer = Writer();
        writer.Append(value);
        return Finish(writer);
    }

    // A value made of pieces: written with Writer() and handed over with Finish().
    BoundedWriter Writer() const { return BoundedWriter(m_text, *m_size); }
    BOOL Finish(BoundedWriter& writer) { return Deliver(writer, m_size); }

private:
    char* m_text;
    LPDWORD m_size;
};

// Every value of one request header, joined as a filter reads them: ", " between the values,
// "; " between those of Cookie. FALSE from Finish when the client sent none.
class JoinedValues
{
public:
    JoinedValues(ValueBuffer& buffer, std::string_view name)
        : m_buffer(buffer), m_writer(buffer.Writer()), m_cookies(IsCookieName(name))
    {
    }

    void Add(std::string_view value)
    {
        Separate();
        m_writer.Append(value);
    }
    // A value the server may have merged from several header lines with ", " (Apache merges
    // repeated Cookie lines so): its cookies are separated with "; " again.
    void AddMerged(std::string_view value)
    {
        Separate();
        if (m_cookies)
            m_writer.AppendCookies(value);
        else
            m_writer.Append(value);
    }
    BOOL Finish() { return m_found != 0 ? m_buffer.Finish(m_writer) : FALSE; }

private:
    void Separate()
    {
        if (m_found++ != 0)
            m_writer.Append(m_cookies ? "; " : ", ");
    }

    ValueBuffer& m_buffer;
    BoundedWriter m_writer;
    bool m_cookies;
    int m_found = 0;
};

// The bytes a filter wrote (WriteClient), kept until its verdict: they go out only when it
// finishes the request. Grown in memory that the request frees.
struct WrittenBytes
{
    char* data = nullptr;
    size_t size = 0;
    size_t capacity = 0;

    std::string_view View() const { return std::string_view(data, size); }

    // Bytes the host writes itself (its own page): kept where they are.
    void Refer(std::string_view bytes)
    {
        data = const_cast<char*>(bytes.data());
        size = bytes.size();
        capacity = 0;
    }

    template <class Allocate>
    bool Append(const void* bytes, size_t count, Allocate&& allocate)
    {
        if (count == 0)
            return true;
        if (size + count > capacity)
        {
            size_t grown = capacity != 0 ? capacity : 512;
            while (grown < size + count)
                grown *= 2;
            auto* block = static_cast<char*>(allocate(grown));
            if (block == nullptr)
                return false;
            if (size != 0)
                std::memcpy(block, data, size);
            data = block;
            capacity = grown;
        }
        std::memcpy(data + size, bytes, count);
        size += count;
        return true;
    }
};

// "URL", byte by byte (each read only when those before it matched, so none after the end).
inline bool IsUrlName(const char* name)
{
    return name[0] == 'U' && name[1] == 'R' && name[2] == 'L' && name[3] == '\0';
}

// GetHeader reads request headers whose names are shorter than this.
constexpr size_t kMaxHeaderName = 256;

// The header name of SetHeader or AddHeader ("Name:"), without its colon; empty when invalid.
inline std::string_view RequestHeaderName(const char* name)
{
    // Checked and measured in one pass: a token, then at most its colon.
    const size_t length = TokenLength(name, std::numeric_limits<size_t>::max());
    const char* end = name + length;
    if (length == 0 || (*end == ':' ? end[1] != '\0' : *end != '\0'))
        return {};
    return std::string_view(name, length);
}

// The host's warning for a value with a line break (rare).
std::string LineBreakWarning(std::string_view name);

// The host's error line for a status that is none of the interface's.
std::string FailedStatusError(DWORD status);

constexpr char kMalformedLinesWarning[] =
    "the filter's response header lines are malformed; none added";
constexpr char kDroppedBytesWarning[] =
    "the filter wrote a response but let the request go on; its bytes are dropped";
constexpr char kIncompleteResponseError[] =
    "the filter finished the request without a complete HTTP response; answering 500";

// What every binding may leave to the interface's rule.
template <class Server>
struct ServerBinding
{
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
    // A SetHeader or AddHeader call as the filter made it, before it is checked.
    template <class Request>
    static void SettingHeader(Request&, const char*, const char*)
    {
    }
    template <class Request>
    static void AddingHeader(Request&, const char*, const char*)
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
        Request* request = RequestOf(pfc);
        if (request == nullptr || lpszName == nullptr || lpvBuffer == nullptr ||
            lpdwSize == nullptr)
            return Refuse(request);
        ValueBuffer buffer(lpvBuffer, lpdwSize);
        // The URL is asked for on every request: told before any name is checked.
        if (IsUrlName(lpszName))
            return Server::RequestUrl(*request, buffer);
        // A request header ("Name:") is a token and its colon, the pseudo-headers are tokens
        // alone: the name is checked and measured in one pass.
        const size_t length = TokenLength(lpszName, kMaxHeaderName);
        if (lpszName[length] == ':')
        {
            if (length == 0 || length >= kMaxHeaderName || lpszName[length + 1] != '\0')
                return FALSE;
            return Server::RequestHeader(*request, std::string_view(lpszName, length), buffer);
        }
        if (lpszName[length] == '\0')
        {
            const std::string_view name(lpszName, length);
            if (name == "METHOD")
                return Server::Method(*request, buffer);
            if (name == "VERSION")
                return Server::Protocol(*request, buffer);
        }
        return Server::OtherHeader(*request, lpszName, buffer);
    }

    static BOOL WINAPI GetServerVariable(PHTTP_FILTER_CONTEXT pfc, LPSTR lpszVariableName,
                                         LPVOID lpvBuffer, LPDWORD lpdwSize)
    {
        Request* request = RequestOf(pfc);
        if (request == nullptr || lpszVariableName == nullptr || lpvBuffer == nullptr ||
            lpdwSize == nullptr)
            return Refuse(request);
        ValueBuffer buffer(lpvBuffer, lpdwSize);
        // The path is asked for first and most often: told before the other names.
        if (IsUrlName(lpszVariableName))
            return Server::ServedPath(*request, buffer);
        const std::string_view name(lpszVariableName);
        if (name == "REMOTE_ADDR")
            return Server::ClientAddress(*request, buffer);
        if (name == "HTTPS")
            return Server::Https(*request, pfc->fIsSecurePort, buffer);
        if (name == "REQUEST_METHOD")
            return Server::Method(*request, buffer);
        if (name == "SERVER_PROTOCOL")
            return Server::Protocol(*request, buffer);
        return Server::OtherVariable(*request, lpszVariableName, buffer);
    }

    static BOOL WINAPI SetHeader(PHTTP_FILTER_CONTEXT pfc, LPSTR lpszName, LPSTR lpszValue)
    {
        Request* request = RequestOf(pfc);
        if (request == nullptr || lpszName == nullptr || lpszValue == nullptr)
            return Refuse(request);
        Server::SettingHeader(*request, lpszName, lpszValue);
        const std::string_view name = RequestHeaderName(lpszName);
        if (name.empty())
            return FALSE;
        // The client's copies go in every case, so that a refused value never leaves a forged
        // one.
        if (!Server::RemoveRequestHeaders(*request, name))
            return FALSE;
        // The empty value (the header removed): nothing more to look at.
        if (lpszValue[0] == '\0')
            return TRUE;
        const std::string_view value(lpszValue);
        if (HasLineBreak(value))
            return WarnOfLineBreak(*request, name);
        // Every header of that name has gone: adding sets it.
        return Server::AddRequestHeader(*request, name, value) ? TRUE : FALSE;
    }

    static BOOL WINAPI AddHeader(PHTTP_FILTER_CONTEXT pfc, LPSTR lpszName, LPSTR lpszValue)
    {
        Request* request = RequestOf(pfc);
        if (request == nullptr || lpszName == nullptr || lpszValue == nullptr)
            return Refuse(request);
        Server::AddingHeader(*request, lpszName, lpszValue);
        const std::string_view name = RequestHeaderName(lpszName);
        if (name.empty() || HasLineBreak(lpszValue))
            return FALSE;
        return Server::AddRequestHeader(*request, name, lpszValue) ? TRUE : FALSE;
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

// What a host does once the filter has answered a notification, for a server whose binding adds
// (beside FilterCallbacks' operations):
//
//     using Result = ...;                      // what the server's hook returns
//     static constexpr Result kServerError;    // the 500
//     static Result GoOn(Request&);            // the request goes on to the site
//     static void Error(Request&, const char* text);
//     static std::string_view Written(Request&);
//     static bool SpeaksHttp2(Request&);       // raw HTTP/1 bytes cannot be sent as they are
//     static Result SendRaw(Request&);         // the written bytes as they are, then close
//     // The parts of a parsed response (HTTP/2): false from a part ends the reply with `result`.
//     static bool BeginParsed(Request&, const RawResponse&, Result& result);
//     static bool SetContentType(Request&, std::string_view value);
//     static bool AddParsedHeader(Request&, const HeaderLine& header);
//     static Result SendParsedBody(Request&, std::string_view body);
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
            if (!Server::Written(request).empty()) [[unlikely]]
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

    // The filter's response ends the request: as it was written over HTTP/1.x, parsed where the
    // protocol carries no raw HTTP/1 bytes.
    static Result Finish(Request& request)
    {
        return Server::SpeaksHttp2(request) ? SendParsed(request) : Server::SendRaw(request);
    }

private:
    // The filter's status, headers and body through the server's own response path.
    [[gnu::noinline]] static Result SendParsed(Request& request)
    {
        RawResponse response;
        if (!ParseRawResponse(Server::Written(request), response))
        {
            Server::Error(request, kIncompleteResponseError);
            return Server::kServerError;
        }
        Result result = Server::kServerError;
        if (!Server::BeginParsed(request, response, result))
            return result;
        for (const HeaderLine& header : response.headers)
        {
            if (IsConnectionHeader(header.name))
                continue;
            const bool added = EqualsNoCase(header.name, "Content-Type")
                                   ? Server::SetContentType(request, header.value)
                                   : Server::AddParsedHeader(request, header);
            if (!added)
                return Server::kServerError;
        }
        return Server::SendParsedBody(request, response.body);
    }
};

} // namespace isapi_host
