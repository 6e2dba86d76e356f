// The request gate: for every request the web server serves, decide whether it passes
// unchanged, passes as an authorised request, is sent to the login page or is refused.
//
// Every path rule tests the path that the server will serve, not the URL as the client spelled
// it. Two readings of that path are made: the server's own (the "URL" server variable, the path
// as the server has decoded and resolved it, when the server offers one) and the filter's own
// normalization of the raw URL (see RequestPath.h). A request is exempt only when a rule holds
// for every reading and every reading is safe; it is refused when any reading lies under the
// blocked path. The rule paths (list entries and the login-process paths) are normalized the
// same way, so that both sides of a comparison are spelled alike.
#include "filter/COstragate.h"

#include "filter/RequestPath.h"
#include "filter/TextUtils.h"
#include "settings/CSettings.h"
#include "settings/DebugLog.h"

#include <cstring>
#include <string_view>

namespace
{

// Reads from the server go into a buffer of this size (as in Responses.cpp).
constexpr DWORD kReadBufferSize = 4096;

const char kReturnAddressCookieName[] = "CORVANE_URL=";

// The pages of the login process under the virtual web path, in the order they are tested; a
// request whose path begins with one of them passes without a session cookie. They are the
// settings' path helpers (GetLoginPagePath, ...) without the virtual web path.
constexpr std::string_view kLoginProcessPages[] = {
    "/owalogon.asp",    // GetLoginPagePath
    "/corvane.css",     // GetStyleSheetPath
    "/image.asp",       // GetImagePagePath
    "/message.asp",     // GetMessagePagePath
    "/reset.asp",       // GetResetPagePath
    "/checkuser.asp",   // GetCheckUserPath
    "/halvet-logo.gif", // GetLogoPath
    "/owaauth.dll",     // GetOwaAuthPath
};
constexpr std::string_view kOwaAuthPage = "/owaauth.dll";
constexpr std::string_view kBinFolder = "/bin";
constexpr std::string_view kFavicon = "/favicon.ico";

bool BeginsWith(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The virtual web path normalized like a request path, without a final "/": each page's path is
// then this text followed by the page's name. Normalizing the joined text gives the same.
class CLoginPaths
{
public:
    explicit CLoginPaths(const CString& virtualWebPath) : m_path(virtualWebPath.view())
    {
        // A virtual web path too long for any request can be the beginning of none.
        m_bUsable = (m_path.Flags() & kPathTooLong) == 0;
        m_base = m_path.View();
        if (!m_base.empty() && m_base.back() == '/')
            m_base.remove_suffix(1);
    }

    // True when `path` begins with the virtual web path followed by `page`.
    bool PathBeginsWith(std::string_view path, std::string_view page) const
    {
        return m_bUsable && BeginsWith(path, m_base) &&
               BeginsWith(path.substr(m_base.size()), page);
    }
    // The same, with every run of "/" in `path` read as one: a file system, and many servers
    // behind a proxy, serve "/a//b" as "/a/b".
    bool PathBeginsWithMergingSlashes(std::string_view path, std::string_view page) const
    {
        if (!m_bUsable)
            return false;
        size_t i = 0;
        for (std::string_view piece : {m_base, page})
        {
            for (char ch : piece)
            {
                if (i >= path.size() || path[i] != ch)
                    return false;
                ++i;
                while (ch == '/' && i < path.size() && path[i] == '/')
                    ++i;
            }
        }
        return true;
    }
    bool PathEquals(std::string_view path, std::string_view page) const
    {
        return path.size() == m_base.size() + page.size() && PathBeginsWith(path, page);
    }

private:
    CRequestPath m_path;
    std::string_view m_base;
    bool m_bUsable = false;
};

// True when `path` begins with `entry`, both lower-cased and the entry normalized like a path.
bool PathBeginsWithEntry(std::string_view path, const CString& entry)
{
    CRequestPath normalized(entry.view());
    std::string_view prefix = normalized.View();
    if ((normalized.Flags() & kPathTooLong) != 0)
        prefix = entry.view(); // longer than any path the server hands over: never a prefix
    if (path.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
    {
        if (AsciiToLower(path[i]) != AsciiToLower(prefix[i]))
            return false;
    }
    return true;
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

DWORD COstragate::OnPreprocHeaders(CHttpFilterContext* pfc, PHTTP_FILTER_PREPROC_HEADERS pHeaders)
{
    // The URL as it arrived: logged, and handed back to the login page as the return address.
    const CString url = GetRequestHeader(pfc, pHeaders, "URL");
    DebugLog("Testing path: %s\n", url.GetString());

    // An empty URL could not be read (absent, or longer than the read buffer): its path is
    // unknown, so no rule may exempt it.
    const bool readable = !url.IsEmpty();
    const CRequestPath ownReading(url.view());

    // The server's reading, taken as it is apart from case (it is decoded already).
    char serverBuffer[kReadBufferSize];
    DWORD serverSize = kReadBufferSize;
    const bool offered =
        pfc->GetServerVariable(const_cast<LPSTR>("URL"), serverBuffer, &serverSize) != FALSE;
    const std::string_view serverText(serverBuffer,
                                      offered ? strnlen(serverBuffer, kReadBufferSize) : 0);
    const CRequestPath serverReading(serverText, RequestPathInput::kDecodedPath);

    std::string_view readings[2];
    size_t count = 0;
    if (readable)
        readings[count++] = ownReading.View();
    if (offered)
        readings[count++] = serverReading.View();
    const std::string_view path = offered ? serverReading.View() : ownReading.View();
    const auto forEvery = [&](auto&& rule)
    {
        for (size_t i = 0; i < count; ++i)
        {
            if (!rule(readings[i]))
                return false;
        }
        return true;
    };
    const auto forAny = [&](auto&& rule)
    { return !forEvery([&](std::string_view p) { return !rule(p); }); };

    const bool safe = ownReading.IsSafe() && (!offered || serverReading.IsSafe());
    const bool mayBeExempt = readable && safe;
    if (readable && !safe)
        DebugLog("Path unsafe to normalize: no exemption\n");

    const CLoginPaths loginPaths(m_pSettings->GetVirtualWebPath());
    bool exempt = false;
    if (mayBeExempt)
    {
        const CString address = GetServerVariableString(pfc, "REMOTE_ADDR");
        if (!address.IsEmpty() && IsExcludedAddress(address))
        {
            DebugLog("Path exempt: remote address");
            exempt = true;
        }

        if (forEvery([&](std::string_view p) { return IsExcludedPath(p); }))
        {
            DebugLog("Path explicitly excluded\n");
            exempt = true;
        }
        else if (forEvery([&](std::string_view p) { return !IsIncludedPath(p); }))
        {
            DebugLog("Path not explicitly included\n");
            exempt = true;
        }

        const bool loginProcess = forEvery(
            [&](std::string_view p)
            {
                bool hit = BeginsWith(p, kFavicon);
                for (std::string_view page : kLoginProcessPages)
                    hit = hit || loginPaths.PathBeginsWith(p, page);
                return hit;
            });
        if (loginProcess)
        {
            DebugLog("Path excluded: part of login process\n");
            exempt = true;
        }
    }

    // Closed to everyone, exempt or not, under any reading; an unsafe URL is tested on its
    // best-effort path.
    if (forAny([&](std::string_view p)
               { return loginPaths.PathBeginsWithMergingSlashes(p, kBinFolder); }))
    {
        DebugLog("Path blocked: internal use only.\n");
        SendAccessDenied(pfc);
        return SF_STATUS_REQ_FINISHED;
    }

    // The OWA-auth page itself (nothing after it) always needs a session.
    if (exempt &&
        !forAny([&](std::string_view p) { return loginPaths.PathEquals(p, kOwaAuthPage); }))
    {
        // Whatever user name the client sent was not vouched for by us.
        if (!SetUserNameHeader(pfc, pHeaders, CString()))
        {
            DebugLog("Ostragate: User name header refused by the server, access denied\n");
            SendAccessDenied(pfc);
            return SF_STATUS_REQ_FINISHED;
        }
        return SF_STATUS_REQ_NEXT_NOTIFICATION;
    }

    switch (VerifySession(pfc, pHeaders, path))
    {
    case ESession::kAuthorised:
        if (!readable)
        {
            // Which path the server would serve is unknown: it may be the blocked one.
            DebugLog("Path unreadable: access denied\n");
            SendAccessDenied(pfc);
            return SF_STATUS_REQ_FINISHED;
        }
        DebugLog("Already authorised");
        return SF_STATUS_REQ_NEXT_NOTIFICATION;
    case ESession::kIdentityRefused:
        // A valid session, but the application would not learn whose: refuse, not pass.
        SendAccessDenied(pfc);
        return SF_STATUS_REQ_FINISHED;
    case ESession::kNone:
        break;
    }

    DebugLog("Not authorised: redirecting to login page\n");
    SendRedirect(pfc, m_pSettings->GetLoginPagePath(), kReturnAddressCookieName, UrlEncode(url));
    return SF_STATUS_REQ_FINISHED;
}
