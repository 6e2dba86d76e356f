// The request gate: for every request the web server serves, decide whether it passes
// unchanged, passes as an authorised request, is sent to the login page or is refused. The
// decision itself is DecideGate (GateDecision.h); here the request is read through the server
// and the verdict carried out. The three rule predicates read the settings themselves, for
// callers outside the request path.
#include "filter/COstragate.h"

#include "filter/CookieMint.h"
#include "filter/GateConfig.h"
#include "filter/GateDecision.h"
#include "filter/RequestPath.h"
#include "filter/TextUtils.h"
#include "platform/base/DebugLog.h"
#include "platform/base/DebugOutput.h"
#include "settings/CSettings.h"

#include <cstring>
#include <string_view>

namespace
{

bool BeginsWith(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// True when `path` begins with `entry`, both lower-cased and the entry normalized like a path.
bool PathBeginsWithEntry(std::string_view path, const CString& entry)
{
    CRequestPath normalized(entry.view());
    std::string_view prefix = normalized.View();
    if ((normalized.Flags() & kPathTooLong) != 0)
        prefix = entry.view(); // longer than any path the server hands over: never a prefix
    return BeginsWithIgnoringCase(path, prefix);
}

bool PathBeginsWithAny(std::string_view path, const CStringArray& entries)
{
    for (const CString& entry : entries)
    {
        if (PathBeginsWithEntry(path, entry))
            return true;
    }
    return false;
}

} // namespace

bool COstragate::IsExcludedAddress(const CString& address)
{
    // Exact prefixes: "192.168." covers a whole network, "10.0.0.1" also 10.0.0.15.
    for (const CString& entry : m_pSettings->GetExcludedAddresses())
    {
        if (BeginsWith(address.view(), entry.view()))
            return true;
    }
    return false;
}

bool COstragate::IsExcludedPath(const CString& path) { return IsExcludedPath(path.view()); }

bool COstragate::IsIncludedPath(const CString& path) { return IsIncludedPath(path.view()); }

bool COstragate::IsExcludedPath(std::string_view path)
{
    // An included-paths list switches the exclusions off.
    if (!m_pSettings->GetIncludedPaths().IsEmpty())
        return false;
    return PathBeginsWithAny(path, m_pSettings->GetExcludedPaths());
}

bool COstragate::IsIncludedPath(std::string_view path)
{
    const CStringArray& included = m_pSettings->GetIncludedPaths();
    if (included.IsEmpty())
        return true;
    return PathBeginsWithAny(path, included);
}

namespace
{

// Reads from the server go into a buffer of this size (as in Responses.cpp): a value of up to
// 4095 bytes and its NUL is read whole, anything longer reads as absent.
constexpr DWORD kReadBufferSize = 4096;

std::string_view BufferText(BOOL read, const char* buffer)
{
    return read ? std::string_view(buffer, strnlen(buffer, kReadBufferSize)) : std::string_view();
}

void Log(EGateLine line, const char* url = "")
{
    if (line == EGateLine::kTestingPath)
        DebugLog(GateLineText(line), url);
    else
        DebugLog("%s", GateLineText(line));
}

} // namespace

DWORD COstragate::RefuseForHeader(CHttpFilterContext* pfc)
{
    Log(EGateLine::kHeaderRefused);
    SendAccessDenied(pfc);
    return SF_STATUS_REQ_FINISHED;
}

DWORD COstragate::OnPreprocHeaders(CHttpFilterContext* pfc, PHTTP_FILTER_PREPROC_HEADERS pHeaders)
{
    // The configuration compiled at start-up; a filter whose settings were attached without it
    // compiles one for this request (apart, so that the common case does not set aside room
    // for it).
    if (m_pConfig != nullptr)
        return Gate(pfc, pHeaders, *m_pConfig);
    return Gate(pfc, pHeaders, CGateConfig(*m_pSettings));
}

DWORD COstragate::Gate(CHttpFilterContext* pfc, PHTTP_FILTER_PREPROC_HEADERS pHeaders,
                       const CGateConfig& config)
{
    char url[kReadBufferSize];
    char serverPath[kReadBufferSize];
    char address[kReadBufferSize];
    char cookie[kReadBufferSize];
    DWORD size = kReadBufferSize;
    CGateRequest request;
    // The URL as it arrived: logged, and handed back to the login page as the return address.
    request.url =
        BufferText(pHeaders->GetHeader(pfc->m_pFC, const_cast<LPSTR>("URL"), url, &size), url);
    if (request.url.empty())
        url[0] = '\0';
    // The server's own reading of the path, when it offers one.
    size = kReadBufferSize;
    request.serverPathOffered =
        pfc->GetServerVariable(const_cast<LPSTR>("URL"), serverPath, &size) != FALSE;
    request.serverPath = BufferText(request.serverPathOffered, serverPath);
    size = kReadBufferSize;
    request.clientAddress = BufferText(
        pfc->GetServerVariable(const_cast<LPSTR>("REMOTE_ADDR"), address, &size), address);
    size = kReadBufferSize;
    request.cookieHeader = BufferText(
        pHeaders->GetHeader(pfc->m_pFC, const_cast<LPSTR>("Cookie:"), cookie, &size), cookie);
    request.now = m_clock.Now();

    CGateVerdict verdict;
    DecideGate(config, request, verdict);
    return CarryOut(pfc, pHeaders, config, url, verdict);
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
        SendLoginRedirect(pfc, config.LoginPagePath(), url);
        return SF_STATUS_REQ_FINISHED;
    case CGateVerdict::Action::kPass:
        // Whatever user name the client sent was not vouched for by us.
        if (!SetUserNameHeader(pfc, pHeaders, config.UserNameHeader(), "", 0))
            return RefuseForHeader(pfc);
        return SF_STATUS_REQ_NEXT_NOTIFICATION;
    case CGateVerdict::Action::kPassAuthorised:
        break;
    }

    if (verdict.cookie == CGateVerdict::SessionCookie::kClear)
        ClearCookie(pfc, kSessionCookieName);
    else if (verdict.cookie == CGateVerdict::SessionCookie::kReissue)
        AddReissuedCookie(pfc, verdict.ReissuedLine());
    // A valid session, but the application would not learn whose: refuse, not pass.
    if (!SetUserNameHeader(pfc, pHeaders, config.UserNameHeader(), verdict.UserText(),
                           verdict.User().size()))
        return RefuseForHeader(pfc);
    for (size_t i = 0; logging && i < verdict.ClosingLineCount(); ++i)
        Log(verdict.ClosingLine(i), url);
    if (verdict.DeniedAfterHeader())
    {
        SendAccessDenied(pfc);
        return SF_STATUS_REQ_FINISHED;
    }
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
}
