// Tricks that spell a path so that a prefix test on the raw URL would misjudge it. The gate
// tests the path the server will serve, so each of them is refused: it earns no exemption, and
// the blocked path stays blocked however it is spelled.
#include "GateTableSupport.h"

#include "platform/text/CString.h"

namespace
{

std::string Encode(const std::string& url)
{
    // The return address: the URL as it arrived, URL-encoded (reference spelling).
    static const std::string keep = "$-_.+!*'(),";
    static const char hex[] = "0123456789ABCDEF";
    std::string text;
    for (char ch : url)
    {
        unsigned char byte = static_cast<unsigned char>(ch);
        if (std::isalnum(byte) || keep.find(ch) != std::string::npos)
        {
            text += ch;
        }
        else
        {
            text += '%';
            text += hex[byte >> 4];
            text += hex[byte & 15];
        }
    }
    return text;
}

// Not exempt: the session check runs and, without a cookie, the request is redirected with the
// URL exactly as it arrived.
GateCase Redirected(std::string name, std::string url, Lines between = {})
{
    GateCase c;
    c.name = std::move(name);
    c.request.url = url;
    c.status = SF_STATUS_REQ_FINISHED;
    c.written = RedirectBytes(Encode(url));
    c.debug = {TestingLine(url)};
    c.debug.insert(c.debug.end(), between.begin(), between.end());
    c.debug.push_back(kNoCookieLine);
    c.debug.push_back(kNotAuthorisedLine);
    return c;
}

GateCase Unsafe(std::string name, std::string url)
{
    return Redirected(std::move(name), std::move(url), {kUnsafePathLine});
}

GateCase Blocked(std::string name, std::string url, Lines between = {})
{
    GateCase c;
    c.name = std::move(name);
    c.request.url = url;
    c.status = SF_STATUS_REQ_FINISHED;
    c.written = kAccessDeniedBytes;
    c.debug = {TestingLine(url)};
    c.debug.insert(c.debug.end(), between.begin(), between.end());
    c.debug.push_back(kBlockedLine);
    c.debug.push_back(kAccessDeniedLine);
    return c;
}

GateCase WithConfig(GateCase c, CConfig config)
{
    c.config = std::move(config);
    return c;
}

GateCase FromExcludedAddress(GateCase c)
{
    c.config["ExcludedAddresses"] = "10.0.0.1";
    c.request.address = "10.0.0.1";
    return c;
}

GateCase WithValidCookie(GateCase c)
{
    c.request.cookie = "CORVANE=" + ReferenceCookie(kNow + 3600, "alice");
    return c;
}

std::vector<GateCase> Rows()
{
    std::vector<GateCase> rows;

    // Dot segments out of a login page into the protected site.
    rows.push_back(
        Redirected("dot segments", "/exchweb/bin/auth/owalogon.asp/../../../../exchange/"));
    rows.push_back(Redirected("single dots and dot segments",
                              "/exchweb/./bin/auth/./owalogon.asp/./../../../../exchange"));
    rows.push_back(
        Redirected("encoded dots lower case",
                   "/exchweb/bin/auth/owalogon.asp/%2e%2e/%2e%2e/%2e%2e/%2e%2e/exchange/"));
    rows.push_back(
        Redirected("encoded dots upper case",
                   "/exchweb/bin/auth/owalogon.asp/%2E%2E/%2E%2E/%2E%2E/%2E%2E/exchange/"));
    rows.push_back(Redirected("half encoded dots",
                              "/exchweb/bin/auth/owalogon.asp/.%2e/%2E./.%2E/%2e./exchange/"));
    rows.push_back(Redirected("favicon climbed out of", "/favicon.ico/../exchange/"));
    rows.push_back(Unsafe("dot segments above the root",
                          "/exchweb/bin/auth/owalogon.asp/../../../../../exchange/"));

    // Dot segments into the blocked path, and encodings of its name.
    rows.push_back(Blocked("dot segments into the blocked path",
                           "/exchweb/bin/auth/owalogon.asp/../bin/x.dll"));
    rows.push_back(Blocked("encoded letter in the blocked path", "/exchweb/bin/auth/%62in/x.dll"));
    rows.push_back(
        Blocked("fully encoded blocked path", "/%65xchweb/%62%69%6E/auth/%62%69%6e/x.dll"));
    rows.push_back(
        Blocked("doubled slashes into the blocked path", "//exchweb//bin///auth//bin//x.dll"));
    rows.push_back(Blocked("mixed case blocked path", "/EXCHWEB/Bin/AuTh/BIN/X.DLL"));
    rows.push_back(
        Blocked("blocked path with a query", "/exchweb/bin/auth/bin?/../../owalogon.asp"));
    rows.push_back(
        FromExcludedAddress(Blocked("encoded blocked path from excluded address",
                                    "/exchweb/bin/auth/%62in/x.dll", {kRemoteAddressLine})));
    rows.push_back(WithValidCookie(
        Blocked("encoded blocked path with valid cookie", "/exchweb/bin/auth/%42IN/x.dll")));

    // Encoded slashes: the servers disagree on them, so no exemption; the blocked path is still
    // found when the slash is read as one.
    rows.push_back(Unsafe("encoded slashes",
                          "/exchweb/bin/auth/owalogon.asp%2f..%2f..%2f..%2f..%2fexchange/"));
    rows.push_back(Unsafe("encoded slash after a login page", "/exchweb/bin/auth/owalogon.asp%2F"));
    rows.push_back(
        FromExcludedAddress(Blocked("encoded slash into the blocked path",
                                    "/exchweb/bin/auth%2fbin%2fx.dll", {kUnsafePathLine})));

    // Doubled slashes.
    // Doubled slashes before "..": a server that does not merge them reads the URL otherwise.
    rows.push_back(Unsafe("doubled slashes out of a login page",
                          "/exchweb/bin/auth/owalogon.asp//..//..//..//..//exchange/"));

    // A query or fragment on the OWA-auth page does not make it a different page.
    rows.push_back(Redirected("query on the OWA-auth page", "/exchweb/bin/auth/owaauth.dll?x",
                              {kLoginProcessLine}));
    rows.push_back(Redirected("empty query on the OWA-auth page", "/exchweb/bin/auth/owaauth.dll?",
                              {kLoginProcessLine}));
    rows.push_back(Redirected("fragment on the OWA-auth page", "/exchweb/bin/auth/owaauth.dll#x",
                              {kLoginProcessLine}));
    rows.push_back(Redirected("dot segment before the OWA-auth page",
                              "/exchweb/bin/auth/./owaauth.dll", {kLoginProcessLine}));
    rows.push_back(Redirected("doubled slash before the OWA-auth page",
                              "/exchweb/bin//auth//owaauth.dll", {kLoginProcessLine}));
    rows.push_back(Redirected("encoded OWA-auth page", "/exchweb/bin/auth/%4fwaauth.%64ll",
                              {kLoginProcessLine}));
    rows.push_back(Unsafe("OWA-auth page with a trailing dot", "/exchweb/bin/auth/owaauth.dll."));
    rows.push_back(
        Unsafe("OWA-auth page with a file stream", "/exchweb/bin/auth/owaauth.dll::$DATA"));
    rows.push_back(
        Unsafe("OWA-auth page with an encoded trailing blank", "/exchweb/bin/auth/owaauth.dll%20"));
    rows.push_back(FromExcludedAddress(
        Redirected("query on the OWA-auth page from excluded address",
                   "/exchweb/bin/auth/OWAAUTH.DLL?a=b", {kRemoteAddressLine, kLoginProcessLine})));

    // A backslash: one server reads it as "/", another as part of a name; neither reading may
    // earn an exemption, and the blocked path is found under the "/" reading.
    rows.push_back(
        Unsafe("a backslash", "/exchweb/bin/auth/owalogon.asp\\..\\..\\..\\..\\exchange\\"));
    rows.push_back(Unsafe("an encoded backslash",
                          "/exchweb/bin/auth/owalogon.asp%5c..%5C..%5c..%5c..%5cexchange"));
    rows.push_back(Unsafe("a backslash inside a login path", "/exchweb/bin/auth\\owalogon.asp"));
    rows.push_back(Blocked("a backslash before the blocked path", "/exchweb/bin/auth\\bin\\x.dll",
                           {kUnsafePathLine}));

    // Other spellings a server may read differently.
    rows.push_back(
        Unsafe("an encoded NUL", "/exchweb/bin/auth/owalogon.asp%00/../../../../exchange/"));
    rows.push_back(
        Unsafe("double encoding",
               "/exchweb/bin/auth/owalogon.asp/%252e%252e/%252e%252e/%252e%252e/exchange/"));
    rows.push_back(
        Unsafe("a UTF-16 escape", "/exchweb/bin/auth/owalogon.asp/%u002e%u002e/exchange/"));
    rows.push_back(Unsafe("an overlong UTF-8 slash",
                          "/exchweb/bin/auth/owalogon.asp/..%c0%af..%c0%af..%c0%afexchange/"));
    rows.push_back(Unsafe("a trailing dot on a directory", "/exchweb/bin/auth./owalogon.asp"));
    rows.push_back(Unsafe("not beginning with a slash", "exchweb/bin/auth/owalogon.asp"));
    rows.push_back(Unsafe("an absolute URL", "http://host/exchweb/bin/auth/owalogon.asp"));
    rows.push_back(Blocked("a directory stream before the blocked path",
                           "/exchweb/bin/auth::$INDEX_ALLOCATION/bin/x.dll", {kUnsafePathLine}));
    rows.push_back(Blocked("a trailing dot before the blocked path",
                           "/exchweb/bin/auth./bin./x.dll", {kUnsafePathLine}));

    // Path lists: the same spelling tricks on excluded and included paths.
    rows.push_back(WithConfig(Redirected("excluded path climbed out of", "/public/../exchange/"),
                              {{"ExcludedPaths", "/public"}}));
    rows.push_back(
        WithConfig(Redirected("included path reached by dot segments", "/other/../exchange/inbox"),
                   {{"IncludedPaths", "/exchange"}}));
    rows.push_back(WithConfig(Redirected("included path reached by escapes", "/%45xchange/inbox"),
                              {{"IncludedPaths", "/exchange"}}));
    rows.push_back(
        WithConfig(Redirected("included path reached by doubled slashes", "//exchange//inbox"),
                   {{"IncludedPaths", "/exchange"}}));
    rows.push_back(WithConfig(Unsafe("unsafe path in included mode", "/exchange%2finbox"),
                              {{"IncludedPaths", "/exchange/"}}));
    rows.push_back(
        FromExcludedAddress(Unsafe("unsafe path from excluded address", "/exchange/..\\..\\x")));

    // An overlong URL cannot be read; it is never exempt and never reaches the blocked path.
    {
        const std::string url = "/exchweb/bin/auth/owalogon.asp/" + std::string(4096, 'a');
        GateCase c = FromExcludedAddress(Redirected("an overlong path", url));
        c.written = RedirectBytes("");
        c.debug = {TestingLine(""), kNoCookieLine, kNotAuthorisedLine};
        rows.push_back(c);
    }
    {
        const std::string url = "/exchweb/bin/auth/bin/x.dll?" + std::string(4096, 'a');
        GateCase c = WithValidCookie(Blocked("an overlong path to the blocked path", url));
        c.debug = {TestingLine(""), kUnreadablePathLine, kAccessDeniedLine};
        rows.push_back(c);
    }
    {
        // 4095 bytes are read whole, and normalized like any other URL.
        const std::string url = "/exchweb/bin/auth/owalogon.asp/" +
                                std::string(4095 - 31 - 15, 'a') + "/../../../../..";
        GateCase c = Redirected("a long path read whole", url);
        // The debug line is cut to the 1023 characters a message may hold.
        c.debug[0] = TestingLine(url).substr(0, 1023);
        rows.push_back(c);
    }
    return rows;
}

GateCase WithServerUrl(GateCase c, std::string serverUrl)
{
    c.name += " (server reading)";
    c.request.serverUrl = std::move(serverUrl);
    return c;
}

// The requests that got past an earlier gate through a real server, with the server's own
// reading of each as the server offers it (default settings unless said otherwise).
std::vector<GateCase> ServerReadingRows()
{
    std::vector<GateCase> rows;

    // A segment that shrinks to nothing once its Windows tail is cut is still a segment.
    for (const std::string url :
         {"/exchweb/bin/auth/%20/../bin/x.dll", "/exchweb/bin/auth/.../../bin/x.dll",
          "/exchweb/bin/auth/%2e%2e%2e/../bin/x.dll", "/exchweb/bin/auth/:x/../bin/x.dll",
          "/exchweb/bin/auth/owalogon.asp/%20/../../bin/x.dll"})
    {
        rows.push_back(
            WithValidCookie(Blocked("shrinking segment " + url, url, {kUnsafePathLine})));
        rows.push_back(WithServerUrl(
            WithValidCookie(Blocked("shrinking segment " + url, url, {kUnsafePathLine})),
            "/exchweb/bin/auth/bin/x.dll"));
    }
    // A scheme without "//host": the server serves the path after it.
    for (const std::string url :
         {"http:/exchweb/bin/auth/bin/x.dll", "HTTPS:/exchweb/bin/auth/bin/x.dll"})
        rows.push_back(
            WithServerUrl(WithValidCookie(Blocked("scheme " + url, url, {kUnsafePathLine})),
                          "/exchweb/bin/auth/bin/x.dll"));

    // MergeSlashes Off: the server keeps the empty segment and ".." removes it.
    rows.push_back(
        WithServerUrl(Unsafe("empty segment before .. out of a page",
                             "/exchange/inbox.asp///../../exchweb/bin/auth/owalogon.asp"),
                      "/exchange/inbox.asp/exchweb/bin/auth/owalogon.asp"));
    rows.push_back(WithServerUrl(WithConfig(Unsafe("empty segment before .. into an excluded path",
                                                   "/exchange/inbox//../public/x"),
                                            {{"ExcludedPaths", "/exchange/public/"}}),
                                 "/exchange/inbox/public/x"));
    rows.push_back(
        WithServerUrl(Blocked("doubled slashes kept by the server", "/exchweb/bin/auth//bin/x.dll"),
                      "/exchweb/bin/auth//bin/x.dll"));
    rows.push_back(WithServerUrl(
        WithValidCookie(Blocked("only the server reads the blocked path",
                                "/exchweb/bin/auth/bin//../x.dll", {kUnsafePathLine})),
        "/exchweb/bin/auth/bin/x.dll"));
    // Forwarded as spelled by a server that merged the slashes for its own reading only: a
    // backend that keeps the empty segment serves the blocked path.
    rows.push_back(WithServerUrl(
        WithValidCookie(Blocked("the backend keeps the empty segment",
                                "/exchweb/bin/auth/bin//../x.dll", {kUnsafePathLine})),
        "/exchweb/bin/auth/x.dll"));
    rows.push_back(WithServerUrl(
        WithValidCookie(Blocked("the backend keeps an empty segment further back",
                                "/exchweb/bin/auth/bin//x/../../y.dll", {kUnsafePathLine})),
        "/exchweb/bin/auth/y.dll"));
    // A backslash is a name character to a server on Linux: "..\\x" is a file in the blocked
    // folder there, while a server that reads it as "/" serves a page beside the folder.
    for (const std::string url :
         {"/exchweb/bin/auth/bin/..\\x.dll", "/exchweb/bin/auth/bin/..%5cx.dll",
          "/exchweb/bin/auth/bin/..%5C..%5Cexchange/"})
    {
        rows.push_back(WithValidCookie(
            Blocked("backslash as a name character " + url, url, {kUnsafePathLine})));
        rows.push_back(WithServerUrl(
            WithValidCookie(Blocked("backslash as a name character, the server's reading " + url,
                                    url, {kUnsafePathLine})),
            "/exchweb/bin/auth/bin/..\\x.dll"));
    }

    // AllowEncodedSlashes NoDecode: the escape stays in the server's reading.
    rows.push_back(WithServerUrl(
        Unsafe("encoded slash kept by the server", "/exchweb/bin/auth/owalogon.asp%2F..%2F..%2Fx"),
        "/exchweb/bin/auth/owalogon.asp%2F..%2F..%2Fx"));
    // A dot segment with parameters, for a servlet container behind the server; the blocked
    // path under either reading of it.
    rows.push_back(
        WithServerUrl(WithValidCookie(Blocked("dot segment with parameters in the blocked path",
                                              "/exchweb/bin/auth/bin/..;/x", {kUnsafePathLine})),
                      "/exchweb/bin/auth/bin/..;/x"));
    rows.push_back(
        WithServerUrl(WithValidCookie(Blocked("dot segment with parameters into the blocked path",
                                              "/exchweb/bin/auth/x/..;/bin/y", {kUnsafePathLine})),
                      "/exchweb/bin/auth/x/..;/bin/y"));
    rows.push_back(WithServerUrl(Unsafe("dot segments with parameters",
                                        "/exchweb/bin/auth/owalogon.asp/..;/..;/..;/..;/exchange/"),
                                 "/exchweb/bin/auth/owalogon.asp/..;/..;/..;/..;/exchange/"));

    // Readings that disagree: exempt only when both are.
    rows.push_back(WithServerUrl(
        Redirected("server serves a protected path", "/exchweb/bin/auth/owalogon.asp"),
        "/exchange/inbox"));
    rows.push_back(WithServerUrl(
        Redirected("server serves a login page, the URL names a protected one", "/exchange/inbox"),
        "/exchweb/bin/auth/owalogon.asp"));
    rows.push_back(WithServerUrl(
        WithConfig(Redirected("server serves a path outside the excluded one", "/public/x"),
                   {{"ExcludedPaths", "/public/"}}),
        "/exchange/x"));
    rows.push_back(WithServerUrl(Redirected("server serves the OWA-auth page itself",
                                            "/exchweb/bin/auth/owaauth.dll/x", {kLoginProcessLine}),
                                 "/exchweb/bin/auth/owaauth.dll"));
    rows.push_back(
        WithServerUrl(Unsafe("server reading not a path", "/exchweb/bin/auth/owalogon.asp"), ""));
    rows.push_back(
        WithServerUrl(Unsafe("server reading with a backslash", "/exchweb/bin/auth/owalogon.asp"),
                      "/exchweb/bin/auth/owalogon.asp\\..\\x"));
    rows.push_back(WithServerUrl(Blocked("server reading of the blocked path in upper case", "/x"),
                                 "/EXCHWEB/BIN/AUTH/BIN/X.DLL"));
    return rows;
}

} // namespace

GATE_TABLE(GateBypass, Rows());
GATE_TABLE(GateServerReading, ServerReadingRows());

// Readings that agree on a login page pass, whether they are spelled alike or not.
TEST(GateServerReadingControls, AgreeingReadingsPass)
{
    for (const auto& [url, server] : std::vector<std::pair<std::string, std::string>>{
             {"/exchweb/bin/auth/owalogon.asp?reason=0", "/exchweb/bin/auth/owalogon.asp"},
             {"/Exchweb/Bin/Auth/%4fwaLogon.asp", "/Exchweb/Bin/Auth/OwaLogon.asp"},
             {"/exchweb/bin/auth/x/../corvane.css", "/exchweb/bin/auth/corvane.css"},
             {"/favicon.ico", "/favicon.ico"},
             {"/exchweb/bin/auth/owaauth.dll/x", "/exchweb/bin/auth/owaauth.dll/x"},
             {"/exchweb/bin/auth/owalogon.asp/a%3Fb", "/exchweb/bin/auth/owalogon.asp/a?b"}})
    {
        SCOPED_TRACE(url);
        CGateRig rig;
        EXPECT_EQ(rig.Run({.url = url, .cookie = "", .serverUrl = server}),
                  static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
        EXPECT_EQ(rig.Host().DebugLines(), (Lines{TestingLine(url), kLoginProcessLine}));
        EXPECT_EQ(rig.Host().Written(), "");
    }
}

// An exempt request whose forged user name the server will not remove does not pass.
TEST(GateServerReadingControls, ExemptRequestWithUnremovableUserHeaderIsRefused)
{
    CGateRig rig(WithDefaults({{"UsernameHeader", "X-User"}}));
    const std::string url = "/exchweb/bin/auth/owalogon.asp";
    EXPECT_EQ(rig.Run({.url = url,
                       .cookie = "",
                       .headers = {{"X-User:", "mallory"}},
                       .refuseUserHeader = true}),
              static_cast<DWORD>(SF_STATUS_REQ_FINISHED));
    EXPECT_EQ(rig.Host().Written(), kAccessDeniedBytes);
    EXPECT_EQ(rig.Host().DebugLines(), (Lines{TestingLine(url), kLoginProcessLine,
                                              kUserHeaderRefusedLine, kAccessDeniedLine}));
    EXPECT_EQ(rig.Host().RequestHeader("X-User:"), std::nullopt);
}

// The safe spellings of login pages still pass: normalization removes no legitimate exemption.
TEST(GateBypassControls, NormalizedLoginPathsPass)
{
    for (const std::string url :
         {"/exchweb/bin/auth/owalogon.asp?reason=0&url=%2e%2e/x", "/exchweb//bin/auth/owalogon.asp",
          "/exchweb/bin/auth/x/../owalogon.asp", "/exchweb/bin/auth/%6fwalogon.asp",
          "/EXCHWEB/bin/auth/corvane.css", "/favicon.ico?v=2", "/exchweb/bin/auth/owaauth.dll/x"})
    {
        SCOPED_TRACE(url);
        CGateRig rig;
        EXPECT_EQ(rig.Run({.url = url, .cookie = ""}),
                  static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
        EXPECT_EQ(rig.Host().DebugLines(), (Lines{TestingLine(url), kLoginProcessLine}));
        EXPECT_EQ(rig.Host().Written(), "");
    }
}
