// The cookie secret's rotation: while PreviousCookieSecret holds the secret that CookieSecret
// replaced, a cookie signed with it passes and is re-issued under the current one; everything
// else is as without it. The second signature is made only when the first does not match.
#include "GateTableSupport.h"

#include "filter/COstragate.h"
#include "platform/crypto/CryptFaults.h"

namespace
{

const char kUrl[] = "/exchange/";
// The secret that the current one replaced.
const std::string kOldSecret = "old secret, 64 characters long as start-up draws them: 0123456";
const int64_t kLater = kNow + 3600;

inline const std::string kPreviousSecretLine =
    "Ostragate: Cookie signed with the previous secret, re-issued with the current one\n";

std::string SignedWith(const std::string& secret, int64_t expiry, const std::string& user)
{
    return "CORVANE=" + ReferenceCookie(expiry, user, secret);
}

GateCase Authorised(std::string name, std::string cookie, const CConfig& config)
{
    GateCase c;
    c.name = std::move(name);
    c.config = config;
    c.config["UsernameHeader"] = "X-User";
    c.request.url = kUrl;
    c.request.cookie = std::move(cookie);
    c.headerChanges = {{"X-User:", "alice"}};
    c.userHeaderName = "X-User:";
    c.userHeaderValue = "alice";
    c.debug = {TestingLine(kUrl), kAuthorisedLine};
    return c;
}

// Passed as alice, and re-issued under the current secret with `expiry`.
GateCase MovedOver(std::string name, std::string cookie, const CConfig& config, int64_t expiry)
{
    GateCase c = Authorised(std::move(name), std::move(cookie), config);
    c.debug = {TestingLine(kUrl), kPreviousSecretLine, kAuthorisedLine};
    c.responseHeaders = {SessionCookieLine(ReferenceCookie(expiry, "alice", kSecret))};
    return c;
}

GateCase Refused(std::string name, std::string cookie, const CConfig& config,
                 const std::string& reason)
{
    GateCase c;
    c.name = std::move(name);
    c.config = config;
    c.request.url = kUrl;
    c.request.cookie = std::move(cookie);
    c.status = SF_STATUS_REQ_FINISHED;
    c.written = RedirectBytes("%2Fexchange%2F");
    c.debug = {TestingLine(kUrl), reason, kNotAuthorisedLine};
    return c;
}

const CConfig kRotating = {{"PreviousCookieSecret", kOldSecret}};

std::vector<GateCase> Rows()
{
    std::vector<GateCase> rows;
    const CConfig none;

    // During a rotation.
    rows.push_back(Authorised("current secret", SignedWith(kSecret, kLater, "alice"), kRotating));
    // Its own expiry is kept: the rotation lengthens no session.
    rows.push_back(
        MovedOver("previous secret", SignedWith(kOldSecret, kLater, "alice"), kRotating, kLater));
    // In its refresh window it gets the refresh's expiry as well.
    rows.push_back(MovedOver("previous secret in the refresh window",
                             SignedWith(kOldSecret, kNow + 20, "alice"), kRotating, kNow + 300));
    rows.push_back(Refused("neither secret", SignedWith("a third secret", kLater, "alice"),
                           kRotating, kInvalidCookieLine));
    rows.push_back(Refused("expired under the previous secret",
                           SignedWith(kOldSecret, kNow, "alice"), kRotating, kExpiredCookieLine));
    rows.push_back(Refused("expired under the current secret", SignedWith(kSecret, kNow, "alice"),
                           kRotating, kExpiredCookieLine));
    rows.push_back(Refused("name changed after signing with the previous secret",
                           "CORVANE=" + ReferenceSignature(kOldSecret, kLater, "alice") +
                               std::to_string(kLater) + "admin",
                           kRotating, kInvalidCookieLine));
    {
        // The logout path clears it like any valid session's cookie; nothing is re-issued.
        CConfig config = kRotating;
        config["LogoutPath"] = "/exchange/logoff";
        GateCase c = Authorised("previous secret on the logout path",
                                SignedWith(kOldSecret, kLater, "alice"), config);
        c.request.url = "/exchange/logoff";
        c.debug = {TestingLine("/exchange/logoff"), kAuthorisedLine};
        c.responseHeaders = {kClearSessionCookieLine};
        rows.push_back(c);
    }

    // No rotation: the previous secret empty, or absent, or equal to the current one.
    for (const auto& [name, config] :
         {std::pair<std::string, CConfig>{"previous empty", {{"PreviousCookieSecret", ""}}},
          std::pair<std::string, CConfig>{"previous absent", none},
          std::pair<std::string, CConfig>{"previous equal to current",
                                          {{"PreviousCookieSecret", kSecret}}}})
    {
        rows.push_back(
            Authorised(name + ", current secret", SignedWith(kSecret, kLater, "alice"), config));
        rows.push_back(Refused(name + ", old secret", SignedWith(kOldSecret, kLater, "alice"),
                               config, kInvalidCookieLine));
    }
    return rows;
}

GATE_TABLE(RotationTable, Rows());

// The verdict's reason for a cookie signed with the previous secret, and what a digest costs:
// one signature (two digests) for a cookie signed with the current secret whatever the previous
// one is, a second only when the first does not match and a previous secret is set.
TEST(Rotation, ReasonAndDigestsPerRequest)
{
    struct Case
    {
        std::string name;
        CConfig config;
        std::string cookie;
        EGateReason reason;
        int digests; // CryptDuplicateHash calls: two per signature
    };
    const Case cases[] = {
        {"current", kRotating, SignedWith(kSecret, kLater, "alice"), EGateReason::kAuthorised, 2},
        {"previous", kRotating, SignedWith(kOldSecret, kLater, "alice"),
         EGateReason::kPreviousSecret, 4},
        {"previous in the refresh window", kRotating, SignedWith(kOldSecret, kNow + 20, "alice"),
         EGateReason::kPreviousSecret, 4},
        {"neither", kRotating, SignedWith("third", kLater, "alice"), EGateReason::kBadSignature, 4},
        {"expired under the previous", kRotating, SignedWith(kOldSecret, kNow, "alice"),
         EGateReason::kExpired, 4},
        {"previous empty",
         {{"PreviousCookieSecret", ""}},
         SignedWith(kOldSecret, kLater, "alice"),
         EGateReason::kBadSignature,
         2},
        {"previous equal to current",
         {{"PreviousCookieSecret", kSecret}},
         SignedWith(kOldSecret, kLater, "alice"),
         EGateReason::kBadSignature,
         2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CGateRig rig(WithDefaults(c.config));
        const CGateConfig config(rig.Settings());
        EXPECT_EQ(config.PreviousSecret() != nullptr, c.config == kRotating);
        CGateRequest request;
        request.url = kUrl;
        request.cookieHeader = c.cookie;
        request.now = kNow;
        CGateVerdict verdict;
        CryptResetFaults();
        DecideGate(config, request, verdict);
        EXPECT_EQ(CryptCallCount(CryptCall::DuplicateHash), c.digests);
        EXPECT_EQ(verdict.reason, c.reason);
    }
}

// A digest that fails under the previous secret refuses the cookie, with the failed call's line.
TEST(Rotation, DigestFailingUnderThePreviousSecretRefuses)
{
    CGateRig rig(WithDefaults(kRotating));
    const CGateConfig config(rig.Settings());
    const std::string cookie = SignedWith(kOldSecret, kLater, "alice");
    CGateRequest request;
    request.url = kUrl;
    request.cookieHeader = cookie;
    request.now = kNow;
    CGateVerdict verdict;
    {
        // The third duplicate is the first of the previous secret's signature.
        CScopedCryptFault fault(CryptCall::DuplicateHash, 3);
        DecideGate(config, request, verdict);
    }
    EXPECT_EQ(verdict.action, CGateVerdict::Action::kRedirect);
    EXPECT_EQ(verdict.reason, EGateReason::kBadSignature);
    ASSERT_EQ(verdict.LineCount(), 4u);
    EXPECT_EQ(verdict.Line(1), EGateLine::kDuplicateHashFailed);
    EXPECT_EQ(verdict.Line(2), EGateLine::kCookieInvalid);
}

} // namespace
