// The compiled configuration shared by many threads, as the web server's workers share it: the
// decision run directly and through the filter from 8 threads at once must give each thread
// exactly the verdict it gets alone. Run under ThreadSanitizer by the test command.
#include "GateTableSupport.h"

#include "filter/GateConfig.h"
#include "filter/GateDecision.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{

// The strings are filled in before any thread starts and only read afterwards, so the threads
// share them without a lock.
struct Case
{
    std::string url;
    std::string address;
    // The whole header value, "CORVANE=" included; when empty, the filter runs set no Cookie
    // header at all.
    std::string cookie;
};

// The verdict in a form that compares: action, reason, cookie action, user, re-issued expiry,
// lines.
std::string Summary(const CGateVerdict& v)
{
    // Separators keep neighbouring numbers apart: 1 then 12 gives "1/12/", not the "112" that 11
    // then 2 would also give.
    std::string out = std::to_string(int(v.action)) + "/" + std::to_string(int(v.reason)) + "/" +
                      std::to_string(int(v.cookie)) + "/" + std::string(v.User()) + "/" +
                      std::to_string(v.newExpiry) + "/";
    for (size_t i = 0; i < v.LineCount(); ++i)
        out += std::to_string(int(v.Line(i))) + ",";
    for (size_t i = 0; i < v.ClosingLineCount(); ++i)
        out += std::to_string(int(v.ClosingLine(i))) + ",";
    return out;
}

// The decision alone for one case, summarised.
std::string Decide(const CGateConfig& config, const Case& c)
{
    CGateVerdict verdict;
    // The clock is pinned to kNow and each call fills its own verdict, so concurrent calls have
    // only the configuration and the case in common.
    DecideGate(config,
               {.url = c.url,
                .serverPathOffered = false,
                .serverPath = {},
                .clientAddress = c.address,
                .cookieHeader = c.cookie,
                .now = kNow},
               verdict);
    return Summary(verdict);
}

TEST(CompiledGateConcurrency, EightThreadsShareOneCompiledConfiguration)
{
    CGateRig rig(WithDefaults({{"UsernameHeader", "X-User"},
                               {"ExcludedAddresses", "10.0.0.1"},
                               {"ExcludedPaths", "/public"},
                               {"LogoutPath", "/exchange/logoff"}}));
    // Serves the direct decisions only; the filter runs go through rig.Filter().
    const CGateConfig config(rig.Settings());
    const std::string fresh = "CORVANE=" + ReferenceCookie(kNow + 3600, "alice");
    // Expires 30 after kNow where the fresh cookie has 3600, so the two differ in remaining
    // lifetime as well as in user.
    const std::string ageing = "CORVANE=" + ReferenceCookie(kNow + 30, "bob+1");
    const std::vector<Case> cases = {
        {"/exchweb/bin/auth/owalogon.asp", "", ""},
        {"/exchange/", "", fresh},
        {"/exchange/", "", ageing},
        {"/exchange/logoff", "", fresh},
        {"/exchange/", "", ""},
        {"/exchange/", "", "CORVANE=" + ReferenceCookie(kNow + 3600, "alice", "other secret")},
        {"/exchweb/bin/auth/bin/x.dll", "", fresh},
        {"/exchange/", "10.0.0.1", ""},
        {"/Public/../exchange/", "", ""},
    };

    // What each case gives alone: the decision directly, and the filter through a test host.
    struct Alone
    {
        std::string decision;
        DWORD status;
        Lines debug;
        Lines responseHeaders;
        std::string written;
    };
    // Index-matched to cases and complete before the first thread starts; the threads only read
    // it.
    std::vector<Alone> alone;
    for (const Case& c : cases)
    {
        CTestHost host;
        host.SetUrl(c.url);
        host.SetClientAddress(c.address);
        if (!c.cookie.empty())
            host.SetRequestHeader("Cookie:", c.cookie);
        DWORD status = host.Run(rig.Filter());
        alone.push_back(
            {Decide(config, c), status, host.DebugLines(), host.ResponseHeaders(), host.Written()});
    }

    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    // The threads only count; the single assertion runs on the main thread after the joins. A
    // round can add two, one for each path.
    std::atomic<int> mismatches{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        // t is captured by value because the loop changes it while threads run; the rest is by
        // reference and outlives them through the joins.
        threads.emplace_back(
            [&, t]
            {
                // Holds early threads back until all are created, so that their rounds overlap.
                while (!go.load())
                    std::this_thread::yield();
                CTestHost host;
                for (int round = 0; round < kRounds; ++round)
                {
                    // Offset by thread: in round 0 threads 0 to 7 take cases 0 to 7, and thread 3
                    // in round 7 takes 10 % 9 = 1. 300 rounds bring each thread to each case at
                    // least 33 times.
                    const size_t i = static_cast<size_t>(round + t) % cases.size();
                    const Case& c = cases[i];
                    if (Decide(config, c) != alone[i].decision)
                        mismatches.fetch_add(1);

                    // The host is reused between rounds, and a case without a cookie sets none, so
                    // an earlier round's header must not linger.
                    host.Reset();
                    host.SetUrl(c.url);
                    host.SetClientAddress(c.address);
                    if (!c.cookie.empty())
                        host.SetRequestHeader("Cookie:", c.cookie);
                    // The baseline runs carried no such header, so a match also shows that a
                    // forged name changes neither status, debug lines, response headers nor body.
                    host.SetRequestHeader("X-User:", "mallory");
                    DWORD status = host.Run(rig.Filter());
                    if (status != alone[i].status || host.DebugLines() != alone[i].debug ||
                        host.ResponseHeaders() != alone[i].responseHeaders ||
                        host.Written() != alone[i].written)
                        mismatches.fetch_add(1);
                }
            });
    }
    go = true;
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

} // namespace
