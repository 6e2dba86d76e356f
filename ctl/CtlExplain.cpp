// explain: the gate's own decision, on the configuration compiled from config.xml as the filter
// compiles it, for one request described on the command line.
#include "ctl/Ctl.h"
#include "platform/text/TextBytes.h"

#include "filter/GateAudit.h"
#include "filter/GateConfig.h"
#include "filter/GateDecision.h"
#include "filter/SessionCookie.h"
#include "filter/TextUtils.h"
#include "hosts/common/HostText.h"

#include <ctime>
#include <memory>

namespace
{

// One row of the table that explains a decision in words. The short word printed before the
// meaning comes from GateReasonWord, so the table holds only the explanation.
struct ReasonMeaning
{
    EGateReason reason;
    const char* meaning;
};

// What each of the decision's one-word reasons means.
const ReasonMeaning kReasons[] = {
    {EGateReason::kExempt, "a rule lets the request pass without a session"},
    {EGateReason::kBlockedPath, "under the login pages' bin folder, refused to everyone"},
    {EGateReason::kNoCookie, "no session cookie, or one too short"},
    {EGateReason::kBadSignature,
     "the session cookie is not signed with CookieSecret (nor PreviousCookieSecret)"},
    {EGateReason::kExpired, "the session cookie has expired"},
    {EGateReason::kLoggedOut, "a valid session on the logout path: the cookie is cleared"},
    {EGateReason::kReissued, "a valid session in its refresh window: the cookie is re-issued"},
    {EGateReason::kPreviousSecret,
     "a valid session signed with PreviousCookieSecret: the cookie is re-issued under "
     "CookieSecret"},
    {EGateReason::kAuthorised, "a valid session"},
    {EGateReason::kPathUnreadable, "a valid session, but the URL could not be read"},
    {EGateReason::kHeaderRefused, "the server would not take the user-name header"},
    {EGateReason::kRevoked,
     "a session that was revoked (RevokedSessions, \"ostractl revoke\"): the user signs in again"},
};

std::string ReasonText(EGateReason reason)
{
    for (const ReasonMeaning& words : kReasons)
    {
        if (words.reason == reason)
            return std::string(GateReasonWord(reason)) + ": " + words.meaning;
    }
    // Reached when a reason has no row in kReasons. A reason added to the gate needs a row there,
    // or explain prints only this mark for it.
    return "?";
}

// A debug line as the filter writes it, without its line end.
std::string LineText(EGateLine line, std::string_view url)
{
    CString text;
    // The text of this one line is a format string with a place for the URL; the others are copied
    // as they are and must not be run through Format. The string_view is copied into a std::string
    // because %s needs a terminating zero, which a view does not promise.
    if (line == EGateLine::kTestingPath)
        text.Format(GateLineText(line), std::string(url).c_str());
    else
        text = GateLineText(line);
    std::string result = text.str();
    // The caller prints its own line end after escaping the text; a newline left here would be
    // escaped and shown as part of the line.
    while (!result.empty() && result.back() == '\n')
        result.pop_back();
    return result;
}

// The request target the filter sees: a path with its query; an absolute http(s) address gives
// the path it names, as the host reads it from the request line.
bool RequestTarget(const std::string& given, std::string& url)
{
    url = std::string(isapi_host::RequestLineUrl(given));
    if (url == given && given.find("://") != std::string::npos)
    {
        // "http://host" without a path asks for "/".
        const size_t authority = given.find("://") + 3;
        if (given.find('/', authority) == std::string::npos)
            url = "/";
    }
    // Whatever came out must be a path from the root; an empty text or a bare word makes
    // ExplainVerb report a usage error.
    return !url.empty() && url[0] == '/';
}

} // namespace

// Builds the request that the gate would see, lets DecideGate judge it, and prints the verdict
// followed by its effects on cookie, header and debug log. The gate's own functions do the
// deciding and minting; this method prepares their input and puts the outcome into words.
int ExplainVerb(const CtlContext& context, const CtlExplainRequest& request)
{
    std::string url;
    // The argument is checked before the settings are loaded, so a mistyped address is reported
    // even if the configuration has troubles of its own.
    if (!RequestTarget(request.url, url))
    {
        std::fprintf(context.err,
                     "ostractl: \"%s\" is not a request path (\"/exchange/\") or an http:// or "
                     "https:// address\n",
                     VisibleText(request.url).c_str());
        return kCtlBadUsage;
    }
    CCtlSettings settings(context.configDir.c_str());
    if (int status = LoadForReading(context, settings, false); status != kCtlOk)
        return status;
    // Kept for the closing note: with no file the explanation goes on with the defaults, and the
    // reader has to be told so.
    const bool noFile = settings.GetLoadOutcome() == CLocalSettings::LoadOutcome::NoFile;
    const CGateConfig config(settings);
    // The clock is read once. Minting, the decision and the remaining seconds printed later all
    // use this value, so they cannot disagree by a second.
    const int64_t now = static_cast<int64_t>(std::time(nullptr));

    // The Cookie header.
    std::string cookieHeader;
    std::string cookieText = "no session cookie";
    // A user name takes precedence: if both a user and a cookie are given, the cookie is ignored.
    if (!request.user.empty())
    {
        // The cookie is dated back by the given age. With an idle time of 900 s, an age of 600
        // gives one that expires in 300 s, and an age of 1000 gives one that expired 100 s ago,
        // which makes it possible to try out the refresh and expiry rules.
        const int64_t expiry = now - request.age + static_cast<int64_t>(config.IdleTime());
        cookieHeader = std::string(kSessionCookieName) +
                       MintCookieValue(settings.GetCookieSecret().view(), expiry, request.user);
        cookieText = "a session cookie for " + VisibleText(request.user) + " issued " +
                     std::to_string(request.age) + " s ago, minted with CookieSecret";
    }
    else if (!request.cookie.empty())
    {
        // Accepts either a whole Cookie header or just the value, and puts the name in front when
        // it is not there. The name constant is joined directly to the value, so it has to carry
        // its own separator.
        cookieHeader = request.cookie.find(kSessionCookieName) != std::string::npos
                           ? request.cookie
                           : kSessionCookieName + request.cookie;
        cookieText = "the session cookie given";
    }

    // The path as Apache will serve it, where it reads the path as it was sent; otherwise only
    // the filter's own reading is made.
    const std::string path = url.substr(0, url.find('?'));
    size_t length = 0;
    CGateRequest gateRequest;
    gateRequest.url = url;
    // The server's path is offered only if the whole path was read as sent. If the reading stopped
    // early, `length` falls short of the path's size and the gate works from the URL alone, which
    // the note near the end mentions.
    gateRequest.serverPathOffered =
        isapi_host::PathReadAsSent(path.c_str(), true, length) && length == path.size();
    if (gateRequest.serverPathOffered)
        gateRequest.serverPath = path;
    gateRequest.clientAddress = request.from;
    gateRequest.cookieHeader = cookieHeader;
    gateRequest.now = now;
    gateRequest.fetchMode = request.fetchMode;
    gateRequest.requestedWith = request.requestedWith;
    auto verdict = std::make_unique<CGateVerdict>();
    DecideGate(config, gateRequest, *verdict);

    FILE* out = context.out;
    // What came from the command line is echoed with its control bytes escaped: a line break
    // in a URL must not print a verdict line of its own.
    std::fprintf(out, "request: %s from %s, %s\n", VisibleText(url).c_str(),
                 request.from.empty() ? "no client address (the address rule is skipped)"
                                      : VisibleText(request.from).c_str(),
                 cookieText.c_str());
    const std::string& header = config.UserNameHeader();
    // The configured header carries one closing character after the name. It is cut off because
    // the output adds its own ": ". An empty header is handled apart, since size() - 1 would wrap
    // around.
    const std::string headerName = header.empty() ? "" : header.substr(0, header.size() - 1);
    switch (verdict->action)
    {
    case CGateVerdict::Action::kPass:
        std::fprintf(out, "verdict: pass\n");
        break;
    case CGateVerdict::Action::kPassAuthorised:
        // An authorised request can still end in a refusal once the header step has been reached,
        // so the action alone does not settle the verdict; the same test is repeated below for the
        // header and the "Access Denied" line.
        if (verdict->DeniedAfterHeader())
            std::fprintf(out, "verdict: 403\n");
        else
            std::fprintf(out, "verdict: pass as user %s\n", VisibleText(verdict->User()).c_str());
        break;
    case CGateVerdict::Action::kRedirect:
    {
        std::string encoded;
        // The return address is shown URL-encoded, not escaped by VisibleText like the other
        // echoes of the request.
        AppendUrlEncoded(encoded, url);
        std::fprintf(out, "verdict: redirect to %s, return address %s\n",
                     config.LoginPagePath().c_str(), encoded.c_str());
        break;
    }
    case CGateVerdict::Action::kAccessDenied:
        std::fprintf(out, "verdict: 403\n");
        break;
    case CGateVerdict::Action::kUnauthorized:
        std::fprintf(out,
                     "verdict: 401 (not a page load; BackgroundRequests401 is on), login page "
                     "%s in X-Login-Location\n",
                     config.LoginPagePath().c_str());
        break;
    }
    std::fprintf(out, "rule: %s\n", ReasonText(verdict->reason).c_str());
    // Cookie handling is described only for an authorised request; the other actions print no
    // cookie line.
    if (verdict->action == CGateVerdict::Action::kPassAuthorised)
    {
        switch (verdict->cookie)
        {
        case CGateVerdict::SessionCookie::kKeep:
            std::fprintf(out, "cookie: kept, as it is\n");
            break;
        case CGateVerdict::SessionCookie::kReissue:
            // The new value is kept out of the output, because whoever could read it would hold a
            // working session. The cast matches %lld, as int64_t is not long long on every
            // platform. The temporary string with the attributes lives until fprintf returns.
            std::fprintf(out,
                         "cookie: re-issued, expiring in %lld s (Set-Cookie: %s<new value, not "
                         "shown>%s)\n",
                         static_cast<long long>(verdict->newExpiry - now), kSessionCookieName,
                         std::string(SessionCookieAttributes(false)).c_str());
            break;
        case CGateVerdict::SessionCookie::kClear:
            std::fprintf(out, "cookie: cleared (Set-Cookie: %s%s; path=/)\n", kSessionCookieName,
                         kExpiredCookieDate);
            break;
        }
        // No header line is printed for a request that ends in 403, because the site does not get
        // to see it.
        if (!verdict->DeniedAfterHeader())
        {
            if (headerName.empty())
                std::fprintf(out, "header: none (UsernameHeader is empty)\n");
            else
                std::fprintf(out, "header: %s: %s\n", headerName.c_str(),
                             VisibleText(verdict->User()).c_str());
        }
    }
    else if (verdict->action == CGateVerdict::Action::kPass)
    {
        // A request that passes without a session carries no verified user, so a copy of the
        // header sent by the client is removed. With no header configured there is nothing to
        // remove.
        if (headerName.empty())
            std::fprintf(out, "header: none (UsernameHeader is empty)\n");
        else
            std::fprintf(out, "header: %s removed\n", headerName.c_str());
    }
    std::fprintf(out, "debug lines:\n");
    // The verdict keeps its lines in two groups, and the closing lines are printed after the
    // others. Each is escaped as a whole, since a line may contain the URL from the command line.
    for (size_t i = 0; i < verdict->LineCount(); ++i)
        std::fprintf(out, "  %s\n", VisibleText(LineText(verdict->Line(i), url)).c_str());
    for (size_t i = 0; i < verdict->ClosingLineCount(); ++i)
        std::fprintf(out, "  %s\n", VisibleText(LineText(verdict->ClosingLine(i), url)).c_str());
    // The filter's 403 page writes its own line (filter/COstragate.cpp, SendAccessDenied); the
    // end-to-end table holds the two to the same text.
    if (verdict->action == CGateVerdict::Action::kAccessDenied || verdict->DeniedAfterHeader())
        std::fprintf(out, "  Access Denied\n");
    if (!gateRequest.serverPathOffered)
        std::fprintf(out, "note: Apache decodes or resolves this path before it serves it; its "
                          "reading was not made here, only the filter's own\n");
    if (noFile)
        std::fprintf(out, "note: there is no %s yet: the defaults, and no CookieSecret\n",
                     settings.GetConfigPath().GetString());
    // The status says that the question was answered, not that access was granted: a 403 or a
    // redirect returns kCtlOk as well, so scripts must read the "verdict:" line.
    return kCtlOk;
}
