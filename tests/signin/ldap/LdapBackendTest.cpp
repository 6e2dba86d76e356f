// The directory back end against a real slapd (Slapd.h): one server for the whole program,
// started at the first test that needs it.
#include "signin/ldap/LdapBackend.h"
#include "platform/text/Ascii.h"
#include "signin/ldap/LdapText.h"
#include "tests/signin/ldap/Slapd.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string_view>
#include <thread>

namespace
{

using signin::AuthResult;
using signin::LdapGroupAttribute;
using signin::LdapNesting;
using signin::LdapOptions;
using namespace std::string_literals;

// The two ways of finding a user: the template turns "bob" straight into the DN
// uid=bob,ou=people,dc=example,dc=org, while the filter is searched for under the base. The back
// end puts the typed name in place of {user}, escaped for the syntax it lands in.
const char kBase[] = "dc=example,dc=org";
const char kPeople[] = "uid={user},ou=people,dc=example,dc=org";
const char kFilter[] = "(&(objectClass=person)(uid={user}))";

// The function's static is built once, at the first call, and later calls return the same server.
// The tests therefore share its state: one that stops or pauses it must start or resume it before
// it ends, or the tests after it fail.
CSlapd& Server()
{
    // Stopped at exit with the program.
    static const std::unique_ptr<CSlapd> server = []
    {
        // The client library writes to sockets that a stopped server has closed.
        ::signal(SIGPIPE, SIG_IGN);
        // SIGPIPE is ignored before the server exists, because its default action would end the
        // whole test program at the first write to a closed connection.
        return std::make_unique<CSlapd>(CSlapd::Setup{});
    }();
    return *server;
}

// The file name carries the password's length: "reader-pw" goes to reader.pw.9 and
// "not-the-reader-pw" to reader.pw.17, so the two can exist side by side. Another password needs a
// length of its own, since one of equal length would overwrite the file.
std::string PasswordFile(const std::string& password)
{
    const std::string path = Server().Directory() + "/reader.pw." + std::to_string(password.size());
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // newline is not part of the password, and the back end has to leave it out when it binds.
    std::ofstream(path) << password << "\n";
    ::chmod(path.c_str(), 0600);
    return path;
}

// Generous: on a loaded machine (the whole suite at once, sanitizers) a TLS handshake can take a
// while, and nothing here waits for these unless a test makes the directory hang.
LdapOptions Base()
{
    LdapOptions options;
    options.uris = {Server().Uri()};
    options.caFile = Server().CaFile();
    options.connectTimeoutMs = 5000;
    options.operationTimeoutMs = 5000;
    return options;
}

// Options for binding directly as the user: no search settings and no service account are given,
// so the DN comes from the template alone.
LdapOptions TemplateOptions()
{
    LdapOptions options = Base();
    options.userDnTemplate = kPeople;
    return options;
}

// Options for search then bind: the service account looks up the entry, and the user's password is
// then tried on the DN that was found. The template stays unset. Each call writes the password
// file again.
LdapOptions SearchOptions()
{
    LdapOptions options = Base();
    options.searchBase = kBase;
    options.searchFilter = kFilter;
    options.bindDn = "cn=reader,dc=example,dc=org";
    options.bindPasswordFile = PasswordFile("reader-pw");
    return options;
}

// The expectation here reports why the back end was not made but does not stop the test. Callers
// must still assert the pointer before they use it.
std::unique_ptr<signin::IAuthBackend> Make(const LdapOptions& options)
{
    std::string error;
    auto backend = signin::MakeLdapBackend(options, error);
    EXPECT_TRUE(backend) << error;
    return backend;
}

// Results are compared by these names so that a failed check prints "AccountRefused" instead of a
// number. The switch has no default label, which lets a compiler warn when a new result is not
// handled.
const char* ResultName(AuthResult result)
{
    switch (result)
    {
    case AuthResult::Ok:
        return "Ok";
    case AuthResult::BadCredentials:
        return "BadCredentials";
    case AuthResult::AccountRefused:
        return "AccountRefused";
    case AuthResult::PasswordExpired:
        return "PasswordExpired";
    case AuthResult::BackendError:
        return "BackendError";
    }
    return "?";
}

// The lines of a log text that match `pattern`.
std::vector<std::string> Lines(const std::string& log, const std::string& pattern)
{
    // The pattern may match anywhere in a line, since the search is not anchored. Lines are
    // returned whole and in log order, because callers go on to pick the connection and operation
    // numbers out of them.
    std::vector<std::string> lines;
    const std::regex re(pattern);
    size_t start = 0;
    while (start < log.size())
    {
        size_t end = log.find('\n', start);
        // A last line without a newline still counts. Its end becomes the size of the log, so the
        // next start lies past it and the loop stops.
        if (end == std::string::npos)
            end = log.size();
        const std::string line = log.substr(start, end - start);
        if (std::regex_search(line, re))
            lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// One sign-in and what must come of it. The name is empty for a refusal, so the tables also check
// that no user name is handed on then.
struct SignIn
{
    std::string user;
    std::string password;
    AuthResult result;
    std::string name; // the name handed on, with Ok
};

// Both ways of finding the user, over StartTLS and over ldaps://.
const std::vector<SignIn> kSignIns = {
    {"alice", "alice-pw", AuthResult::Ok, "Alice"},
    {"Alice", "alice-pw", AuthResult::Ok, "Alice"},
    {"ALICE", "alice-pw", AuthResult::Ok, "Alice"},
    {"bob", "bob-pw", AuthResult::Ok, "bob"},
    {"alice", "bob-pw", AuthResult::BadCredentials, ""},
    {"alice", "alice-pw ", AuthResult::BadCredentials, ""},
    {"nobody", "alice-pw", AuthResult::BadCredentials, ""},
    {"alice", "", AuthResult::BadCredentials, ""},
};

// Runs a table against one back end, so later rows also show that a refusal does not spoil the
// connections for the next user. In the shared table "alice" and "ALICE" both come back as
// "Alice": the name handed on is spelled as in the directory, not as typed.
void ExpectSignIns(signin::IAuthBackend& backend, const std::vector<SignIn>& table)
{
    for (const SignIn& s : table)
    {
        SCOPED_TRACE(s.user + " / \"" + s.password + "\"");
        const signin::AuthOutcome outcome = backend.Authenticate(s.user, s.password);
        EXPECT_STREQ(ResultName(outcome.result), ResultName(s.result)) << outcome.detail;
        EXPECT_EQ(outcome.user, s.name);
        // The detail must not give away the password. The empty password is left out because every
        // string contains the empty string, and the check would fail for it.
        if (!s.password.empty())
        {
            EXPECT_EQ(outcome.detail.find(s.password), std::string::npos) << outcome.detail;
        }
    }
}

TEST(LdapBackend, SignsInByDnTemplate)
{
    // The first URI starts in plain text and is upgraded with StartTLS, the second uses TLS from
    // the first byte. Both must give the same answers.
    for (const std::string& uri : {Server().Uri(), Server().TlsUri()})
    {
        SCOPED_TRACE(uri);
        LdapOptions options = TemplateOptions();
        options.uris = {uri};
        auto backend = Make(options);
        ASSERT_TRUE(backend);
        EXPECT_EQ(backend->Name(), "ldap");
        ExpectSignIns(*backend, kSignIns);
    }
}

TEST(LdapBackend, SignsInBySearchThenBind)
{
    for (const std::string& uri : {Server().Uri(), Server().TlsUri()})
    {
        SCOPED_TRACE(uri);
        LdapOptions options = SearchOptions();
        options.uris = {uri};
        auto backend = Make(options);
        ASSERT_TRUE(backend);
        // The mark is taken before the sign-ins, so that the log read later holds what this back
        // end caused and not the traffic of earlier tests.
        const size_t mark = Server().LogMark();
        std::vector<SignIn> table = kSignIns;
        // Two entries match: not a sign-in, even with the right password.
        table.push_back({"twin", "twin-pw", AuthResult::BadCredentials, ""});
        ExpectSignIns(*backend, table);
        const std::string log = Server().LogSince(mark);
        // Searches as the service account; the referral under the base came back as a search
        // reference, was not followed and did not count as an entry.
        EXPECT_FALSE(Lines(log, "BIND dn=\"cn=reader,dc=example,dc=org\"").empty());
        EXPECT_TRUE(Lines(log, ":9").empty());
    }
}

// Found by mail, the name handed on is the uid.
TEST(LdapBackend, HandsOnTheDirectorysNameAttribute)
{
    LdapOptions options = SearchOptions();
    options.searchFilter = "(&(objectClass=person)(mail={user}))";
    auto backend = Make(options);
    ASSERT_TRUE(backend);
    const signin::AuthOutcome outcome = backend->Authenticate("alice@example.org", "alice-pw");
    EXPECT_EQ(outcome.result, AuthResult::Ok) << outcome.detail;
    EXPECT_EQ(outcome.user, "Alice");
}

TEST(LdapBackend, WrongServiceAccountPasswordIsABackendError)
{
    // The two mistakes show at different times. A wrong password can be noticed only by binding,
    // so the back end is made and the sign-in fails as a backend error; BadCredentials would blame
    // the user, whose password is right. A password file that cannot be read already stops the
    // back end from being made, with an error that names the file.
    LdapOptions options = SearchOptions();
    options.bindPasswordFile = PasswordFile("not-the-reader-pw");
    auto backend = Make(options);
    ASSERT_TRUE(backend);
    EXPECT_EQ(backend->Authenticate("alice", "alice-pw").result, AuthResult::BackendError);

    options.bindPasswordFile = Server().Directory() + "/no-such-file";
    std::string error;
    EXPECT_FALSE(signin::MakeLdapBackend(options, error));
    EXPECT_NE(error.find("no-such-file"), std::string::npos) << error;
}

// The certificate names localhost, not 127.0.0.1; and it must chain to the CA given.
TEST(LdapBackend, VerifiesTheCertificateAndItsHostName)
{
    // Both URIs reach the running server, but by an address that the certificate does not name. A
    // connection alone is not enough: the name has to match as well.
    const std::string byAddress = "://127.0.0.1:";
    for (const std::string& uri : {"ldaps" + byAddress + std::to_string(Server().TlsPort()),
                                   "ldap" + byAddress + std::to_string(Server().Port())})
    {
        LdapOptions options = TemplateOptions();
        options.uris = {uri};
        auto backend = Make(options);
        ASSERT_TRUE(backend);
        const size_t mark = Server().LogMark();
        const signin::AuthOutcome outcome = backend->Authenticate("alice", "alice-pw");
        EXPECT_EQ(outcome.result, AuthResult::BackendError) << uri;
        // The user's password travels in the bind, so no bind for a uid may appear in the log once
        // the certificate has failed.
        EXPECT_TRUE(Lines(Server().LogSince(mark), "BIND dn=\"uid=").empty()) << uri;
    }
    LdapOptions options = TemplateOptions();
    // The URI is the one the ordinary sign-ins use, so the name is right here and the failure
    // comes from the chain of trust alone.
    options.caFile = "/etc/ssl/certs/ca-certificates.crt"; // the system's CAs, not the test's
    auto backend = Make(options);
    ASSERT_TRUE(backend);
    EXPECT_EQ(backend->Authenticate("alice", "alice-pw").result, AuthResult::BackendError);
}

// One group rule with a user to try it on. The required groups are alternatives: membership of one
// is enough. The depth varies only in rows where the service itself follows the nesting.
struct GroupCase
{
    const char* name;
    LdapGroupAttribute attribute;
    LdapNesting nesting;
    int depth;
    std::vector<std::string> groups;
    const char* user;
    const char* password;
    AuthResult result;
};

const std::string kStaff = "cn=staff,ou=groups,dc=example,dc=org";
const std::string kOuter = "cn=outer,ou=groups,dc=example,dc=org";
const std::string kUnique = "cn=unique,ou=groups,dc=example,dc=org";
const std::string kMissing = "cn=nowhere,ou=groups,dc=example,dc=org";

// Each row runs with both ways of finding the user, and the answer must not depend on which one it
// was. The group rule can only turn a right password into AccountRefused. Bob with the password
// "x" stays BadCredentials, so a caller without the password does not learn whether bob is in the
// group.
TEST(LdapBackend, RequiresGroupMembership)
{
    using A = LdapGroupAttribute;
    using N = LdapNesting;
    // Carol belongs to the outer group only through another group. Nesting off or a depth of 0
    // therefore refuses her, and a depth of 5 lets her in. The row with the cycle allows 50
    // levels, so the walk has to end with a refusal although the groups lead back to one another.
    const GroupCase cases[] = {
        {"memberOf direct", A::MemberOf, N::None, 5, {kStaff}, "alice", "alice-pw", AuthResult::Ok},
        {"memberOf not in",
         A::MemberOf,
         N::None,
         5,
         {kStaff},
         "bob",
         "bob-pw",
         AuthResult::AccountRefused},
        {"wrong password stays wrong",
         A::MemberOf,
         N::None,
         5,
         {kStaff},
         "bob",
         "x",
         AuthResult::BadCredentials},
        {"member direct", A::Member, N::None, 5, {kStaff}, "alice", "alice-pw", AuthResult::Ok},
        {"uniqueMember", A::Member, N::None, 5, {kUnique}, "bob", "bob-pw", AuthResult::Ok},
        {"one of several",
         A::Member,
         N::None,
         5,
         {kMissing, kUnique},
         "bob",
         "bob-pw",
         AuthResult::Ok},
        {"group that does not exist",
         A::MemberOf,
         N::None,
         5,
         {kMissing},
         "alice",
         "alice-pw",
         AuthResult::AccountRefused},
        {"nested, nesting off (memberOf)",
         A::MemberOf,
         N::None,
         5,
         {kOuter},
         "carol",
         "carol-pw",
         AuthResult::AccountRefused},
        {"nested, nesting off (member)",
         A::Member,
         N::None,
         5,
         {kOuter},
         "carol",
         "carol-pw",
         AuthResult::AccountRefused},
        {"nested, by the service (memberOf)",
         A::MemberOf,
         N::Service,
         5,
         {kOuter},
         "carol",
         "carol-pw",
         AuthResult::Ok},
        {"nested, by the service (member)",
         A::Member,
         N::Service,
         5,
         {kOuter},
         "carol",
         "carol-pw",
         AuthResult::Ok},
        {"nested, deeper than allowed",
         A::Member,
         N::Service,
         0,
         {kOuter},
         "carol",
         "carol-pw",
         AuthResult::AccountRefused},
        {"cycle of groups, not a member",
         A::Member,
         N::Service,
         50,
         {kOuter},
         "bob",
         "bob-pw",
         AuthResult::AccountRefused},
        // slapd does not know Active Directory's in-chain rule: refused, never passed.
        {"in-chain rule on slapd",
         A::MemberOf,
         N::ActiveDirectory,
         5,
         {kOuter},
         "carol",
         "carol-pw",
         AuthResult::AccountRefused},
        {"in-chain rule on slapd, direct",
         A::MemberOf,
         N::ActiveDirectory,
         5,
         {kStaff},
         "alice",
         "alice-pw",
         AuthResult::AccountRefused},
    };
    for (const bool search : {false, true})
    {
        for (const GroupCase& c : cases)
        {
            SCOPED_TRACE(std::string(c.name) + (search ? ", search then bind" : ", DN template"));
            LdapOptions options = search ? SearchOptions() : TemplateOptions();
            options.groups = c.groups;
            options.groupAttribute = c.attribute;
            options.nesting = c.nesting;
            options.nestingDepth = c.depth;
            options.groupBase = "ou=groups,dc=example,dc=org";
            auto backend = Make(options);
            ASSERT_TRUE(backend);
            const signin::AuthOutcome outcome = backend->Authenticate(c.user, c.password);
            EXPECT_STREQ(ResultName(outcome.result), ResultName(c.result)) << outcome.detail;
        }
    }
}

// What slapd received for the in-chain rule: a filter it could not evaluate, on carol's entry.
TEST(LdapBackend, InChainRuleFailsClosedOnSlapd)
{
    // Carol is a nested member of the outer group and her password is right, so the refusal comes
    // from the rule that slapd cannot evaluate, not from her account.
    LdapOptions options = TemplateOptions();
    options.groups = {kOuter};
    options.nesting = LdapNesting::ActiveDirectory;
    auto backend = Make(options);
    ASSERT_TRUE(backend);
    const size_t mark = Server().LogMark();
    EXPECT_EQ(backend->Authenticate("carol", "carol-pw").result, AuthResult::AccountRefused);
    // Scope 0 is a search of the base entry alone, here carol's own. slapd logs a filter it cannot
    // evaluate as (?=undefined), which matches no entry, and no match has to be read as no
    // membership. One line is expected because one group is required.
    const auto lines = Lines(Server().LogSince(mark), "SRCH base=\"uid=carol,ou=people,[^\"]*\" "
                                                      "scope=0 .*filter=\"\\(\\?=undefined\\)\"");
    EXPECT_EQ(lines.size(), 1u);
}

// User names that would change the filter or the DN if they were not escaped. With the right
// password of Alice, "Alic*" or "Alice)(uid=*" would sign in as her. slapd's log shows what it
// received: each filter and each bind's DN must carry the name as one escaped value.
const std::vector<std::string> kInjections = {
    "*",
    "Alic*",
    "Alice)(uid=*",
    ")(",
    "*)(|(uid=*",
    "(|(uid=*))",
    "\\00",
    "Alice\\",
    "\\",
    "Al\\69ce",
    "Alice,ou=people",
    "Alice+cn=x",
    "J\xC3\xBCrgen",
    "Alice\0"s,
    "Alice\n",
};

// A value as slapd logs it, unescaped (\XX), or nullopt when it holds a byte of `special`
// unescaped: the value was not one value then (a filter's * or parenthesis, a DN's comma or plus).
std::optional<std::string> LoggedValue(const std::string& value, std::string_view special)
{
    // Walks over the logged value and undoes the escapes, so that it can be compared with the name
    // that was typed: Alic\2A gives "Alic*".
    std::string out;
    for (size_t i = 0; i < value.size(); ++i)
    {
        const char c = value[i];
        // This test comes before the one for the backslash, so it sees the raw bytes only. A
        // special byte written as an escape passes, since its own character does not appear in the
        // log.
        if (special.find(c) != std::string_view::npos)
            return std::nullopt;
        if (c == '\\')
        {
            // A backslash must have two hex digits after it. In a value of 5 bytes with the
            // backslash at index 2, the digits are at 3 and 4 and i + 2 = 4 is still inside; one
            // byte less and the escape is cut short.
            if (i + 2 >= value.size() || !std::isxdigit(static_cast<unsigned char>(value[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(value[i + 2])))
                return std::nullopt;
            out += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
            // Skips the two digits; the loop's own step then moves past the last of them.
            i += 2;
        }
        else
            out += c;
    }
    return out;
}

// The bytes that have a meaning of their own in a filter and in a DN. Found unescaped inside the
// logged name, they would show that the name had changed the structure around it.
const char kFilterSpecial[] = "*()";
const char kDnSpecial[] = ",+;\"<>";

// Each name is tried with the right password of Alice, so an escape that was missed could really
// sign in. The result alone would not show that a name was sent wrongly and merely failed to
// match, so the test also reads slapd's log and takes the name back out of it.
TEST(LdapBackend, InjectionsNeitherSignInNorReachTheDirectoryUnescaped)
{
    for (const bool search : {true, false})
    {
        auto backend = Make(search ? SearchOptions() : TemplateOptions());
        ASSERT_TRUE(backend);
        for (const std::string& user : kInjections)
        {
            SCOPED_TRACE((search ? "search: " : "template: ") + user);
            const size_t mark = Server().LogMark();
            const signin::AuthOutcome outcome = backend->Authenticate(user, "alice-pw");
            EXPECT_NE(outcome.result, AuthResult::Ok) << outcome.detail;
            const std::string log = Server().LogSince(mark);
            // No user's bind succeeded: slapd answered every one with an error.
            const auto binds = Lines(log, "BIND dn=\"uid=");
            for (const std::string& bind : binds)
            {
                // Cuts the bind's line down to its "conn=N op=M", the pair that also stands on the
                // line with the answer. Other operations in the log are thereby kept apart.
                const std::string op =
                    std::regex_replace(bind, std::regex(".*(conn=[0-9]+ op=[0-9]+) .*"), "$1");
                // Tag 97 is the protocol's bind response. Exactly one answer must belong to the
                // bind, and err=0 would mean that it succeeded.
                const auto results = Lines(log, op + " RESULT tag=97 err=");
                ASSERT_EQ(results.size(), 1u) << bind;
                EXPECT_EQ(results.front().find("err=0 "), std::string::npos) << bind;
            }
            // Two of the names hold a control byte, a NUL and a newline. The back end turns these
            // down by itself, so neither a bind for a uid nor a user search may show up in the
            // log.
            const bool refusedBefore = signin::ldaptext::HasControlBytes(user);
            if (refusedBefore)
            {
                EXPECT_TRUE(binds.empty()) << log;
            }
            // The name reached slapd as one escaped value: in the template's DN as the value of
            // its first part, nothing more (slapd logs the DN as it parsed it, special bytes
            // escaped as \XX), or in the user search's filter (as the matching rule normalised
            // it: case folded).
            struct Carrier
            {
                // The log lines that carry the name, the fixed text before and after it, and the
                // bytes that must not appear unescaped between the two.
                std::vector<std::string> lines;
                std::string head, tail;
                const char* special;
            };
            // With a search the name is looked for in the filter, and with the template in the DN
            // of the user's bind. The text around it is spelled out in full, so a name that added
            // a clause or another DN part would leave more than one value between head and tail.
            const Carrier carrier =
                search ? Carrier{Lines(log, "filter=\"\\(&\\(objectClass=person\\)"),
                                 "filter=\"(&(objectClass=person)(uid=", "))\"", kFilterSpecial}
                       : Carrier{binds, "BIND dn=\"uid=", ",ou=people,dc=example,dc=org\"",
                                 kDnSpecial};
            EXPECT_EQ(carrier.lines.size(), refusedBefore ? 0u : 1u) << log;
            for (const std::string& line : carrier.lines)
            {
                // The head is searched from the front and the tail from the back. The cut is then
                // as wide as possible: a name that brought its own closing parentheses stays whole
                // between the two, and LoggedValue rejects it.
                const size_t at = line.find(carrier.head);
                const size_t end = line.rfind(carrier.tail);
                ASSERT_TRUE(at != std::string::npos && end != std::string::npos) << line;
                const auto value = LoggedValue(
                    line.substr(at + carrier.head.size(), end - at - carrier.head.size()),
                    carrier.special);
                ASSERT_TRUE(value.has_value()) << line;
                // The case is ignored because the logged filter was case folded: "Alic*" appears
                // there with a small a.
                EXPECT_TRUE(AsciiEqualsNoCase(*value, user)) << line;
            }
        }
    }
}

// slapd here lets an empty password "bind" as anonymous: the back end never asks.
TEST(LdapBackend, EmptyPasswordNeverReachesTheDirectory)
{
    for (const bool search : {true, false})
    {
        // Both ways are tried because they differ in what they would send first: the template goes
        // straight to the user's bind, the search first looks the user up.
        auto backend = Make(search ? SearchOptions() : TemplateOptions());
        ASSERT_TRUE(backend);
        const size_t mark = Server().LogMark();
        EXPECT_EQ(backend->Authenticate("alice", "").result, AuthResult::BadCredentials);
        const std::string log = Server().LogSince(mark);
        EXPECT_TRUE(Lines(log, "BIND dn=\"uid=").empty()) << log;
        // Not even the lookup may go out, so the password is checked for being empty before any
        // request that names the user.
        EXPECT_TRUE(Lines(log, "uid=alice").empty()) << log;
    }
}

TEST(LdapBackend, FailsOverToTheNextUri)
{
    // Two ports without a server behind them, one for each kind of URI. The second is used below,
    // where the whole list has to fail.
    const std::string down = "ldap://localhost:" + std::to_string(CSlapd::FreePort());
    const std::string down2 = "ldaps://localhost:" + std::to_string(CSlapd::FreePort());
    LdapOptions options = SearchOptions();
    // The dead URI stands first, so a sign-in succeeds only if the back end moves on to the next
    // one within the same call.
    options.uris = {down, Server().Uri()};
    auto backend = Make(options);
    ASSERT_TRUE(backend);
    const signin::AuthOutcome outcome = backend->Authenticate("alice", "alice-pw");
    EXPECT_EQ(outcome.result, AuthResult::Ok) << outcome.detail;

    for (const bool search : {true, false})
    {
        options = search ? SearchOptions() : TemplateOptions();
        options.uris = {down, down2};
        backend = Make(options);
        ASSERT_TRUE(backend);
        const auto start = std::chrono::steady_clock::now();
        const signin::AuthOutcome failed = backend->Authenticate("alice", "alice-pw");
        EXPECT_EQ(failed.result, AuthResult::BackendError);
        // The detail names each URI that was tried, so that whoever reads the log can tell which
        // servers were down.
        EXPECT_NE(failed.detail.find(down), std::string::npos) << failed.detail;
        EXPECT_NE(failed.detail.find(down2), std::string::npos) << failed.detail;
        // Three seconds are less than the connect timeout of 5000 ms set in Base: a refused
        // connection has to be noticed at once and not waited out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
}

// The kept connections break when slapd stops; the next sign-in opens new ones.
TEST(LdapBackend, SignsInAgainAfterTheDirectoryRestarted)
{
    LdapOptions options = SearchOptions();
    options.groups = {kStaff};
    auto backend = Make(options);
    ASSERT_TRUE(backend);
    // This sign-in leaves connections open, which the stop then breaks. Without it the test would
    // only show that a first connection works.
    ASSERT_EQ(backend->Authenticate("alice", "alice-pw").result, AuthResult::Ok);
    Server().Stop();
    // With the server gone the answer must be a backend error. BadCredentials would tell alice
    // that her right password was wrong.
    EXPECT_EQ(backend->Authenticate("alice", "alice-pw").result, AuthResult::BackendError);
    Server().Start();
    const signin::AuthOutcome outcome = backend->Authenticate("alice", "alice-pw");
    EXPECT_EQ(outcome.result, AuthResult::Ok) << outcome.detail;

    // And when the stop came between two sign-ins with nothing asked meanwhile.
    Server().Stop();
    // Here no call failed in between, so the back end cannot know that its connections are dead.
    // It finds out while serving the next sign-in and has to connect anew within that call,
    // because alice must get Ok at once.
    Server().Start();
    EXPECT_EQ(backend->Authenticate("alice", "alice-pw").result, AuthResult::Ok);
    // The new connection must still tell a wrong password from a broken directory.
    EXPECT_EQ(backend->Authenticate("alice", "bob-pw").result, AuthResult::BadCredentials);
}

// A directory that takes the connection and answers nothing (stopped, so slower than any
// timeout): a backend error once the operation timeout has passed, and not much later; never a
// pass and never a wrong password. The timeout is long enough for the sign-ins before and after
// on a loaded machine; the bounds are in timeouts, not in absolute times.
TEST(LdapBackend, SlowDirectoryIsABackendError)
{
    const std::chrono::milliseconds timeout(1000);
    // Two back ends meet the hanging server in different states. The first already holds open
    // connections, so its request goes out and gets no reply. The second has yet to connect: the
    // kernel accepts the connection for the paused process, and the wait begins while it is being
    // set up.
    LdapOptions options = SearchOptions();
    options.operationTimeoutMs = static_cast<int>(timeout.count());
    auto kept = Make(options);
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->Authenticate("alice", "alice-pw").result, AuthResult::Ok);
    auto fresh = Make(options);
    ASSERT_TRUE(fresh);
    Server().Pause();
    for (signin::IAuthBackend* backend : {kept.get(), fresh.get()})
    {
        const auto start = std::chrono::steady_clock::now();
        const signin::AuthOutcome outcome = backend->Authenticate("alice", "alice-pw");
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(outcome.result, AuthResult::BackendError) << outcome.detail;
        // The client library's clock may round the timeout down by a few milliseconds.
        EXPECT_GE(took, timeout - std::chrono::milliseconds(50));
        // With a timeout of 1000 ms the call must take at least 950 and less than 3000 ms. The
        // upper bound is also below the connect timeout of 5000 ms, so a connection that opens and
        // then stays silent has to be given up by the operation timeout.
        EXPECT_LT(took, 3 * timeout);
    }
    // Resumed before the last check, and needed by the tests that follow. The back end that timed
    // out must recover by itself, and an answer that arrives late for the abandoned request must
    // not be taken for the new one's.
    Server().Resume();
    const signin::AuthOutcome outcome = kept->Authenticate("alice", "alice-pw");
    EXPECT_EQ(outcome.result, AuthResult::Ok) << outcome.detail;
}

// A server without TLS refuses StartTLS: nothing more is sent, above all no bind.
TEST(LdapBackend, RefusedStartTlsSendsNoBind)
{
    // A server of its own for this test, so the marks and the log below are taken from it and not
    // from the shared one. It ends with the test.
    CSlapd plain(CSlapd::Setup{false, false, ""});
    for (const bool search : {true, false})
    {
        LdapOptions options = search ? SearchOptions() : TemplateOptions();
        options.uris = {plain.Uri()};
        auto backend = Make(options);
        ASSERT_TRUE(backend);
        const size_t mark = plain.LogMark();
        const signin::AuthOutcome outcome = backend->Authenticate("alice", "alice-pw");
        EXPECT_EQ(outcome.result, AuthResult::BackendError);
        EXPECT_NE(outcome.detail.find("StartTLS"), std::string::npos) << outcome.detail;
        const std::string log = plain.LogSince(mark);
        // The number is the object identifier of the StartTLS request. Finding it shows that TLS
        // was asked for and refused, and not that the back end gave up before it connected.
        EXPECT_FALSE(Lines(log, "EXT oid=1.3.6.1.4.1.1466.20037").empty()) << log;
        // The pattern wants at least one character in the DN, so it covers the service account's
        // bind as well as the user's. An anonymous bind, logged with an empty DN, would not match.
        EXPECT_TRUE(Lines(log, "BIND dn=\"[^\"]").empty()) << log;
    }
}

// Turned off explicitly, the bind goes without TLS (and StartTLS is not asked for).
TEST(LdapBackend, PlainConnectionOnlyWhenTurnedOff)
{
    LdapOptions options = TemplateOptions();
    options.requireTls = false;
    auto backend = Make(options);
    ASSERT_TRUE(backend);
    const size_t mark = Server().LogMark();
    EXPECT_EQ(backend->Authenticate("alice", "alice-pw").result, AuthResult::Ok);
    // The sign-in above shows that the bind went through; the missing request shows that it went
    // in plain text.
    EXPECT_TRUE(Lines(Server().LogSince(mark), "EXT oid=1.3.6.1.4.1.1466.20037").empty());
}

TEST(LdapBackend, ConcurrentSignInsEachGetTheirOwnAnswer)
{
    // Groups with nesting make each sign-in a series of requests: the lookup, the user's bind and
    // the group check. Threads that mixed up their connections or replies would then produce a
    // wrong result or another user's name.
    LdapOptions options = SearchOptions();
    options.groups = {kOuter, kStaff};
    options.nesting = LdapNesting::Service;
    options.groupBase = "ou=groups,dc=example,dc=org";
    auto backend = Make(options);
    ASSERT_TRUE(backend);
    const std::vector<SignIn> table = {
        {"alice", "alice-pw", AuthResult::Ok, "Alice"},
        {"carol", "carol-pw", AuthResult::Ok, "carol"},
        {"bob", "bob-pw", AuthResult::AccountRefused, ""},
        {"alice", "carol-pw", AuthResult::BadCredentials, ""},
        {"nobody", "x", AuthResult::BadCredentials, ""},
    };
    // Mismatches are counted and checked once at the end, so the threads share nothing but this
    // counter, the table, which they only read, and the back end under test.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
    {
        // The thread number is captured by value because the loop goes on changing it. The back
        // end, the table and the counter are captured by reference and must outlive the threads,
        // which the joins below ensure.
        threads.emplace_back(
            [&, t]
            {
                for (int i = 0; i < 25; ++i)
                {
                    // Each thread starts at another row: at i = 0 threads 0 to 4 take rows 0 to 4
                    // and thread 5 takes row 0 again. In 25 rounds a thread goes through the five
                    // rows five times, which makes 150 sign-ins in all.
                    const SignIn& s = table[(t + i) % table.size()];
                    const signin::AuthOutcome outcome = backend->Authenticate(s.user, s.password);
                    if (outcome.result != s.result || outcome.user != s.name)
                        ++wrong;
                }
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Such options have to be turned down when the back end is made, with a null pointer and a reason,
// so that a bad configuration shows at the start and not at a user's first sign-in.
TEST(LdapBackend, RefusesOptionsThatCannotWork)
{
    struct Bad
    {
        const char* why;
        std::function<void(LdapOptions&)> change;
    };
    const Bad bad[] = {
        {"no URI", [](LdapOptions& o) { o.uris.clear(); }},
        {"template without {user}", [](LdapOptions& o) { o.userDnTemplate = "uid=x,dc=org"; }},
        {"neither template nor base",
         [](LdapOptions& o)
         {
             o.userDnTemplate.clear();
             o.searchBase.clear();
         }},
    };
    for (const Bad& b : bad)
    {
        // Each row starts again from options that work, so its one change is what gets refused.
        LdapOptions options = TemplateOptions();
        b.change(options);
        std::string error;
        EXPECT_FALSE(signin::MakeLdapBackend(options, error)) << b.why;
        EXPECT_FALSE(error.empty()) << b.why;
    }
}

// Looks for a report line that begins with `start` and has `part` somewhere in it. Both must be in
// the same line: an "ok:" line and an "error:" line that share the words do not add up to a match.
bool HasLine(const signin::LdapCheckReport& report, const std::string& start,
             const std::string& part)
{
    for (const std::string& line : report.lines)
    {
        // A reverse search that may begin no later than position 0 finds the text only at the very
        // start of the line.
        if (line.rfind(start, 0) == 0 && line.find(part) != std::string::npos)
            return true;
    }
    return false;
}

// Puts the whole report into one text for the failure messages, since the line that was expected
// may be there in other words.
std::string Joined(const signin::LdapCheckReport& report)
{
    std::string text;
    for (const std::string& line : report.lines)
        text += line + "\n";
    return text;
}

TEST(LdapCheckDirectory, PassesAGoodConfiguration)
{
    // The check runs from the options alone, without a user's name or password. It can therefore
    // prove the service account, the search and the groups, but not a sign-in.
    LdapOptions options = SearchOptions();
    options.groups = {kStaff, kOuter};
    options.nesting = LdapNesting::Service;
    options.groupBase = "ou=groups,dc=example,dc=org";
    const size_t mark = Server().LogMark();
    const signin::LdapCheckReport report = signin::CheckDirectory(options);
    EXPECT_TRUE(report.ok) << Joined(report);
    EXPECT_TRUE(HasLine(report, "ok:", "service account cn=reader")) << Joined(report);
    EXPECT_TRUE(HasLine(report, "ok:", "finds users")) << Joined(report);
    // No user's bind: only the service account's.
    const std::string log = Server().LogSince(mark);
    EXPECT_TRUE(Lines(log, "BIND dn=\"uid=").empty()) << log;

    // The template needs no service account and these options require no group, and the check must
    // still pass.
    const signin::LdapCheckReport templ = signin::CheckDirectory(TemplateOptions());
    EXPECT_TRUE(templ.ok) << Joined(templ);
}

// Each row spoils one setting of a working configuration. The report must then fail as a whole and
// also have an "error:" line with the words that lead to that setting, as the one who runs the
// check has only these lines to go by.
TEST(LdapCheckDirectory, FindsWhatUsersWouldMeet)
{
    struct Bad
    {
        const char* why;
        std::function<void(LdapOptions&)> change;
        const char* line;
    };
    const Bad bad[] = {
        {"group that does not exist",
         [](LdapOptions& o) {
             // The first group exists and the second does not. The report must name the missing
             // one, although a sign-in would accept membership of the other.
             o.groups = {kStaff, kMissing};
         },
         "cn=nowhere"},
        {"wrong search base", [](LdapOptions& o) { o.searchBase = "ou=nobody,dc=example,dc=org"; },
         "ou=nobody"},
        {"broken filter", [](LdapOptions& o) { o.searchFilter = "(&(uid={user})"; }, "search"},
        {"wrong service password",
         [](LdapOptions& o) { o.bindPasswordFile = PasswordFile("not-the-reader-pw"); },
         "service account"},
        {"directory down",
         [](LdapOptions& o)
         { o.uris = {"ldap://localhost:" + std::to_string(CSlapd::FreePort())}; },
         "ldap://localhost"},
        {"in-chain rule on slapd",
         [](LdapOptions& o)
         {
             // The staff group exists and passes in the test above, so the error has to come from
             // the nesting rule and not from the group.
             o.groups = {kStaff};
             o.nesting = LdapNesting::ActiveDirectory;
         },
         "Active Directory"},
    };
    for (const Bad& b : bad)
    {
        SCOPED_TRACE(b.why);
        LdapOptions options = SearchOptions();
        b.change(options);
        const signin::LdapCheckReport report = signin::CheckDirectory(options);
        EXPECT_FALSE(report.ok) << Joined(report);
        EXPECT_TRUE(HasLine(report, "error:", b.line)) << Joined(report);
    }
    LdapOptions options = TemplateOptions();
    // The template still holds {user}, so the options are well formed, but the ou in it is not in
    // the directory and no user could be found there. The check has to notice this without a
    // user's DN to try.
    options.userDnTemplate = "uid={user},ou=nobody,dc=example,dc=org";
    const signin::LdapCheckReport report = signin::CheckDirectory(options);
    EXPECT_FALSE(report.ok);
    EXPECT_TRUE(HasLine(report, "error:", "ou=nobody")) << Joined(report);
}

} // namespace
