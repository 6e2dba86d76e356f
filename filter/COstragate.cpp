// The request gate as the server sees it: the request read through the server, the decision
// (DecideGate) taken under the compiled configuration, and the verdict carried out with the
// adapter's own steps, which are the only writers of the filter's bytes on the wire.
#include "filter/COstragate.h"

#include "filter/FilterMessages.h"
#include "filter/GateAudit.h"
#include "filter/GateConfig.h"
#include "filter/GateDecision.h"
#include "filter/SessionCookie.h"
#include "filter/TextUtils.h"
#include "platform/base/DebugLog.h"
#include "platform/base/DebugOutput.h"
#include "settings/CSettings.h"

#include <algorithm>
#include <cstring>

COstragate::COstragate(const IClock& clock) : m_clock(clock) {}

COstragate::~COstragate() = default;

void COstragate::AttachSettings(std::unique_ptr<CSettings> settings)
{
    m_pSettings = std::move(settings);
    CompileSettings();
}

void COstragate::CompileSettings()
{
    m_pConfig = std::make_unique<const CGateConfig>(*m_pSettings);
}

// ---- Reading the request -----------------------------------------------------------------------

namespace
{

// The text the server wrote into a buffer: up to its first NUL, never past the buffer. A read
// that failed leaves the empty text, NUL-terminated too. A server that promises the values'
// lengths (SF_CONTEXT_VALUE_LENGTHS) has told it in the size, and the text is not measured; a
// size outside the buffer is not believed.
std::string_view BufferText(CHttpFilterContext* pfc, BOOL read, CServerText& buffer)
{
    if (!read)
    {
        buffer.text[0] = '\0';
        return std::string_view(buffer.text, 0);
    }
    const DWORD length = buffer.size - 1;
    if ((pfc->m_pFC->ulReserved & SF_CONTEXT_VALUE_LENGTHS) != 0 && length < kServerBufferSize)
    {
        buffer.text[length] = '\0'; // where the server put it: the text ends there in any case
        return std::string_view(buffer.text, length);
    }
    return std::string_view(buffer.text, strnlen(buffer.text, kServerBufferSize));
}

} // namespace

std::string_view GetRequestHeader(CHttpFilterContext* pfc, PHTTP_FILTER_PREPROC_HEADERS pHeaders,
                                  const char* name, CServerText& buffer)
{
    buffer.size = kServerBufferSize;
    // The server only reads the name; its interface is not const-correct.
    return BufferText(
        pfc, pHeaders->GetHeader(pfc->m_pFC, const_cast<LPSTR>(name), buffer.text, &buffer.size),
        buffer);
}

std::string_view GetServerVariableString(CHttpFilterContext* pfc, const char* name,
                                         CServerText& buffer, bool* supplied)
{
    buffer.size = kServerBufferSize;
    const BOOL read = pfc->GetServerVariable(const_cast<LPSTR>(name), buffer.text, &buffer.size);
    if (supplied != nullptr)
        *supplied = read != FALSE;
    return BufferText(pfc, read, buffer);
}

// ---- Answering it ------------------------------------------------------------------------------

namespace
{

constexpr char kLineEnd[] = "\r\n";
// The redirect's status line and the name of its one header before the cookie's.
constexpr char kRedirectHead[] = "HTTP/1.1 302 Object moved\r\nLocation: ";
const char kAccessDenied[] =
    "HTTP/1.1 403 Access Denied\r\n\r\n"
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
    "\"http://www.w3.org/TR/html4/loose.dtd\">"
    "<html><head><title>Access Denied</title></head><body>"
    "<h1>You do not have permission to access this resource.</h1></body></html>";

// The 401 for a request that is not a page load: the status line, the challenge, then the name
// of the header that carries the login page's address; after that address, the rest.
constexpr char kUnauthorizedHead[] = "HTTP/1.1 401 Unauthorized\r\n"
                                     "WWW-Authenticate: Cookie realm=\"Ostragate\"\r\n"
                                     "X-Login-Location: ";
constexpr char kUnauthorizedTail[] = "Cache-Control: no-store\r\n"
                                     "Content-Type: text/plain; charset=us-ascii\r\n"
                                     "\r\n"
                                     "Login required\n";

// The writer of the filter's other cookie lines, appended to `out`: "Set-Cookie: ", the cookie's
// name with its "=", the value as `appendValue` appends it, the attributes and the line end.
template <typename AppendValue, typename... Attributes>
void AppendCookieLine(std::string& out, const char* name, AppendValue appendValue,
                      const Attributes&... attributes)
{
    out.append(kSetCookieHeader).append(name);
    appendValue(out);
    (out.append(attributes), ...);
    out.append(kLineEnd);
}

// The longest cookie line for a name, a value of at most `valueLength` bytes and attributes.
template <typename... Attributes>
size_t CookieLineCapacity(std::string_view name, size_t valueLength,
                          const Attributes&... attributes)
{
    return std::string_view(kSetCookieHeader).size() + name.size() + valueLength +
           (std::string_view(attributes).size() + ...) + std::string_view(kLineEnd).size();
}

void WriteRaw(CHttpFilterContext* pfc, const char* bytes, size_t length)
{
    DWORD size = static_cast<DWORD>(length);
    // The server only reads the buffer; its interface is not const-correct.
    pfc->WriteClient(const_cast<char*>(bytes), &size, 0);
}

char* Put(char* out, std::string_view text)
{
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

// The session cookie's line, NUL-terminated, into `line`, which holds one byte more than its
// CookieLineCapacity; the value is minted in place.
[[gnu::always_inline]] inline void WriteSessionCookieLine(char* line, const CMd5Prefix& secret,
                                                          int64_t expiry, std::string_view user,
                                                          std::string_view attributes)
{
    char* end = Put(Put(line, kSetCookieHeader), kSessionCookieName);
    end = WriteCookieValue(end, secret, expiry, user);
    end = Put(Put(end, attributes), kLineEnd);
    *end = '\0';
}

// The session cookie's line for a name too long for the line on the stack, in a string of its
// own.
[[gnu::noinline, gnu::cold]] void SetLongCookie(CHttpFilterContext* pfc, const CMd5Prefix& secret,
                                                int64_t expiry, std::string_view user,
                                                std::string_view attributes, size_t capacity)
{
    std::string line(capacity, '\0');
    WriteSessionCookieLine(line.data(), secret, expiry, user, attributes);
    pfc->AddResponseHeaders(line.data(), 0);
}

// The room on the stack for a session cookie's line: names of up to a hundred bytes or so.
constexpr size_t kCookieLineRoom = 512;

} // namespace

void SetCookie(CHttpFilterContext* pfc, const CMd5Prefix& secret, int64_t expiry,
               std::string_view user)
{
    const std::string_view attributes = SessionCookieAttributes(pfc->m_pFC->fIsSecurePort != FALSE);
    // The whole line in one buffer, without a heap allocation for every name that fits the stack.
    const size_t capacity =
        CookieLineCapacity(kSessionCookieName, MintedValueCapacity(user.size()), attributes);
    if (capacity >= kCookieLineRoom)
        return SetLongCookie(pfc, secret, expiry, user, attributes, capacity);
    char line[kCookieLineRoom];
    WriteSessionCookieLine(line, secret, expiry, user, attributes);
    pfc->AddResponseHeaders(line, 0);
}

void ClearCookie(CHttpFilterContext* pfc, const char* name)
{
    std::string line;
    line.reserve(CookieLineCapacity(name, 0, kExpiredCookieDate, kPlainCookieAttributes));
    AppendCookieLine(
        line, name, [](std::string&) {}, kExpiredCookieDate, kPlainCookieAttributes);
    pfc->AddResponseHeaders(line.data(), 0);
}

namespace
{

// A user-name header too long for the server's buffers: cut, in buffers of its own (apart, so
// that the common case does not set aside room for them).
[[gnu::noinline]] bool SetCutUserNameHeader(CHttpFilterContext* pfc,
                                            PHTTP_FILTER_PREPROC_HEADERS pHeaders,
                                            const std::string& nameWithColon, const char* value,
                                            size_t valueLength)
{
    char name[kServerBufferSize];
    char text[kServerBufferSize];
    const size_t nameLength = std::min(nameWithColon.size(), sizeof(name) - 1);
    const size_t textLength = std::min(valueLength, sizeof(text) - 1);
    std::memcpy(name, nameWithColon.data(), nameLength);
    name[nameLength] = '\0';
    std::memcpy(text, value, textLength);
    text[textLength] = '\0';
    return pHeaders->SetHeader(pfc->m_pFC, name, text) != FALSE;
}

} // namespace

bool SetUserNameHeader(CHttpFilterContext* pfc, PHTTP_FILTER_PREPROC_HEADERS pHeaders,
                       const std::string& nameWithColon, const char* value, size_t valueLength)
{
    if (nameWithColon.empty())
        return true;
    if (nameWithColon.size() >= kServerBufferSize || valueLength >= kServerBufferSize)
        return SetCutUserNameHeader(pfc, pHeaders, nameWithColon, value, valueLength);
    // The server only reads both texts.
    return pHeaders->SetHeader(pfc->m_pFC, const_cast<char*>(nameWithColon.c_str()),
                               const_cast<char*>(value)) != FALSE;
}

void SendRedirect(CHttpFilterContext* pfc, std::string_view location, std::string_view returnUrl)
{
    std::string response;
    response.reserve(128 + location.size() + 3 * returnUrl.size());
    // "Location: %s\r\n": the location as a C string.
    response.append(kRedirectHead).append(location.substr(0, location.find('\0'))).append(kLineEnd);
    AppendCookieLine(
        response, kReturnAddressCookieName,
        [&](std::string& out) { AppendUrlEncoded(out, returnUrl); }, kPlainCookieAttributes);
    response.append(kLineEnd);
    WriteRaw(pfc, response.data(), response.size());
}

void SendAccessDenied(CHttpFilterContext* pfc)
{
    DebugLog("Access Denied");
    WriteRaw(pfc, kAccessDenied, sizeof(kAccessDenied) - 1);
}

void SendUnauthorized(CHttpFilterContext* pfc, std::string_view location)
{
    std::string response;
    response.reserve(sizeof(kUnauthorizedHead) + sizeof(kUnauthorizedTail) + location.size());
    response.append(kUnauthorizedHead)
        .append(location.substr(0, location.find('\0')))
        .append(kLineEnd)
        .append(kUnauthorizedTail);
    WriteRaw(pfc, response.data(), response.size());
}

// ---- The gate ----------------------------------------------------------------------------------

namespace
{

// One entry in the server's log with this request's context (HttpFilter.h, "Decisions").
void WriteLogEntry(CHttpFilterContext* pfc, WORD type, const std::string& text)
{
    // The server only reads the text.
    pfc->ServerSupportFunction(SF_REQ_WRITE_LOG_ENTRY, const_cast<char*>(text.c_str()), type);
}

void Log(EGateLine line, const char* url)
{
    if (line == EGateLine::kTestingPath)
        DebugLog(GateLineText(line), url);
    else
        DebugLog("%s", GateLineText(line));
}

// The server would not take the user-name header: an identity that cannot be handed on is no
// identity, and a client's copy may have stayed, so the request is refused.
[[gnu::cold, gnu::noinline]] DWORD RefuseForHeader(CHttpFilterContext* pfc, const char* url,
                                                   const std::string& headerName,
                                                   CGateVerdict& verdict)
{
    verdict.reason = EGateReason::kHeaderRefused;
    Log(EGateLine::kHeaderRefused, url);
    std::string name(headerName);
    if (!name.empty() && name.back() == ':')
        name.pop_back();
    std::string entry(OSTRA_MSG_HEADER_REFUSED);
    entry += "the server refused the user-name header ";
    AppendAuditValue(entry, name);
    entry += "; the request is refused (403)";
    WriteLogEntry(pfc, EVENTLOG_WARNING_TYPE, entry);
    SendAccessDenied(pfc);
    return SF_STATUS_REQ_FINISHED;
}

// Whether the verdict's user name is one that the secret vouched for: a session whose signature
// held, expired or not. The name of a cookie that failed its check is the client's claim only.
bool UserVouchedFor(EGateReason reason)
{
    switch (reason)
    {
    case EGateReason::kExpired:
    case EGateReason::kLoggedOut:
    case EGateReason::kReissued:
    case EGateReason::kPreviousSecret:
    case EGateReason::kAuthorised:
    case EGateReason::kPathUnreadable:
    case EGateReason::kHeaderRefused:
    case EGateReason::kRevoked:
        return true;
    default:
        return false;
    }
}

// The audit record of a decision: into the server's log as an information entry when `entry`,
// and to its access log as fields when `fields`.
[[gnu::cold, gnu::noinline]] void WriteAuditRecord(CHttpFilterContext* pfc,
                                                   const CGateRequest& request,
                                                   const CGateVerdict& verdict, bool entry,
                                                   bool fields)
{
    // The path as served: the server's own reading when it offers one, else the URL without
    // its query (the return address's query string never reaches the log).
    std::string_view path = request.serverPath;
    if (!request.serverPathOffered)
        path = request.url.substr(0, request.url.find('?'));
    // The client address as the gate reads it; the server is asked only now when the decision
    // did not need it.
    const std::string_view client =
        request.source != nullptr ? request.source->ClientAddress() : request.clientAddress;
    std::string line(OSTRA_MSG_AUDIT);
    line.reserve(kAuditEntryLimit);
    AppendAuditLine(line, client,
                    UserVouchedFor(verdict.reason) ? verdict.User() : std::string_view(), path,
                    verdict.reason, verdict.action == CGateVerdict::Action::kUnauthorized);
    if (fields)
    {
        // The same values, without the message id.
        pfc->ServerSupportFunction(SF_REQ_SET_LOG_FIELDS,
                                   const_cast<char*>(line.c_str()) + sizeof(OSTRA_MSG_AUDIT) - 1,
                                   0);
    }
    if (entry)
        WriteLogEntry(pfc, EVENTLOG_INFORMATION_TYPE, line);
}

// A digest that failed while the cookie was checked: an error the administrator must see.
[[gnu::cold, gnu::noinline]] bool ReportDigestFailure(CHttpFilterContext* pfc,
                                                      const CGateVerdict& verdict)
{
    const char* call = nullptr;
    for (size_t i = 0; i < verdict.LineCount() && call == nullptr; ++i)
    {
        switch (verdict.Line(i))
        {
        case EGateLine::kDuplicateHashFailed:
            call = "CryptDuplicateHash";
            break;
        case EGateLine::kHashDataFailed:
            call = "CryptHashData";
            break;
        case EGateLine::kGetHashParamFailed:
            call = "CryptGetHashParam";
            break;
        default:
            break;
        }
    }
    if (call == nullptr)
        return false;
    std::string entry(OSTRA_MSG_DIGEST_FAILED);
    entry += "a digest failed while a session cookie was checked (";
    entry += call;
    entry += "); the cookie is refused";
    WriteLogEntry(pfc, EVENTLOG_ERROR_TYPE, entry);
    return true;
}

// Tells the server the decision (it counts it), then writes its audit line when the server
// wants one. `status` is what the request got: a cookie set or cleared on a request that was
// then refused never went out.
inline void ReportDecision(CHttpFilterContext* pfc, const CGateRequest& request,
                           const CGateVerdict& verdict, DWORD status)
{
    // No audit line for a plain exempt pass: the server is not even asked whether it wants one.
    const bool lineWorthy = verdict.reason != EGateReason::kExempt;
    HTTP_FILTER_DECISION decision{static_cast<DWORD>(verdict.reason), 0, FALSE};
    if (status == SF_STATUS_REQ_NEXT_NOTIFICATION)
    {
        if (verdict.cookie == CGateVerdict::SessionCookie::kReissue)
            decision.dwEvents = kGateEventCookieReissued;
        else if (verdict.reason == EGateReason::kLoggedOut)
            decision.dwEvents = kGateEventCookieCleared;
    }
    else if (verdict.reason == EGateReason::kBadSignature && ReportDigestFailure(pfc, verdict))
        decision.dwEvents = kGateEventDigestFailed;
    if (verdict.action == CGateVerdict::Action::kUnauthorized)
        decision.dwEvents |= kGateEventUnauthorized;
    pfc->ServerSupportFunction(SF_REQ_REPORT_DECISION, &decision, lineWorthy ? 1 : 0);
    if (decision.fLogWanted != 0) [[unlikely]]
        WriteAuditRecord(pfc, request, verdict,
                         lineWorthy && (decision.fLogWanted & SF_DECISION_WANTS_ENTRY) != 0,
                         (decision.fLogWanted & SF_DECISION_WANTS_FIELDS) != 0);
}

} // namespace

BOOL COstragate::GetDecisionLabels(PHTTP_FILTER_DECISION_LABELS labels)
{
    *labels = GateDecisionLabels();
    return TRUE;
}
namespace
{

// What only some decisions need, read through the server when the decision asks for it: an
// exempt request reads neither the Cookie header nor the time, nor the client address unless
// addresses are excluded.
class CServerRequestSource final : public IGateRequestSource
{
public:
    CServerRequestSource(CHttpFilterContext* pfc, PHTTP_FILTER_PREPROC_HEADERS pHeaders,
                         const IClock& clock)
        : m_pfc(pfc), m_pHeaders(pHeaders), m_clock(clock)
    {
    }

    std::string_view ClientAddress() override
    {
        return GetServerVariableString(m_pfc, "REMOTE_ADDR", m_address);
    }
    std::string_view CookieHeader() override
    {
        return GetRequestHeader(m_pfc, m_pHeaders, "Cookie:", m_cookie);
    }
    int64_t Now() override { return m_clock.Now(); }
    std::string_view Header(const char* name, char* buffer, size_t size) override
    {
        DWORD length = static_cast<DWORD>(size);
        // The server only reads the name. A value that does not fit reads as none.
        if (!m_pHeaders->GetHeader(m_pfc->m_pFC, const_cast<LPSTR>(name), buffer, &length))
            return {};
        return std::string_view(buffer, strnlen(buffer, size));
    }

private:
    CHttpFilterContext* m_pfc;
    PHTTP_FILTER_PREPROC_HEADERS m_pHeaders;
    const IClock& m_clock;
    CServerText m_address;
    CServerText m_cookie;
};

} // namespace

DWORD COstragate::HttpFilterProc(PHTTP_FILTER_CONTEXT pfc, DWORD notificationType,
                                 LPVOID pvNotification)
{
    return DispatchPreprocHeaders(
        pfc, notificationType, pvNotification,
        [this](CHttpFilterContext* context, PHTTP_FILTER_PREPROC_HEADERS headers)
        { return COstragate::OnPreprocHeaders(context, headers); });
}

// Flattened: the reads, the decision's carrying out and the steps it takes are made in place,
// without a call each (every request pays for them; the decision itself stays a call).
[[gnu::flatten]] DWORD COstragate::OnPreprocHeaders(CHttpFilterContext* pfc,
                                                    PHTTP_FILTER_PREPROC_HEADERS pHeaders)
{
    // Start-up compiles the configuration before the server sends any request; a server that
    // sent one to a filter that never started would get an error, never a pass.
    if (m_pConfig == nullptr)
        return SF_STATUS_REQ_ERROR;
    CServerText url;
    CServerText serverPath;
    CServerRequestSource source(pfc, pHeaders, m_clock);
    CGateRequest request;
    // The URL as it arrived: logged, and handed back to the login page as the return address.
    request.url = GetRequestHeader(pfc, pHeaders, "URL", url);
    // The server's own reading of the path, when it offers one.
    request.serverPath =
        GetServerVariableString(pfc, "URL", serverPath, &request.serverPathOffered);
    // The client address, the Cookie header and the time only when the decision asks.
    request.source = &source;

    CGateVerdict verdict;
    DecideGate(*m_pConfig, request, verdict);
    const DWORD status = CarryOut(pfc, pHeaders, *m_pConfig, url.text, verdict);
    ReportDecision(pfc, request, verdict, status);
    return status;
}

DWORD COstragate::CarryOut(CHttpFilterContext* pfc, PHTTP_FILTER_PREPROC_HEADERS pHeaders,
                           const CGateConfig& config, const char* url, CGateVerdict& verdict)
{
    // Asked once: with nobody listening, the lines are not even looked at.
    const bool logging = IsDebugOutputListening();
    for (size_t i = 0; logging && i < verdict.LineCount(); ++i)
        Log(verdict.Line(i), url);

    switch (verdict.action)
    {
    case CGateVerdict::Action::kAccessDenied:
        SendAccessDenied(pfc);
        return SF_STATUS_REQ_FINISHED;
    case CGateVerdict::Action::kRedirect:
        SendRedirect(pfc, config.LoginPagePath(), url);
        return SF_STATUS_REQ_FINISHED;
    case CGateVerdict::Action::kUnauthorized:
        SendUnauthorized(pfc, config.LoginPagePath());
        return SF_STATUS_REQ_FINISHED;
    case CGateVerdict::Action::kPass:
        // Whatever user name the client sent was not vouched for by us: removed.
        if (!SetUserNameHeader(pfc, pHeaders, config.UserNameHeader(), "", 0))
            return RefuseForHeader(pfc, url, config.UserNameHeader(), verdict);
        return SF_STATUS_REQ_NEXT_NOTIFICATION;
    case CGateVerdict::Action::kPassAuthorised:
        break;
    }

    if (verdict.cookie == CGateVerdict::SessionCookie::kClear)
        ClearCookie(pfc, kSessionCookieName);
    else if (verdict.cookie == CGateVerdict::SessionCookie::kReissue)
        SetCookie(pfc, config.Secret(), verdict.newExpiry, verdict.User());
    // A valid session, but the application would not learn whose: refused, not passed.
    if (!SetUserNameHeader(pfc, pHeaders, config.UserNameHeader(), verdict.UserText(),
                           verdict.User().size()))
        return RefuseForHeader(pfc, url, config.UserNameHeader(), verdict);
    for (size_t i = 0; logging && i < verdict.ClosingLineCount(); ++i)
        Log(verdict.ClosingLine(i), url);
    if (verdict.DeniedAfterHeader())
    {
        SendAccessDenied(pfc);
        return SF_STATUS_REQ_FINISHED;
    }
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
}
