// The gate's verdicts, through the test host: what each kind of request gets, with the status
// returned, the bytes written, the response-header lines, the request-header changes and the
// exact debug lines.
#include "GateTableSupport.h"

namespace
{

// Fills in only the name, the URL and the expected debug lines. Every other field keeps its
// GateCase default until the row itself sets it, so rows that need a cookie, an address or a
// setting add it to the returned value before pushing it.
GateCase Pass(std::string name, std::string url, Lines debug)
{
    GateCase c;
    c.name = std::move(name);
    c.request.url = url;
    c.debug = std::move(debug);
    return c;
}

// The return address is a separate argument, already percent-encoded: "/exchange/" is expected as
// "%2Fexchange%2F". Writing it out by hand keeps the expected bytes independent of the gate's own
// encoding. The finished status tells the server that the filter has answered and the request goes
// no further.
GateCase Redirect(std::string name, std::string url, std::string returnAddress, Lines debug)
{
    GateCase c;
    c.name = std::move(name);
    c.request.url = url;
    c.status = SF_STATUS_REQ_FINISHED;
    c.written = RedirectBytes(returnAddress);
    c.debug = std::move(debug);
    return c;
}

// Ends the request with the same status as a redirect, so only the written bytes and the debug
// lines tell a denial from a trip to the login page.
GateCase Blocked(std::string name, std::string url, Lines debug)
{
    GateCase c;
    c.name = std::move(name);
    c.request.url = url;
    c.status = SF_STATUS_REQ_FINISHED;
    c.written = kAccessDeniedBytes;
    c.debug = std::move(debug);
    return c;
}

std::vector<GateCase> Rows()
{
    std::vector<GateCase> rows;
    // Its expiry lies far enough ahead that nothing is re-issued; the row with an expiry of kNow +
    // 100 is the one that expects a new cookie.
    const std::string kValid = "CORVANE=" + ReferenceCookie(kNow + 3600, "alice");

    // Login-process paths pass unchanged, in any case, with a query.
    rows.push_back(
        Pass("login page with query", "/exchweb/bin/auth/owalogon.asp?reason=0",
             {TestingLine("/exchweb/bin/auth/owalogon.asp?reason=0"), kLoginProcessLine}));
    // Matching ignores case, yet the testing line must show the URL as it was sent.
    rows.push_back(Pass("login page in other case", "/Exchweb/Bin/Auth/OwaLogon.asp",
                        {TestingLine("/Exchweb/Bin/Auth/OwaLogon.asp"), kLoginProcessLine}));
    for (const char* page : {"/corvane.css", "/image.asp", "/message.asp", "/reset.asp",
                             "/checkUser.asp", "/halvet-logo.gif"})
    {
        std::string url = std::string("/exchweb/bin/auth") + page;
        rows.push_back(
            Pass(std::string("login process ") + page, url, {TestingLine(url), kLoginProcessLine}));
    }
    rows.push_back(Pass("favicon at the root", "/favicon.ico",
                        {TestingLine("/favicon.ico"), kLoginProcessLine}));
    // Only the root path is a login resource. The same file name in another directory needs a
    // session like any other URL.
    rows.push_back(
        Redirect("favicon elsewhere", "/images/favicon.ico", "%2Fimages%2Ffavicon.ico",
                 {TestingLine("/images/favicon.ico"), kNoCookieLine, kNotAuthorisedLine}));

    // The OWA-auth page: exactly it needs a session, anything below it is a login page.
    rows.push_back(Redirect("owaauth exact without cookie", "/exchweb/bin/auth/owaauth.dll",
                            "%2Fexchweb%2Fbin%2Fauth%2Fowaauth.dll",
                            {TestingLine("/exchweb/bin/auth/owaauth.dll"), kLoginProcessLine,
                             kNoCookieLine, kNotAuthorisedLine}));
    {
        // The excluded address is recognised and logged, but does not exempt this one page:
        // without a cookie the request is still redirected. The return address keeps the capitals
        // of the request.
        GateCase c =
            Redirect("owaauth exact from excluded address", "/exchweb/bin/auth/OwaAuth.dll",
                     "%2Fexchweb%2Fbin%2Fauth%2FOwaAuth.dll",
                     {TestingLine("/exchweb/bin/auth/OwaAuth.dll"), kRemoteAddressLine,
                      kLoginProcessLine, kNoCookieLine, kNotAuthorisedLine});
        c.config = {{"ExcludedAddresses", "10.0.0.1"}};
        c.request.address = "10.0.0.1";
        rows.push_back(c);
    }
    {
        // The login-process line appears here too, although it is the cookie that lets the request
        // through; without one the same URL is redirected, as in the rows above.
        GateCase c = Pass(
            "owaauth exact with valid cookie", "/exchweb/bin/auth/owaauth.dll",
            {TestingLine("/exchweb/bin/auth/owaauth.dll"), kLoginProcessLine, kAuthorisedLine});
        c.request.cookie = kValid;
        rows.push_back(c);
    }
    rows.push_back(Pass("below owaauth", "/exchweb/bin/auth/owaauth.dll/x",
                        {TestingLine("/exchweb/bin/auth/owaauth.dll/x"), kLoginProcessLine}));

    // The blocked path, for everyone.
    rows.push_back(
        Blocked("blocked path", "/exchweb/bin/auth/bin/x.dll",
                {TestingLine("/exchweb/bin/auth/bin/x.dll"), kBlockedLine, kAccessDeniedLine}));
    {
        // The block outranks the address exemption. The address line still comes first, because
        // that match is logged before the request is refused.
        GateCase c = Blocked("blocked path from excluded address", "/exchweb/bin/auth/bin/x.dll",
                             {TestingLine("/exchweb/bin/auth/bin/x.dll"), kRemoteAddressLine,
                              kBlockedLine, kAccessDeniedLine});
        c.config = {{"ExcludedAddresses", "10.0.0.1"}};
        c.request.address = "10.0.0.1";
        rows.push_back(c);
    }
    {
        // No authorised line is expected: a valid session neither lifts the block nor shows up in
        // the log.
        GateCase c =
            Blocked("blocked path with valid cookie", "/exchweb/bin/auth/bin/x.dll",
                    {TestingLine("/exchweb/bin/auth/bin/x.dll"), kBlockedLine, kAccessDeniedLine});
        c.request.cookie = kValid;
        rows.push_back(c);
    }

    // Client addresses are compared as addresses: an entry is an address or a network.
    {
        GateCase c = Pass("address inside a network entry", "/exchange/",
                          {TestingLine("/exchange/"), kRemoteAddressLine});
        c.config = {{"ExcludedAddresses", "192.168.;10.0.0.0/28"}};
        c.request.address = "10.0.0.15";
        rows.push_back(c);
    }
    {
        GateCase c =
            Redirect("address that merely begins with an entry", "/exchange/", "%2Fexchange%2F",
                     {TestingLine("/exchange/"), kNoCookieLine, kNotAuthorisedLine});
        c.config = {{"ExcludedAddresses", "192.168.;10.0.0.1"}};
        c.request.address = "10.0.0.15";
        rows.push_back(c);
    }
    {
        GateCase c = Redirect("address not covered", "/exchange/", "%2Fexchange%2F",
                              {TestingLine("/exchange/"), kNoCookieLine, kNotAuthorisedLine});
        c.config = {{"ExcludedAddresses", "10.0.0.1"}};
        c.request.address = "10.0.0.2";
        rows.push_back(c);
    }
    {
        // An empty address matches no entry, so the client falls back to needing a session.
        GateCase c = Redirect("no client address", "/exchange/", "%2Fexchange%2F",
                              {TestingLine("/exchange/"), kNoCookieLine, kNotAuthorisedLine});
        c.config = {{"ExcludedAddresses", "10.0.0.1"}};
        c.request.address = "";
        rows.push_back(c);
    }

    // The two list modes.
    {
        // The path matches both lists. Once IncludedPaths is set it alone decides, so the request
        // needs a session and no excluded line is logged.
        GateCase c = Redirect(
            "included mode ignores exclusions", "/exchange/public/x", "%2Fexchange%2Fpublic%2Fx",
            {TestingLine("/exchange/public/x"), kNoCookieLine, kNotAuthorisedLine});
        c.config = {{"IncludedPaths", "/exchange"}, {"ExcludedPaths", "/exchange/public"}};
        rows.push_back(c);
    }
    {
        // Same settings as the row above, but this path lies outside /exchange and passes without
        // a cookie. The reason logged is that it is not included, not that it is excluded.
        GateCase c = Pass("included mode passes the rest", "/public/x",
                          {TestingLine("/public/x"), kNotIncludedLine});
        c.config = {{"IncludedPaths", "/exchange"}, {"ExcludedPaths", "/exchange/public"}};
        rows.push_back(c);
    }
    {
        GateCase c = Pass("included mode entry in other case", "/Other/x",
                          {TestingLine("/Other/x"), kNotIncludedLine});
        c.config = {{"IncludedPaths", "/Exchange;/Public"}};
        rows.push_back(c);
    }
    {
        GateCase c = Pass("excluded mode ignoring case", "/public/x",
                          {TestingLine("/public/x"), kExcludedLine});
        c.config = {{"ExcludedPaths", "/Public"}};
        rows.push_back(c);
    }
    {
        GateCase c = Pass("every exemption is logged", "/exchweb/bin/auth/owalogon.asp",
                          {TestingLine("/exchweb/bin/auth/owalogon.asp"), kRemoteAddressLine,
                           kExcludedLine, kLoginProcessLine});
        c.config = {{"ExcludedPaths", "/exchweb"}, {"ExcludedAddresses", "10."}};
        c.request.address = "10.1.2.3";
        rows.push_back(c);
    }

    // A URL that cannot be read: never exempt, checked for a session.
    {
        // If it could be read, /public/x would pass in this mode as not included. The gate sees an
        // empty URL instead, hence the empty testing line and the empty return address; the real
        // URL is set on the request to show that it has no influence.
        GateCase c = Redirect("unreadable url in included mode", "", "",
                              {TestingLine(""), kNoCookieLine, kNotAuthorisedLine});
        c.config = {{"IncludedPaths", "/exchange"}};
        c.request.url = "/public/x";
        c.request.urlUnreadable = true;
        rows.push_back(c);
    }
    {
        // The address matches the entry exactly, yet not even the address line is expected: with
        // an unreadable URL the exemption is not granted.
        GateCase c = Redirect("unreadable url from excluded address", "", "",
                              {TestingLine(""), kNoCookieLine, kNotAuthorisedLine});
        c.config = {{"ExcludedAddresses", "10.0.0.1"}};
        c.request.address = "10.0.0.1";
        c.request.urlUnreadable = true;
        rows.push_back(c);
    }
    {
        // Whether it names the blocked path is unknown: refused even with a session.
        GateCase c = Blocked("unreadable url with valid cookie", "",
                             {TestingLine(""), kUnreadablePathLine, kAccessDeniedLine});
        c.request.urlUnreadable = true;
        c.request.cookie = kValid;
        rows.push_back(c);
    }

    // The return address keeps the URL as it arrived.
    rows.push_back(Redirect("return address", "/exchange/", "%2Fexchange%2F",
                            {TestingLine("/exchange/"), kNoCookieLine, kNotAuthorisedLine}));
    rows.push_back(Redirect("return address in its own case", "/Exchange/Inbox",
                            "%2FExchange%2FInbox",
                            {TestingLine("/Exchange/Inbox"), kNoCookieLine, kNotAuthorisedLine}));
    // The percent sign is encoded as well, so "%20" becomes "%2520" and decoding once gives back
    // the URL as sent. Encoding "?", "=" and "&" keeps the inner query from being taken for
    // parameters of the login page's own URL.
    rows.push_back(
        Redirect("return address with query and escapes", "/Exchange/a%20b/?Cmd=x&y=1",
                 "%2FExchange%2Fa%2520b%2F%3FCmd%3Dx%26y%3D1",
                 {TestingLine("/Exchange/a%20b/?Cmd=x&y=1"), kNoCookieLine, kNotAuthorisedLine}));
    {
        GateCase c =
            Redirect("redirect to a configured virtual web path", "/exchange/", "%2Fexchange%2F",
                     {TestingLine("/exchange/"), kNoCookieLine, kNotAuthorisedLine});
        c.config = {{"VirtualWebPath", "/Login/Pages"}};
        // Replaces the bytes that Redirect filled in for the default login page; the return
        // address stays the same.
        c.written = RedirectBytes("%2Fexchange%2F", "/Login/Pages/owalogon.asp");
        rows.push_back(c);
    }

    // Authorised requests, with and without the user-name header.
    {
        GateCase c =
            Pass("valid cookie", "/exchange/", {TestingLine("/exchange/"), kAuthorisedLine});
        c.request.cookie = kValid;
        rows.push_back(c);
    }
    {
        // The client claims to be mallory while the cookie names alice. The gate must overwrite
        // the header, or the application behind it would see the claimed name. The setting has no
        // colon, but the header is changed under the name "X-User:".
        GateCase c = Pass("valid cookie replaces client user header", "/exchange/",
                          {TestingLine("/exchange/"), kAuthorisedLine});
        c.config = {{"UsernameHeader", "X-User"}};
        c.request.cookie = kValid;
        c.request.headers = {{"X-User:", "mallory"}};
        c.headerChanges = {{"X-User:", "alice"}};
        c.userHeaderName = "X-User:";
        c.userHeaderValue = "alice";
        rows.push_back(c);
    }
    {
        // No session is checked on an exempt page, so there is no proven name to put in the
        // header. The change to an empty value removes it, and nullopt expects it to be absent
        // afterwards; otherwise a client could supply any name here.
        GateCase c =
            Pass("exempt request loses client user header", "/exchweb/bin/auth/owalogon.asp",
                 {TestingLine("/exchweb/bin/auth/owalogon.asp"), kLoginProcessLine});
        c.config = {{"UsernameHeader", "X-User"}};
        c.request.headers = {{"X-User:", "mallory"}};
        c.headerChanges = {{"X-User:", ""}};
        c.userHeaderName = "X-User:";
        c.userHeaderValue = std::nullopt;
        rows.push_back(c);
    }
    {
        // The setting already ends in a colon here and must give the same header name as without
        // one, not a doubled colon.
        GateCase c = Pass("excluded address loses client user header", "/exchange/",
                          {TestingLine("/exchange/"), kRemoteAddressLine});
        c.config = {{"UsernameHeader", "X-User:"}, {"ExcludedAddresses", "10.0.0.1"}};
        c.request.address = "10.0.0.1";
        c.request.headers = {{"X-User:", "mallory"}};
        c.headerChanges = {{"X-User:", ""}};
        c.userHeaderName = "X-User:";
        c.userHeaderValue = std::nullopt;
        rows.push_back(c);
    }
    {
        // No header change is listed although the header is configured: the request ends with the
        // redirect, so nothing behind the gate reads it.
        GateCase c =
            Redirect("refused request keeps no user header change", "/exchange/", "%2Fexchange%2F",
                     {TestingLine("/exchange/"), kNoCookieLine, kNotAuthorisedLine});
        c.config = {{"UsernameHeader", "X-User"}};
        rows.push_back(c);
    }
    {
        // With an expiry of kNow + 100 the session is close enough to its end to be renewed: the
        // response carries a new cookie for the same user, valid until kNow + 300. The debug lines
        // are those of any authorised request.
        GateCase c = Pass("valid cookie in the refresh window", "/exchange/",
                          {TestingLine("/exchange/"), kAuthorisedLine});
        c.request.cookie = "CORVANE=" + ReferenceCookie(kNow + 100, "alice");
        c.responseHeaders = {SessionCookieLine(ReferenceCookie(kNow + 300, "alice"))};
        rows.push_back(c);
    }
    {
        // The configured path matches regardless of case and as a beginning: "/exchange/LOGOFF"
        // covers "/Exchange/Logoff.asp?x=1". The request itself still passes as alice with her
        // name in the header, while the response clears the cookie.
        GateCase c = Pass("valid cookie on the logout path", "/Exchange/Logoff.asp?x=1",
                          {TestingLine("/Exchange/Logoff.asp?x=1"), kAuthorisedLine});
        c.config = {{"LogoutPath", "/exchange/LOGOFF"}, {"UsernameHeader", "X-User"}};
        c.request.cookie = kValid;
        c.responseHeaders = {kClearSessionCookieLine};
        c.headerChanges = {{"X-User:", "alice"}};
        rows.push_back(c);
    }
    {
        // The boundary case: an expiry equal to the current time already counts as expired.
        GateCase c = Redirect("expired cookie", "/exchange/", "%2Fexchange%2F",
                              {TestingLine("/exchange/"), kExpiredCookieLine, kNotAuthorisedLine});
        c.request.cookie = "CORVANE=" + ReferenceCookie(kNow, "alice");
        rows.push_back(c);
    }
    {
        // User and expiry are those of the valid cookie, so the signature alone can cause the
        // refusal.
        GateCase c = Redirect("cookie signed with another secret", "/exchange/", "%2Fexchange%2F",
                              {TestingLine("/exchange/"), kInvalidCookieLine, kNotAuthorisedLine});
        c.request.cookie = "CORVANE=" + ReferenceCookie(kNow + 3600, "alice", "another secret");
        rows.push_back(c);
    }
    return rows;
}

} // namespace

// Rows has internal linkage through the unnamed namespace, so this table and the one in
// RotationTableTest.cpp can both use that name.
GATE_TABLE(GateVerdict, Rows());
