// Revoked sessions: a user's cookie that expires no later than the revocation's cut-off plus the
// longest cookie lifetime is refused (reason revoked, its own line); a sign-in minted after it
// passes at once; other users, and the user once the revocation has run out, are untouched. And
// the 401 that a request which is not a page load gets instead of the redirect, when it is on.
#include "GateTableSupport.h"

#include "filter/GateAudit.h"
#include "filter/Revocation.h"

namespace
{

const char kUrl[] = "/exchange/";
const std::string kRevokedLine = "Ostragate: Revoked session, redirecting to login\n";
const std::string kBackgroundLine = "Not authorised: not a page load, answering 401\n";
const std::string kOldSecret = "the secret before the current one, during a rotation: 012345";

// alice revoked now with the default margin: the cut-off is two minutes ahead, and with the
// idle time of 300 s every cookie of hers expiring up to kNow + 420 is refused.
const int64_t kCutOff = kNow + 120;
const int64_t kLimit = kCutOff + 300;
const std::string kAliceRevoked = "alice:" + std::to_string(kCutOff);

std::string Cookie(int64_t expiry, const std::string& user, const std::string& secret = kSecret)
{
    return "CORVANE=" + ReferenceCookie(expiry, user, secret);
}

GateCase Passes(std::string name, std::string cookie, CConfig config, const std::string& user,
                int64_t now = kNow)
{
    GateCase c;
    c.name = std::move(name);
    c.config = std::move(config);
    c.config["UsernameHeader"] = "X-User";
    c.now = now;
    c.request.url = kUrl;
    c.request.cookie = std::move(cookie);
    c.headerChanges = {{"X-User:", user}};
    c.userHeaderName = "X-User:";
    c.userHeaderValue = user;
    c.debug = {TestingLine(kUrl), kAuthorisedLine};
    return c;
}

GateCase Revoked(std::string name, std::string cookie, CConfig config, int64_t now = kNow)
{
    GateCase c;
    c.name = std::move(name);
    c.config = std::move(config);
    c.now = now;
    c.request.url = kUrl;
    c.request.cookie = std::move(cookie);
    c.status = SF_STATUS_REQ_FINISHED;
    c.written = RedirectBytes("%2Fexchange%2F");
    c.debug = {TestingLine(kUrl), kRevokedLine, kNotAuthorisedLine};
    return c;
}

// The expiry the login pages mint for `user` at `now`, under the revocations of `config`.
int64_t Minted(const CConfig& config, const std::string& user, int64_t now)
{
    CGateRig rig(WithDefaults(config), now);
    const CRevocationList list(rig.Settings().GetRevokedSessions(),
                               LongestCookieLifetime(300, rig.Settings().GetMaxSessionLifetime()));
    return MintingExpiry(list, user, now, 300);
}

std::vector<GateCase> RevocationRows()
{
    std::vector<GateCase> rows;
    const CConfig revoked = {{"RevokedSessions", kAliceRevoked}};

    rows.push_back(
        Revoked("cookie from before the revocation", Cookie(kNow + 200, "alice"), revoked));
    rows.push_back(
        Revoked("cookie in its refresh window, not re-issued", Cookie(kNow + 5, "alice"), revoked));
    // A node that had not reloaded yet re-issued it a moment before the cut-off.
    rows.push_back(Revoked("re-issued by a node not yet reloaded",
                           Cookie(kCutOff - 1 + 300, "alice"), revoked, kCutOff - 1));
    rows.push_back(Revoked("expiring exactly at the limit", Cookie(kLimit, "alice"), revoked));
    rows.push_back(Passes("expiring one second past the limit", Cookie(kLimit + 1, "alice"),
                          revoked, "alice"));
    {
        // The sign-in after the revocation mints past the limit, and passes at once.
        const int64_t minted = Minted(revoked, "alice", kNow);
        EXPECT_EQ(minted, kLimit + 1);
        rows.push_back(Passes("a new sign-in, at once", Cookie(minted, "alice"), revoked, "alice"));
        // Later, in its refresh window, it is re-issued with an expiry that is past the limit.
        GateCase c = Passes("the new sign-in re-issued in its refresh window",
                            Cookie(minted, "alice"), revoked, "alice", kNow + 400);
        c.responseHeaders = {SessionCookieLine(ReferenceCookie(kNow + 700, "alice"))};
        rows.push_back(c);
    }
    {
        // Without a revocation the page mints for its own lifetime.
        EXPECT_EQ(Minted(revoked, "bob", kNow), kNow + 300);
        EXPECT_EQ(Minted({}, "alice", kNow), kNow + 300);
    }
    rows.push_back(Passes("another user", Cookie(kNow + 295, "bob"), revoked, "bob"));
    rows.push_back(Passes("a user whose name begins with the revoked one",
                          Cookie(kNow + 295, "alice2"), revoked, "alice2"));
    rows.push_back(Revoked("the name in other letter case", Cookie(kNow + 200, "ALICE"), revoked));
    rows.push_back(Revoked("the entry in other letter case", Cookie(kNow + 200, "alice"),
                           {{"RevokedSessions", "Alice:" + std::to_string(kCutOff)}}));
    rows.push_back(Revoked("an encoded name in the entry", Cookie(kNow + 200, "DOM\\alice"),
                           {{"RevokedSessions", "dom%5Calice:" + std::to_string(kCutOff)}}));
    rows.push_back(Revoked(
        "one of several entries", Cookie(kNow + 200, "alice"),
        {{"RevokedSessions", "carol:1;" + kAliceRevoked + ";dave:" + std::to_string(kCutOff)}}));
    // An entry that is not of the form is skipped; the others hold.
    rows.push_back(Revoked("beside an entry that is skipped", Cookie(kNow + 200, "alice"),
                           {{"RevokedSessions", "no cut-off;" + kAliceRevoked}}));
    // Once the limit has passed, every cookie it would refuse has expired: it refuses nothing.
    rows.push_back(Passes("after the revocation ran out", Cookie(kLimit + 295, "alice"), revoked,
                          "alice", kLimit));
    {
        // The login pages issue cookies for an hour: the revocation reaches that far.
        CConfig longer = revoked;
        longer["MaxSessionLifetime"] = "3600";
        rows.push_back(
            Revoked("a login page's longer cookie", Cookie(kNow + 3000, "alice"), longer));
        rows.push_back(Passes("a login page's longer cookie, idle time only",
                              Cookie(kNow + 3000, "alice"), revoked, "alice"));
        rows.push_back(
            Passes("past the longer limit", Cookie(kCutOff + 3601, "alice"), longer, "alice"));
    }
    {
        // Signed with the previous secret during a rotation: refused all the same.
        CConfig rotating = revoked;
        rotating["PreviousCookieSecret"] = kOldSecret;
        rows.push_back(Revoked("signed with the previous secret",
                               Cookie(kNow + 200, "alice", kOldSecret), rotating));
    }
    {
        // On the logout path: refused like anywhere else, nothing is cleared.
        CConfig logout = revoked;
        logout["LogoutPath"] = "/exchange/";
        rows.push_back(Revoked("on the logout path", Cookie(kNow + 200, "alice"), logout));
    }
    return rows;
}

GATE_TABLE(RevocationTable, RevocationRows());

// ---- 401 for requests that are not page loads

const std::string k401Bytes = "HTTP/1.1 401 Unauthorized\r\n"
                              "WWW-Authenticate: Cookie realm=\"Ostragate\"\r\n"
                              "X-Login-Location: /exchweb/bin/auth/owalogon.asp\r\n"
                              "Cache-Control: no-store\r\n"
                              "Content-Type: text/plain; charset=us-ascii\r\n"
                              "\r\n"
                              "Login required\n";

GateCase Background(std::string name, std::map<std::string, std::string> headers, bool on,
                    bool answered401, std::string cookie = "",
                    const std::string& reasonLine = kNoCookieLine)
{
    GateCase c;
    c.name = std::move(name);
    if (on)
        c.config["BackgroundRequests401"] = "true";
    c.request.url = kUrl;
    c.request.headers = std::move(headers);
    c.request.cookie = std::move(cookie);
    c.status = SF_STATUS_REQ_FINISHED;
    c.written = answered401 ? k401Bytes : RedirectBytes("%2Fexchange%2F");
    c.debug = {TestingLine(kUrl), reasonLine, answered401 ? kBackgroundLine : kNotAuthorisedLine};
    return c;
}

std::vector<GateCase> BackgroundRows()
{
    std::vector<GateCase> rows;
    const std::string mode = "Sec-Fetch-Mode:";
    const std::string with = "X-Requested-With:";
    for (const char* value : {"cors", "no-cors", "same-origin", "websocket"})
        rows.push_back(Background(std::string("fetch mode ") + value, {{mode, value}}, true, true));
    rows.push_back(Background("fetch mode navigate", {{mode, "navigate"}}, true, false));
    rows.push_back(Background("no mark at all", {}, true, false));
    rows.push_back(Background("XMLHttpRequest mark", {{with, "XMLHttpRequest"}}, true, true));
    rows.push_back(Background("XMLHttpRequest mark beside navigate",
                              {{mode, "navigate"}, {with, "XMLHttpRequest"}}, true, true));
    rows.push_back(
        Background("another X-Requested-With", {{with, "com.example.app"}}, true, false));
    // Off (the default): the redirect, byte for byte, whatever the request says.
    rows.push_back(Background("off, fetch mode cors", {{mode, "cors"}}, false, false));
    rows.push_back(
        Background("off, XMLHttpRequest mark", {{with, "XMLHttpRequest"}}, false, false));
    // Every reason gets the same answer.
    rows.push_back(Background("expired cookie", {{mode, "cors"}}, true, true, Cookie(kNow, "alice"),
                              kExpiredCookieLine));
    rows.push_back(Background("bad signature", {{mode, "cors"}}, true, true,
                              Cookie(kNow + 100, "alice", "another secret"), kInvalidCookieLine));
    {
        GateCase c = Background("revoked session", {{mode, "cors"}}, true, true,
                                Cookie(kNow + 200, "alice"), kRevokedLine);
        c.config["RevokedSessions"] = kAliceRevoked;
        rows.push_back(c);
    }
    {
        // A valid session passes whatever the mode.
        GateCase c = Passes("valid session, fetch mode cors", Cookie(kNow + 295, "alice"),
                            {{"BackgroundRequests401", "true"}}, "alice");
        c.request.headers = {{mode, "cors"}};
        rows.push_back(c);
    }
    return rows;
}

GATE_TABLE(BackgroundRequestTable, BackgroundRows());

// The entries as the command line writes them read back; malformed ones are refused.
TEST(RevocationEntries, WrittenAndRead)
{
    const std::string entry = MakeRevocationEntry("DOM\\al:ice;x y", 1800000120);
    EXPECT_EQ(entry, "DOM%5Cal%3Aice%3Bx%20y:1800000120");
    CRevocationEntry read;
    ASSERT_TRUE(ReadRevocationEntry(entry, read));
    EXPECT_EQ(read.user, "DOM\\al:ice;x y");
    EXPECT_EQ(read.cutOff, 1800000120);
    for (const char* bad :
         {"", "alice", "alice:", ":1800000000", "alice:-5", "alice:12x", "alice: 12"})
        EXPECT_FALSE(ReadRevocationEntry(bad, read)) << bad;
}

// The list keeps the latest limit of a user named twice, and counts what it skipped.
TEST(RevocationEntries, CompiledList)
{
    CStringArray entries;
    entries.Add("alice:100");
    entries.Add("ALICE:200");
    entries.Add("bob");
    const CRevocationList list(entries, 300);
    EXPECT_EQ(list.Size(), 1u);
    EXPECT_EQ(list.Skipped(), 1u);
    EXPECT_TRUE(list.IsRevoked("Alice", 500));
    EXPECT_FALSE(list.IsRevoked("Alice", 501));
    EXPECT_FALSE(list.IsRevoked("bob", 1));
    EXPECT_EQ(list.EarliestPassingExpiry("alice", 50), 501);
    EXPECT_EQ(list.EarliestPassingExpiry("alice", 600), 601);
    EXPECT_EQ(list.EarliestPassingExpiry("carol", 50), 51);
    EXPECT_EQ(MintingExpiry(list, "alice", 50, 300), 501);
    EXPECT_EQ(MintingExpiry(list, "alice", 450, 300), 750);
    EXPECT_EQ(LongestCookieLifetime(300, 0), 300);
    EXPECT_EQ(LongestCookieLifetime(300, 100), 300);
    EXPECT_EQ(LongestCookieLifetime(300, 3600), 3600);
}

// The store drops an entry once it is spent (settings/RevokedSessions.h): exactly when the gate
// can no longer refuse any valid cookie with it, whose expiry is later than now.
TEST(RevocationEntries, SpentExactlyWhenNoValidCookieIsRefused)
{
    for (const int64_t lifetime : {int64_t{0}, int64_t{300}, int64_t{3600}})
    {
        for (int64_t cutOff = kNow - lifetime - 3; cutOff <= kNow - lifetime + 3; ++cutOff)
        {
            CStringArray entries;
            entries.Add(CString(MakeRevocationEntry("alice", cutOff)));
            const CRevocationList list(entries, lifetime);
            SCOPED_TRACE(std::to_string(cutOff - kNow) + " s, lifetime " +
                         std::to_string(lifetime));
            EXPECT_EQ(IsRevocationInForce(cutOff, lifetime, kNow),
                      list.IsRevoked("alice", kNow + 1));
            CStringArray kept = entries;
            EXPECT_EQ(DropSpentRevocations(kept, lifetime, kNow),
                      !list.IsRevoked("alice", kNow + 1));
        }
    }
}

// The reason's words, and the 401's event and audit verdict.
TEST(RevocationEntries, WordsOfTheReasonAndThe401)
{
    EXPECT_STREQ(GateReasonWord(EGateReason::kRevoked), "revoked");
    EXPECT_STREQ(GateVerdictWord(EGateReason::kRevoked), "redirect");
    const HTTP_FILTER_DECISION_LABELS& labels = GateDecisionLabels();
    ASSERT_EQ(labels.cEvents, 4u);
    EXPECT_STREQ(labels.ppszEvents[3], "answered-401");
    std::string line;
    AppendAuditLine(line, "192.0.2.1", "", "/exchange/", EGateReason::kNoCookie, true);
    EXPECT_EQ(line,
              "verdict=unauthorized reason=no-cookie client=192.0.2.1 user=- path=/exchange/");
}

} // namespace
