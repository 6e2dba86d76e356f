// What the filter tells its server about each decision, through the test host: the label set,
// one reported decision per request with its events, the audit line only when the server wants
// it (and never for a plain exempt pass), and the warnings and errors of one request.
#include "GateTestSupport.h"
#include "filter/FilterMessages.h"
#include "filter/GateAudit.h"
#include "platform/crypto/CryptFaults.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace
{

// The settings behind the expected decisions below. With IdleTime 600 a cookie is re-issued once
// fewer than 590 seconds are left, so kNow + 20 gives a re-issue and kNow + 3600 a plain pass;
// changing the value can move cases from one reason to another.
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
    // The prefix is 8 characters long and the hex signature after it 32. The forged cookie in
    // Cases() is cut at 8 + 32 and depends on this layout.
    return "CORVANE=" + ReferenceCookie(expiry, user);
}

std::string AuditText(const std::string& fields) { return OSTRA_MSG_AUDIT + fields; }

TEST(DecisionLabels, OneDecisionPerReasonInItsOrderAndTheEvents)
{
    const HTTP_FILTER_DECISION_LABELS& labels = GateDecisionLabels();
    // The loop below indexes the 12 rows of expected by this count, so a larger count has to stop
    // the test here, before it reads past the table. A reason added to EGateReason needs its row
    // at the same position.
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
        // A decision is reported as a bare number, and this table turns it back into words. The
        // position therefore has to equal the EGateReason value, and the table has to agree with
        // the two word functions that the audit line is checked against.
        EXPECT_STREQ(labels.pDecisions[i].pszVerdict, expected[i][0]) << i;
        EXPECT_STREQ(labels.pDecisions[i].pszReason, expected[i][1]) << i;
        EXPECT_STREQ(GateReasonWord(static_cast<EGateReason>(i)), expected[i][1]);
        EXPECT_STREQ(GateVerdictWord(static_cast<EGateReason>(i)), expected[i][0]);
    }
    // Checked with ASSERT because the lines below index the four names directly.
    ASSERT_EQ(labels.cEvents, 4u);
    EXPECT_STREQ(labels.ppszEvents[0], "cookie-reissued");
    EXPECT_STREQ(labels.ppszEvents[1], "cookie-cleared");
    EXPECT_STREQ(labels.ppszEvents[2], "digest-failed");
    EXPECT_STREQ(labels.ppszEvents[3], "answered-401");
}

TEST(AuditValue, EscapesBlanksQuotesBackslashesPercentControlAndHighBytes)
{
    std::string out;
    // Blank, quote, backslash, percent, control bytes, DEL and bytes from 0x80 up become "%" and
    // two upper-case hex digits, while "=", "[" and "]" stay as they are. A value can thus hold a
    // plain "=" but no plain blank, which is what RecordFields relies on to split a record.
    AppendAuditValue(out, std::string("a b\"c\\d%e\x01\n\x7f\xe9=[x]", 17));
    EXPECT_EQ(out, "a%20b%22c%5Cd%25e%01%0A%7F%E9=[x]");
    out.clear();
    // An empty value is written as "-", so that a field is not left blank after its "=". A value
    // that really is "-" has to look different, hence the "%2D" below.
    AppendAuditValue(out, "");
    EXPECT_EQ(out, "-");
    out.clear();
    AppendAuditValue(out, "-");
    EXPECT_EQ(out, "%2D");
}

TEST(AuditLine, FieldsInTheirOrder)
{
    std::string out;
    // The caller passes just the reason; the verdict comes from it, here kExpired to "redirect".
    // The text starts at "verdict=", since the message prefix is put in front by the caller.
    AppendAuditLine(out, "192.0.2.1", "bob smith", "/a b", EGateReason::kExpired);
    EXPECT_EQ(out, "verdict=redirect reason=expired client=192.0.2.1 user=bob%20smith path=/a%20b");
}

// The values of a record, URL-decoded, by name; the names in their order.
std::map<std::string, std::string> RecordFields(const std::string& record,
                                                std::vector<std::string>& names)
{
    std::map<std::string, std::string> fields;
    size_t start = 0;
    // With "<=" an empty record or a trailing blank still gives one more, empty field, which fails
    // the check for "=". After a proper last field start is size + 1 and the loop ends.
    while (start <= record.size())
    {
        size_t end = record.find(' ', start);
        if (end == std::string::npos)
            end = record.size();
        const std::string field = record.substr(start, end - start);
        // The first "=" ends the name; later ones belong to the value, since the escaping leaves
        // them plain.
        const size_t equals = field.find('=');
        EXPECT_NE(equals, std::string::npos) << field;
        std::string value;
        for (size_t i = equals + 1; i < field.size(); ++i)
        {
            if (field[i] != '%')
            {
                value += field[i];
                continue;
            }
            // Never a cut escape: two hex digits follow every "%".
            EXPECT_LE(i + 2, field.size() - 1) << field;
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(field[i + 1])) &&
                        std::isxdigit(static_cast<unsigned char>(field[i + 2])))
                << field;
            // "%E9" gives 233, stored as the byte 0xE9. The two digits are skipped here and the
            // "%" itself by the loop's own step.
            value += static_cast<char>(std::stoi(field.substr(i + 1, 2), nullptr, 16));
            i += 2;
        }
        // A name that came twice would overwrite its value in the map but stand twice in names, so
        // comparing names with the expected list also catches duplicates.
        names.push_back(field.substr(0, equals));
        fields[names.back()] = value;
        start = end + 1;
    }
    return fields;
}

// Long and non-ASCII values: the record stays within the bound with its decision first, each
// shortened value is a beginning of the value cut between characters, and capped= names it.
TEST(AuditLine, LongValuesAreCutAtCharactersAndNamedWithinTheBound)
{
    const std::string twoByte = "\xc3\xa9";          // é, six bytes escaped
    const std::string fourByte = "\xf0\x9f\x94\x92"; // twelve bytes escaped
    auto times = [](const std::string& piece, size_t n)
    {
        std::string text;
        for (size_t i = 0; i < n; ++i)
            text += piece;
        return text;
    };
    struct Case
    {
        const char* name;
        std::string client, user, path;
        const char* capped; // null: nothing shortened
    };
    // The last two rows pin the bound from both sides. The text around the path takes 67
    // characters for kPathUnreadable and 60 for kAuthorised. "just fits" has a path of 1722, so
    // the longer form comes to 1789 characters after the prefix and must stay whole; "one over"
    // has 1730, so even the shorter form comes to 1790 and must be cut. Changing the label words,
    // the client or the user in these rows shifts both sums.
    const Case cases[] = {
        {"short", "192.0.2.1", "alice", "/exchange/", nullptr},
        {"path of 1,350 two-byte characters", "192.0.2.1", "alice",
         "/exchange/" + times(twoByte, 1350), "path"},
        {"user of 400 two-byte characters", "192.0.2.1", times(twoByte, 400), "/exchange/", "user"},
        {"both long", "192.0.2.1", times(twoByte, 500), "/exchange/" + times(fourByte, 300),
         "user,path"},
        {"long ASCII path", "192.0.2.1", "bob", "/exchange/" + std::string(9000, 'a'), "path"},
        {"blanks and quotes", "192.0.2.1", times("a \"", 700), "/", "user"},
        {"client too", std::string(700, 'c'), std::string(900, 'u'), std::string(900, 'p'),
         "client,user,path"},
        {"just fits", "192.0.2.1", "u", "/" + std::string(1721, 'p'), nullptr},
        {"one over", "192.0.2.1", "u", "/" + std::string(1729, 'p'), "path"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The two reasons differ in length: "denied" and "path-unreadable" take 7 characters more
        // than "pass" and "authorised", so the room left for the values differs too.
        for (EGateReason reason : {EGateReason::kAuthorised, EGateReason::kPathUnreadable})
        {
            std::string line = OSTRA_MSG_AUDIT;
            AppendAuditLine(line, c.client, c.user, c.path, reason);
            // The line already begins with the message prefix, so the limit covers the prefix and
            // the fields together.
            EXPECT_LE(line.size(), kAuditEntryLimit);
            ASSERT_EQ(line.rfind(OSTRA_MSG_AUDIT, 0), 0u);
            std::vector<std::string> names;
            // sizeof counts the literal's closing NUL; less one, it is the length of the prefix,
            // and the fields start right after it.
            const auto fields = RecordFields(line.substr(sizeof(OSTRA_MSG_AUDIT) - 1), names);
            std::vector<std::string> expected = {"verdict", "reason", "client", "user", "path"};
            // The capped field comes last and is left out altogether when nothing was shortened.
            if (c.capped != nullptr)
                expected.push_back("capped");
            EXPECT_EQ(names, expected);
            EXPECT_EQ(fields.at("verdict"), GateVerdictWord(reason));
            EXPECT_EQ(fields.at("reason"), GateReasonWord(reason));
            EXPECT_EQ(c.capped == nullptr ? "" : fields.at("capped"),
                      c.capped == nullptr ? "" : c.capped);
            const std::pair<const char*, const std::string*> values[] = {
                {"client", &c.client}, {"user", &c.user}, {"path", &c.path}};
            for (const auto& [name, value] : values)
            {
                const std::string& got = fields.at(name);
                // A substring search is enough, because none of the names client, user and path is
                // contained in another.
                const bool cut = c.capped != nullptr && std::strstr(c.capped, name) != nullptr;
                if (!cut)
                {
                    EXPECT_EQ(got, *value) << name;
                    continue;
                }
                EXPECT_LT(got.size(), value->size()) << name;
                // The kept part must be a true beginning of the value. The check after it looks at
                // the first byte left out: in UTF-8 a byte of the form 10xxxxxx continues a
                // character. For "é", stopping before 0xC3 is right, while stopping before 0xA9
                // would split it.
                EXPECT_EQ(value->compare(0, got.size(), got), 0) << name;
                // Cut before a character, never inside one, and not much shorter than needed.
                EXPECT_NE(static_cast<unsigned char>((*value)[got.size()]) & 0xc0, 0x80) << name;
                // Counts decoded bytes, and holds for each shortened value, also when client, user
                // and path have to share the bound.
                EXPECT_GT(got.size(), 100u) << name;
            }
        }
    }
}

struct ReportCase
{
    const char* name;
    // GoogleTest finds this by argument-dependent lookup and prints the case's name in its
    // messages; without it the struct would be shown as raw bytes.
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
    // One rig serves both passes. The check for exactly one decision holds in the second pass
    // because the host's records cover just the latest Run.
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
        // Entries are picked by their prefix and not simply counted, because a refused user-name
        // header also logs a warning, whether or not the audit line is wanted.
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

// A server that takes access-log fields gets them for every decision, the exempt pass too, with
// the audit entry's values; the entry itself still only when the level wants it.
TEST_P(DecisionReport, FieldsForEveryDecisionWhenTheServerTakesThem)
{
    const ReportCase& c = GetParam();
    CGateRig rig(ReportConfig());
    rig.Host().SetFieldsWanted(true);
    for (bool wanted : {false, true})
    {
        SCOPED_TRACE(wanted ? "log wanted" : "log not wanted");
        rig.Host().SetLogWanted(wanted);
        rig.Run(c.request);
        ASSERT_EQ(rig.Host().Decisions().size(), 1u);
        // The server gets the bare fields without the message prefix, so they compare directly
        // with c.audit.
        ASSERT_EQ(rig.Host().LogFields().size(), 1u);
        const std::string& fields = rig.Host().LogFields()[0];
        // A null audit stands for the exempt case alone, and the text below is that case's own
        // line. Another case without an audit line would need its own expected fields here.
        if (c.audit != nullptr)
            EXPECT_EQ(fields, c.audit);
        else
            EXPECT_EQ(fields, "verdict=pass reason=exempt client=192.0.2.10 user=- "
                              "path=/exchweb/bin/auth/owalogon.asp");
        size_t entries = 0;
        for (const auto& entry : rig.Host().LogEntries())
            entries += entry.second.rfind(OSTRA_MSG_AUDIT, 0) == 0 ? 1 : 0;
        EXPECT_EQ(entries, wanted && c.audit != nullptr ? 1u : 0u);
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
    // No cookie is sent and the user is "-": the path alone decides, and the answer is a denial,
    // not a redirect to the logon page.
    cases.push_back({"blocked", request("/exchweb/bin/auth/bin/x"), EGateReason::kBlockedPath, 0,
                     "verdict=denied reason=blocked-path client=192.0.2.10 user=- "
                     "path=/exchweb/bin/auth/bin/x"});
    // The query may carry secrets, so the path in the record ends before the "?".
    cases.push_back({"no cookie, query kept out", request("/exchange/?token=secret"),
                     EGateReason::kNoCookie, 0,
                     "verdict=redirect reason=no-cookie client=192.0.2.10 user=- path=/exchange/"});
    // The right expiry and name under a signature of zeros.
    const std::string forged =
        "CORVANE=" + std::string(32, '0') + Cookie(kNow + 3600).substr(8 + 32);
    // The cookie does name alice, but under a signature that does not match the name proves
    // nothing, so the record shows "-".
    cases.push_back(
        {"bad signature: no user", request("/exchange/", forged), EGateReason::kBadSignature, 0,
         "verdict=redirect reason=bad-signature client=192.0.2.10 user=- path=/exchange/"});
    // Here the signature matches and just the time has run out, so the name is known and reported
    // although the request is redirected.
    cases.push_back(
        {"expired", request("/exchange/", Cookie(kNow - 1)), EGateReason::kExpired, 0,
         "verdict=redirect reason=expired client=192.0.2.10 user=alice path=/exchange/"});
    // An hour is left, well outside the refresh window, so the clearing of the cookie is the one
    // event. The request itself still passes.
    cases.push_back(
        {"logged out", request("/exchange/logout", Cookie(kNow + 3600)), EGateReason::kLoggedOut,
         kGateEventCookieCleared,
         "verdict=pass reason=logged-out client=192.0.2.10 user=alice path=/exchange/logout"});
    cases.push_back({"reissued", request("/exchange/", Cookie(kNow + 20)), EGateReason::kReissued,
                     kGateEventCookieReissued,
                     "verdict=pass reason=reissued client=192.0.2.10 user=alice path=/exchange/"});
    // The name x"y z\% shows each special character escaped once. The path was sent with "%20" in
    // it and its "%" is escaped in turn, giving "%2520".
    cases.push_back({"authorised, hostile name",
                     request("/exchange/a%20b", Cookie(kNow + 3600, "x\"y z\\%")),
                     EGateReason::kAuthorised, 0,
                     "verdict=pass reason=authorised client=192.0.2.10 user=x%22y%20z%5C%25 "
                     "path=/exchange/a%2520b"});
    CGateRig::CRequest served = request("/exchange/a%20b?q=1", Cookie(kNow + 3600));
    // The server's own, decoded form of the path replaces the one sent. Its blank is escaped once,
    // so the record holds "%20" here and not "%2520" as in the case above.
    served.serverUrl = "/exchange/a b";
    cases.push_back(
        {"the path as the server serves it", served, EGateReason::kAuthorised, 0,
         "verdict=pass reason=authorised client=192.0.2.10 user=alice path=/exchange/a%20b"});
    // The cookie is valid and the user known, yet the request is denied, because a path that
    // cannot be read cannot be judged. The empty path is written as "-".
    CGateRig::CRequest unreadable = request("/exchange/", Cookie(kNow + 3600));
    unreadable.urlUnreadable = true;
    cases.push_back({"path unreadable", unreadable, EGateReason::kPathUnreadable, 0,
                     "verdict=denied reason=path-unreadable client=192.0.2.10 user=alice path=-"});
    // With 20 seconds left this cookie is due for a re-issue, but the refusal ends the request
    // first. The events must stay 0, or the report would claim a cookie the browser did not get.
    CGateRig::CRequest refused = request("/exchange/", Cookie(kNow + 20));
    refused.refuseUserHeader = true;
    cases.push_back(
        {"header refused: the re-issued cookie never went out", refused,
         EGateReason::kHeaderRefused, 0,
         "verdict=denied reason=header-refused client=192.0.2.10 user=alice path=/exchange/"});
    return cases;
}

// GoogleTest accepts just letters, digits and underscores in these names, so other characters
// become "_": "bad signature: no user" turns into "bad_signature__no_user". Case names must still
// differ after that, as duplicate test names are rejected.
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
    // A single entry means the warning came without an audit line: this test leaves the host's log
    // setting as the rig starts it, and the warning does not depend on it.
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
    // The fault settings are shared by the whole process. Clearing them first makes the count of
    // calls start here, whatever ran before.
    CryptResetFaults();
    CryptFailNthCall(CryptCall::HashData, 1);
    rig.Run(request);
    // Cleared before the first ASSERT, which would leave the function on failure and carry the
    // fault into later tests.
    CryptResetFaults();
    ASSERT_EQ(rig.Host().Decisions().size(), 1u);
    // A digest that fails is treated like a signature that does not match, so the request is
    // refused although the cookie itself is good. The event and the error entry below are what
    // tell the two apart.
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
