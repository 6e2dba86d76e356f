// The session cookie check through the gate: refusals, the idle refresh with its unsigned
// arithmetic, logout, the user-name header, and user names that must survive a re-issue.
#include "GateTableSupport.h"

#include "filter/COstragate.h"
#include "platform/crypto/CryptFaults.h"

namespace
{

const char kUrl[] = "/exchange/";

GateCase Authorised(std::string name, std::string cookie, std::string user)
{
    GateCase c;
    c.name = std::move(name);
    c.config = {{"UsernameHeader", "X-User"}};
    c.request.url = kUrl;
    c.request.cookie = std::move(cookie);
    c.headerChanges = {{"X-User:", user}};
    c.userHeaderName = "X-User:";
    c.userHeaderValue = user;
    c.debug = {TestingLine(kUrl), kAuthorisedLine};
    return c;
}

GateCase Refused(std::string name, std::string cookie, const std::string& reason)
{
    GateCase c;
    c.name = std::move(name);
    c.config = {{"UsernameHeader", "X-User"}};
    c.request.url = kUrl;
    c.request.cookie = std::move(cookie);
    c.status = SF_STATUS_REQ_FINISHED;
    c.written = RedirectBytes("%2Fexchange%2F");
    c.debug = {TestingLine(kUrl), reason, kNotAuthorisedLine};
    return c;
}

std::string Session(int64_t expiry, const std::string& user)
{
    return "CORVANE=" + ReferenceCookie(expiry, user);
}

std::string Upper(std::string text)
{
    for (char& ch : text)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return text;
}

std::vector<GateCase> Rows()
{
    std::vector<GateCase> rows;
    const int64_t later = kNow + 3600;

    // Length: 42 characters are too short, 43 (a one-character name) are enough.
    rows.push_back(
        Refused("42 characters",
                "CORVANE=" + ReferenceSignature(kSecret, later, "") + std::to_string(later),
                kNoCookieLine));
    rows.push_back(Authorised("43 characters", Session(later, "a"), "a"));
    rows.push_back(Refused("no cookie header", "", kNoCookieLine));
    rows.push_back(Refused("other cookies only", "a=1; CORVANE_URL=%2Fexchange%2F", kNoCookieLine));

    // The signature, byte for byte.
    rows.push_back(Refused("upper-case hex signature",
                           "CORVANE=" + Upper(ReferenceSignature(kSecret, later, "alice")) +
                               std::to_string(later) + "alice",
                           kInvalidCookieLine));
    rows.push_back(Refused("name changed after signing",
                           "CORVANE=" + ReferenceSignature(kSecret, later, "alice") +
                               std::to_string(later) + "admin",
                           kInvalidCookieLine));
    rows.push_back(Refused("expiry changed after signing",
                           "CORVANE=" + ReferenceSignature(kSecret, later, "alice") +
                               std::to_string(later + 1) + "alice",
                           kInvalidCookieLine));

    // Expiry: equal to now is expired, one second later is valid (and due for a re-issue).
    rows.push_back(Refused("expiry equal to now", Session(kNow, "alice"), kExpiredCookieLine));
    rows.push_back(
        Refused("expiry in the past", Session(kNow - 1000, "alice"), kExpiredCookieLine));
    {
        GateCase c = Authorised("expiry one second later", Session(kNow + 1, "alice"), "alice");
        c.responseHeaders = {SessionCookieLine(ReferenceCookie(kNow + 300, "alice"))};
        rows.push_back(c);
    }
    {
        // The field is read as a number; the signature covers the number's own decimal text.
        GateCase c = Authorised(
            "expiry field with sign and leading zeros",
            "CORVANE=" + ReferenceSignature(kSecret, 5000, "bob") + "+000005000bob", "bob");
        c.now = 4000;
        rows.push_back(c);
    }
    {
        // A signature over the raw field text instead of the number's text does not match.
        const std::string raw =
            ReferenceMd5Hex(kSecret + ReferenceMd5Hex(kSecret + "+000005000bob"));
        GateCase c = Refused("expiry field signed as written", "CORVANE=" + raw + "+000005000bob",
                             kInvalidCookieLine);
        c.now = 4000;
        rows.push_back(c);
    }

    // Idle refresh with IdleTime 300: re-issued once fewer than 290 seconds are left.
    rows.push_back(Authorised("290 seconds left", Session(kNow + 290, "alice"), "alice"));
    {
        GateCase c = Authorised("289 seconds left", Session(kNow + 289, "alice"), "alice");
        c.responseHeaders = {SessionCookieLine(ReferenceCookie(kNow + 300, "alice"))};
        rows.push_back(c);
    }
    {
        // Below 10 the threshold wraps to above four thousand million: always re-issued.
        GateCase c = Authorised("IdleTime 5", Session(kNow + 100000, "alice"), "alice");
        c.config["IdleTime"] = "5";
        c.responseHeaders = {SessionCookieLine(ReferenceCookie(kNow + 5, "alice"))};
        rows.push_back(c);
    }
    {
        GateCase c = Authorised("IdleTime 10 never re-issues", Session(kNow + 1, "alice"), "alice");
        c.config["IdleTime"] = "10";
        rows.push_back(c);
    }
    {
        // -1 read as unsigned 32 bits is 4294967295 seconds.
        GateCase c = Authorised("IdleTime -1", Session(kNow + 3600, "alice"), "alice");
        c.config["IdleTime"] = "-1";
        c.responseHeaders = {SessionCookieLine(ReferenceCookie(kNow + 4294967295LL, "alice"))};
        rows.push_back(c);
    }

    // Logout.
    {
        GateCase c =
            Authorised("logout inside the refresh window", Session(kNow + 20, "alice"), "alice");
        c.config["LogoutPath"] = "/Exchange/Logoff";
        c.request.url = "/exchange/logoff/x";
        c.debug = {TestingLine("/exchange/logoff/x"), kAuthorisedLine};
        c.responseHeaders = {kClearSessionCookieLine};
        rows.push_back(c);
    }
    {
        GateCase c = Refused("logout with an expired cookie", Session(kNow - 1, "alice"),
                             kExpiredCookieLine);
        c.config["LogoutPath"] = "/exchange/logoff";
        c.request.url = "/exchange/logoff";
        c.written = RedirectBytes("%2Fexchange%2Flogoff");
        c.debug = {TestingLine("/exchange/logoff"), kExpiredCookieLine, kNotAuthorisedLine};
        rows.push_back(c);
    }
    {
        GateCase c =
            Authorised("empty LogoutPath never clears", Session(kNow + 20, "alice"), "alice");
        c.request.url = "/exchange/logoff";
        c.debug = {TestingLine("/exchange/logoff"), kAuthorisedLine};
        c.responseHeaders = {SessionCookieLine(ReferenceCookie(kNow + 300, "alice"))};
        rows.push_back(c);
    }

    // The user-name header setting.
    {
        GateCase c = Authorised("header setting with its colon", Session(later, "alice"), "alice");
        c.config["UsernameHeader"] = "X-User:";
        rows.push_back(c);
    }
    {
        GateCase c = Authorised("no header setting", Session(later, "alice"), "alice");
        c.config.erase("UsernameHeader");
        c.headerChanges.clear();
        c.userHeaderName.clear();
        rows.push_back(c);
    }
    rows.push_back(Authorised("percent-encoded backslash in the name",
                              "CORVANE=" + ReferenceSignature(kSecret, later, "DOMAIN\\alice") +
                                  std::to_string(later) + "DOMAIN%5calice",
                              "DOMAIN\\alice"));

    // Where the name is found in the Cookie header, and nothing is trimmed.
    rows.push_back(Authorised("between other cookies",
                              "other=1; " + Session(later, "alice") + "; x=2", "alice"));
    rows.push_back(Refused("inside another cookie's name",
                           "MYCORVANE=" + ReferenceCookie(later, "alice", "other secret") + "; " +
                               Session(later, "alice"),
                           kInvalidCookieLine));
    rows.push_back(Refused("leading blank", "CORVANE= " + ReferenceCookie(later, "alice"),
                           kInvalidCookieLine));
    rows.push_back(Refused("cookie header too long to read",
                           Session(later, "alice") + "; pad=" + std::string(4096, 'p'),
                           kNoCookieLine));

    // Names that the plain form would not carry through a re-issue.
    for (const std::string& user :
         {std::string("a+b"), std::string("100%"), std::string("x;y"), std::string("John Smith")})
    {
        GateCase c = Authorised("re-issue keeps " + user, Session(kNow + 20, user), user);
        c.responseHeaders = {SessionCookieLine(ReferenceCookie(kNow + 300, user))};
        rows.push_back(c);
    }

    // A name that no header could carry is no identity, however well signed.
    for (const auto& [name, user] : std::vector<std::pair<std::string, std::string>>{
             {"CR LF in the name", "ctl\r\nX-Injected: 1"},
             {"LF in the name", "a\nb"},
             {"CR in the name", "a\rb"},
             {"tab in the name", "a\tb"},
             {"NUL in the name", std::string("a\0b", 3)},
             {"DEL in the name", "a\x7F"
                                 "b"},
             {"unit separator in the name", "a\x1F"
                                            "b"}})
    {
        rows.push_back(Refused(name, Session(kNow + 20, user), kInvalidCookieLine));
    }
    {
        // Bytes from 0x80 up are no control bytes: a Latin-1 or UTF-8 name passes.
        GateCase c = Authorised("high bytes in the name", Session(later, "\xE9t\xE9"), "\xE9t\xE9");
        rows.push_back(c);
    }

    // Over HTTPS the re-issued cookie is sent only over HTTPS again.
    {
        GateCase c = Authorised("re-issue over HTTPS", Session(kNow + 20, "alice"), "alice");
        c.request.https = true;
        c.responseHeaders = {SessionCookieLine(ReferenceCookie(kNow + 300, "alice"), true)};
        rows.push_back(c);
    }
    {
        GateCase c = Authorised("logout over HTTPS keeps the clearing line",
                                Session(kNow + 20, "alice"), "alice");
        c.config["LogoutPath"] = "/exchange/";
        c.request.https = true;
        c.responseHeaders = {kClearSessionCookieLine};
        rows.push_back(c);
    }

    // A server that refuses the user name: the request does not pass without it.
    {
        GateCase c = Authorised("user-name header refused", Session(later, "alice"), "alice");
        c.request.refuseUserHeader = true;
        c.request.headers = {{"X-User:", "mallory"}};
        c.status = SF_STATUS_REQ_FINISHED;
        c.written = kAccessDeniedBytes;
        c.userHeaderValue = std::nullopt;
        c.debug = {TestingLine(kUrl), kUserHeaderRefusedLine, kAccessDeniedLine};
        rows.push_back(c);
    }
    {
        // Not configured: nothing to hand on, nothing to refuse.
        GateCase c =
            Authorised("no header setting, refusing server", Session(later, "alice"), "alice");
        c.config.erase("UsernameHeader");
        c.request.refuseUserHeader = true;
        c.headerChanges.clear();
        c.userHeaderName.clear();
        rows.push_back(c);
    }
    return rows;
}

} // namespace

GATE_TABLE(GateCookie, Rows());

// The re-issued cookie, sent back by the browser, authorises the same name again: the re-issue
// encodes the name so that decoding gives back exactly what was signed.
TEST(GateCookieRefresh, ReissuedCookieCarriesTheSameName)
{
    for (const std::string user :
         {"a+b", "100%", "x;y", "John Smith", "DOMAIN\\alice", "\xE9t\xE9", "a%2Bb"})
    {
        SCOPED_TRACE(user);
        CGateRig rig(WithDefaults({{"UsernameHeader", "X-User"}}));
        ASSERT_EQ(
            rig.Run({.url = "/exchange/", .cookie = "CORVANE=" + ReferenceCookie(kNow + 20, user)}),
            static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
        ASSERT_EQ(rig.Host().ResponseHeaderCount(), 1u);
        const std::string line = rig.Host().ResponseHeaders()[0];
        const std::string prefix = "Set-Cookie: CORVANE=";
        const std::string suffix = "; path=/; HttpOnly; SameSite=Lax\r\n";
        ASSERT_EQ(line.rfind(prefix, 0), 0u);
        ASSERT_GE(line.size(), prefix.size() + suffix.size());
        const std::string value =
            line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
        // One header line, whatever the name holds.
        EXPECT_EQ(value.find_first_of("\r\n; "), std::string::npos);

        rig.Clock().Set(kNow + 100);
        EXPECT_EQ(rig.Run({.url = "/exchange/", .cookie = "CORVANE=" + value}),
                  static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
        EXPECT_EQ(rig.Host().RequestHeader("X-User:"), user);
        EXPECT_EQ(rig.Host().DebugLines(), (Lines{TestingLine("/exchange/"), kAuthorisedLine}));
    }
}

// A digest that cannot be made matches no signature: the cookie is refused as invalid.
TEST(GateCookieRefresh, FailingDigestRefusesTheCookie)
{
    for (int nth : {1, 2})
    {
        SCOPED_TRACE(nth);
        CGateRig rig;
        CScopedCryptFault fault(CryptCall::HashData, nth);
        EXPECT_EQ(rig.Run({.url = "/exchange/",
                           .cookie = "CORVANE=" + ReferenceCookie(kNow + 3600, "alice")}),
                  static_cast<DWORD>(SF_STATUS_REQ_FINISHED));
        const Lines debug = rig.Host().DebugLines();
        ASSERT_EQ(debug.size(), 4u);
        EXPECT_EQ(debug[1], "CryptHashData failed");
        EXPECT_EQ(debug[2], kInvalidCookieLine);
        EXPECT_EQ(debug[3], kNotAuthorisedLine);
    }
}

// A text that the server hands over ends at its first NUL, whether the server promises the
// values' lengths (and then hands over what lies before the NUL) or the filter measures them: a
// session cookie, a path or an address after a NUL is not read.
TEST(GateValueLengths, TextsEndAtTheirFirstNulWhetherOrNotPromised)
{
    const std::string session = "CORVANE=" + ReferenceCookie(kNow + 3600, "alice");
    const std::string nul(1, '\0');
    struct Case
    {
        const char* name;
        CGateRig::CRequest request;
        DWORD status;
    } cases[] = {
        {"cookie after a NUL",
         {.url = "/exchange/", .cookie = "a=1" + nul + "; " + session},
         SF_STATUS_REQ_FINISHED},
        {"NUL after the cookie",
         {.url = "/exchange/", .cookie = session + nul + "x=1"},
         SF_STATUS_REQ_NEXT_NOTIFICATION},
        {"name cut by a NUL",
         {.url = "/exchange/", .cookie = session.substr(0, 47) + nul + "e"},
         SF_STATUS_REQ_FINISHED},
        {"login page after a NUL in the URL",
         {.url = "/exchange/" + nul + "/exchweb/bin/auth/owalogon.asp", .cookie = ""},
         SF_STATUS_REQ_FINISHED},
        {"NUL in the served path",
         {.url = "/exchweb/bin/auth/owalogon.asp",
          .cookie = "",
          .serverUrl = "/exchweb/bin/auth/owalogon.asp" + nul + "x"},
         SF_STATUS_REQ_NEXT_NOTIFICATION},
        {"excluded address before a NUL",
         {.url = "/public/x", .address = "10.0.0.1" + nul + "7", .cookie = ""},
         SF_STATUS_REQ_NEXT_NOTIFICATION},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const CConfig config =
            WithDefaults({{"UsernameHeader", "X-User"}, {"ExcludedAddresses", "10.0.0.1"}});
        CGateRig measured(config);
        CGateRig promised(config);
        promised.Host().SetValueLengths(true);
        EXPECT_EQ(measured.Run(c.request), c.status);
        EXPECT_EQ(promised.Run(c.request), c.status);
        EXPECT_EQ(promised.Host().Written(), measured.Host().Written());
        EXPECT_EQ(promised.Host().ResponseHeaders(), measured.Host().ResponseHeaders());
        EXPECT_EQ(promised.Host().HeaderChanges(), measured.Host().HeaderChanges());
        EXPECT_EQ(promised.Host().DebugLines(), measured.Host().DebugLines());
        EXPECT_FALSE(measured.Host().DebugLines().empty());
    }
}
