// What the filter tells its server about each decision, through the test host: the label set,
// one reported decision per request with its events, the audit line only when the server wants
// it (and never for a plain exempt pass), and the warnings and errors of one request.
#include "GateTestSupport.h"
#include "filter/FilterMessages.h"
#include "filter/GateAudit.h"
#include "platform/crypto/CryptFaults.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace
{

CConfig ReportConfig()
{
    CConfig config = DefaultConfig();
    config["UsernameHeader"] = "X-User";
    config["LogoutPath"] = "/exchange/logout";
    config["IdleTime"] = "600";
    return config;
}

std::string Cookie(int64_t expiry, const std::string& user = "alice")
{
    return "CORVANE=" + ReferenceCookie(expiry, user);
}

std::string AuditText(const std::string& fields) { return OSTRA_MSG_AUDIT + fields; }

TEST(DecisionLabels, OneDecisionPerReasonInItsOrderAndTheEvents)
{
    const HTTP_FILTER_DECISION_LABELS& labels = GateDecisionLabels();
    ASSERT_EQ(labels.cDecisions, 12u);
    const char* expected[][2] = {
        {"pass", "exempt"},           {"denied", "blocked-path"},
        {"redirect", "no-cookie"},    {"redirect", "bad-signature"},
        {"redirect", "expired"},      {"pass", "logged-out"},
        {"pass", "reissued"},         {"pass", "previous-secret"},
        {"pass", "authorised"},       {"denied", "path-unreadable"},
        {"denied", "header-refused"}, {"redirect", "revoked"},
    };
    for (DWORD i = 0; i < labels.cDecisions; ++i)
    {
        EXPECT_STREQ(labels.pDecisions[i].pszVerdict, expected[i][0]) << i;
        EXPECT_STREQ(labels.pDecisions[i].pszReason, expected[i][1]) << i;
        EXPECT_STREQ(GateReasonWord(static_cast<EGateReason>(i)), expected[i][1]);
        EXPECT_STREQ(GateVerdictWord(static_cast<EGateReason>(i)), expected[i][0]);
    }
    ASSERT_EQ(labels.cEvents, 4u);
    EXPECT_STREQ(labels.ppszEvents[0], "cookie-reissued");
    EXPECT_STREQ(labels.ppszEvents[1], "cookie-cleared");
    EXPECT_STREQ(labels.ppszEvents[2], "digest-failed");
    EXPECT_STREQ(labels.ppszEvents[3], "answered-401");
}

TEST(AuditValue, EscapesBlanksQuotesBackslashesPercentControlAndHighBytes)
{
    std::string out;
    AppendAuditValue(out, std::string("a b\"c\\d%e\x01\n\x7f\xe9=[x]", 17));
    EXPECT_EQ(out, "a%20b%22c%5Cd%25e%01%0A%7F%E9=[x]");
    out.clear();
    AppendAuditValue(out, "");
    EXPECT_EQ(out, "-");
    out.clear();
    AppendAuditValue(out, "-");
    EXPECT_EQ(out, "%2D");
}

TEST(AuditLine, FieldsInTheirOrder)
{
    std::string out;
    AppendAuditLine(out, "192.0.2.1", "bob smith", "/a b", EGateReason::kExpired);
    EXPECT_EQ(out, "client=192.0.2.1 user=bob%20smith path=/a%20b verdict=redirect reason=expired");
}

struct ReportCase
{
    const char* name;
    friend void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }
    CGateRig::CRequest request;
    EGateReason reason;
    DWORD events;
    const char* audit; // the fields, or null: none
};

class DecisionReport : public ::testing::TestWithParam<ReportCase>
{
};

TEST_P(DecisionReport, OneDecisionAndTheAuditLineOnlyWhenWanted)
{
    const ReportCase& c = GetParam();
    CGateRig rig(ReportConfig());
    for (bool wanted : {false, true})
    {
        SCOPED_TRACE(wanted ? "log wanted" : "log not wanted");
        rig.Host().SetLogWanted(wanted);
        rig.Run(c.request);
        const auto& decisions = rig.Host().Decisions();
        ASSERT_EQ(decisions.size(), 1u);
        EXPECT_EQ(decisions[0].dwDecision, static_cast<DWORD>(c.reason));
        EXPECT_EQ(decisions[0].dwEvents, c.events);
        // Asked for exactly when the filter would write a line (never for a plain exempt pass).
        EXPECT_EQ(decisions[0].fLogWanted != FALSE, wanted && c.audit != nullptr);
        std::vector<std::pair<ULONG_PTR, std::string>> audit;
        for (const auto& entry : rig.Host().LogEntries())
            if (entry.second.rfind(OSTRA_MSG_AUDIT, 0) == 0)
                audit.push_back(entry);
        if (!wanted || c.audit == nullptr)
        {
            EXPECT_TRUE(audit.empty());
            continue;
        }
        ASSERT_EQ(audit.size(), 1u);
        EXPECT_EQ(audit[0].first, static_cast<ULONG_PTR>(EVENTLOG_INFORMATION_TYPE));
        EXPECT_EQ(audit[0].second, AuditText(c.audit));
    }
}

std::vector<ReportCase> Cases()
{
    auto request = [](std::string url, std::string cookie = "")
    {
        CGateRig::CRequest r;
        r.url = std::move(url);
        r.cookie = std::move(cookie);
        return r;
    };
    std::vector<ReportCase> cases;
    cases.push_back(
        {"exempt", request("/exchweb/bin/auth/owalogon.asp"), EGateReason::kExempt, 0, nullptr});
    cases.push_back({"blocked", request("/exchweb/bin/auth/bin/x"), EGateReason::kBlockedPath, 0,
                     "client=192.0.2.10 user=- path=/exchweb/bin/auth/bin/x verdict=denied "
                     "reason=blocked-path"});
    cases.push_back({"no cookie, query kept out", request("/exchange/?token=secret"),
                     EGateReason::kNoCookie, 0,
                     "client=192.0.2.10 user=- path=/exchange/ verdict=redirect reason=no-cookie"});
    // The right expiry and name under a signature of zeros.
    const std::string forged =
        "CORVANE=" + std::string(32, '0') + Cookie(kNow + 3600).substr(8 + 32);
    cases.push_back({"bad signature: no user", request("/exchange/", forged),
                     EGateReason::kBadSignature, 0,
                     "client=192.0.2.10 user=- path=/exchange/ verdict=redirect "
                     "reason=bad-signature"});
    cases.push_back({"expired", request("/exchange/", Cookie(kNow - 1)), EGateReason::kExpired, 0,
                     "client=192.0.2.10 user=alice path=/exchange/ verdict=redirect "
                     "reason=expired"});
    cases.push_back({"logged out", request("/exchange/logout", Cookie(kNow + 3600)),
                     EGateReason::kLoggedOut, kGateEventCookieCleared,
                     "client=192.0.2.10 user=alice path=/exchange/logout verdict=pass "
                     "reason=logged-out"});
    cases.push_back({"reissued", request("/exchange/", Cookie(kNow + 20)), EGateReason::kReissued,
                     kGateEventCookieReissued,
                     "client=192.0.2.10 user=alice path=/exchange/ verdict=pass reason=reissued"});
    cases.push_back({"authorised, hostile name",
                     request("/exchange/a%20b", Cookie(kNow + 3600, "x\"y z\\%")),
                     EGateReason::kAuthorised, 0,
                     "client=192.0.2.10 user=x%22y%20z%5C%25 path=/exchange/a%2520b verdict=pass "
                     "reason=authorised"});
    CGateRig::CRequest served = request("/exchange/a%20b?q=1", Cookie(kNow + 3600));
    served.serverUrl = "/exchange/a b";
    cases.push_back({"the path as the server serves it", served, EGateReason::kAuthorised, 0,
                     "client=192.0.2.10 user=alice path=/exchange/a%20b verdict=pass "
                     "reason=authorised"});
    CGateRig::CRequest unreadable = request("/exchange/", Cookie(kNow + 3600));
    unreadable.urlUnreadable = true;
    cases.push_back({"path unreadable", unreadable, EGateReason::kPathUnreadable, 0,
                     "client=192.0.2.10 user=alice path=- verdict=denied reason=path-unreadable"});
    CGateRig::CRequest refused = request("/exchange/", Cookie(kNow + 20));
    refused.refuseUserHeader = true;
    cases.push_back({"header refused: the re-issued cookie never went out", refused,
                     EGateReason::kHeaderRefused, 0,
                     "client=192.0.2.10 user=alice path=/exchange/ verdict=denied "
                     "reason=header-refused"});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Reasons, DecisionReport, ::testing::ValuesIn(Cases()),
                         [](const auto& info)
                         {
                             std::string name;
                             for (const char* p = info.param.name; *p != '\0'; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

TEST(RequestWarnings, ARefusedHeaderWarnsOnceWhateverTheLogLevel)
{
    CGateRig rig(ReportConfig());
    CGateRig::CRequest request;
    request.url = "/exchange/";
    request.cookie = Cookie(kNow + 3600);
    request.refuseUserHeader = true;
    rig.Run(request);
    const auto& entries = rig.Host().LogEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, static_cast<ULONG_PTR>(EVENTLOG_WARNING_TYPE));
    EXPECT_EQ(entries[0].second, OSTRA_MSG_HEADER_REFUSED "the server refused the user-name header "
                                                          "X-User; the request is refused (403)");
}

TEST(RequestWarnings, AFailedDigestIsAnErrorAndAnEvent)
{
    CGateRig rig(ReportConfig());
    CGateRig::CRequest request;
    request.url = "/exchange/";
    request.cookie = Cookie(kNow + 3600);
    CryptResetFaults();
    CryptFailNthCall(CryptCall::HashData, 1);
    rig.Run(request);
    CryptResetFaults();
    ASSERT_EQ(rig.Host().Decisions().size(), 1u);
    EXPECT_EQ(rig.Host().Decisions()[0].dwDecision, static_cast<DWORD>(EGateReason::kBadSignature));
    EXPECT_EQ(rig.Host().Decisions()[0].dwEvents, static_cast<DWORD>(kGateEventDigestFailed));
    const auto& entries = rig.Host().LogEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, static_cast<ULONG_PTR>(EVENTLOG_ERROR_TYPE));
    EXPECT_EQ(entries[0].second, OSTRA_MSG_DIGEST_FAILED "a digest failed while a session cookie "
                                                         "was checked (CryptHashData); the cookie "
                                                         "is refused");
}

} // namespace
