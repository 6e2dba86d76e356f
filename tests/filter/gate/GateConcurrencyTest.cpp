// The gate on many threads at once over one shared filter and settings object, as the web
// server runs it: every thread must get exactly the verdict it would get alone.
#include "GateTableSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{

// Eight threads run the same table of requests through one rig's filter, and each answer is
// compared with the status, debug lines and response header count its row expects. Each thread
// owns its host, so only the rig and the read-only table are shared. Threads count mismatches and
// finished rounds in atomics, which are asserted after the joins.
struct Expected
{
    CGateRig::CRequest request;
    DWORD status;
    Lines debug;
    size_t responseHeaders;
};

TEST(GateConcurrency, ThreadsShareFilterAndSettings)
{
    CGateRig rig(WithDefaults({{"UsernameHeader", "X-User"},
                               {"ExcludedAddresses", "10.0.0.1"},
                               {"ExcludedPaths", "/public"},
                               {"LogoutPath", "/exchange/logoff"}}));
    // With 3600 seconds left the cookie is expected to bring no response header, while the one
    // with 30 seconds left below is expected to bring one.
    const std::string fresh = "CORVANE=" + ReferenceCookie(kNow + 3600, "alice");
    const std::string ageing = "CORVANE=" + ReferenceCookie(kNow + 30, "bob+1");
    const std::vector<Expected> requests = {
        {{.url = "/exchweb/bin/auth/owalogon.asp", .cookie = ""},
         SF_STATUS_REQ_NEXT_NOTIFICATION,
         {TestingLine("/exchweb/bin/auth/owalogon.asp"), kLoginProcessLine},
         0},
        {{.url = "/exchange/", .cookie = fresh},
         SF_STATUS_REQ_NEXT_NOTIFICATION,
         {TestingLine("/exchange/"), kAuthorisedLine},
         0},
        {{.url = "/exchange/", .cookie = ageing},
         SF_STATUS_REQ_NEXT_NOTIFICATION,
         {TestingLine("/exchange/"), kAuthorisedLine},
         1},
        {{.url = "/exchange/logoff", .cookie = fresh},
         SF_STATUS_REQ_NEXT_NOTIFICATION,
         {TestingLine("/exchange/logoff"), kAuthorisedLine},
         1},
        {{.url = "/exchange/", .cookie = ""},
         SF_STATUS_REQ_FINISHED,
         {TestingLine("/exchange/"), kNoCookieLine, kNotAuthorisedLine},
         0},
        {{.url = "/exchweb/bin/auth/bin/x.dll", .cookie = fresh},
         SF_STATUS_REQ_FINISHED,
         {TestingLine("/exchweb/bin/auth/bin/x.dll"), kBlockedLine, kAccessDeniedLine},
         0},
        {{.url = "/exchange/", .address = "10.0.0.1", .cookie = ""},
         SF_STATUS_REQ_NEXT_NOTIFICATION,
         {TestingLine("/exchange/"), kRemoteAddressLine},
         0},
        {{.url = "/Public/../exchange/", .cookie = ""},
         SF_STATUS_REQ_FINISHED,
         {TestingLine("/Public/../exchange/"), kNoCookieLine, kNotAuthorisedLine},
         0},
    };

    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    std::atomic<int> mismatches{0};
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        // The index is captured by value because the loop goes on changing it. The rest is
        // captured by reference and outlives the threads, which are joined before the test
        // returns.
        threads.emplace_back(
            [&, t]
            {
                CTestHost host;
                for (int round = 0; round < kRounds; ++round)
                {
                    // Each thread starts one row further on, so different rows overlap: in round 0
                    // thread 3 takes row 3. With eight rows, 200 rounds visit each row 25 times.
                    const Expected& e = requests[(round + t) % requests.size()];
                    host.Reset();
                    host.SetUrl(e.request.url);
                    host.SetClientAddress(e.request.address);
                    // An empty cookie in a row stands for a request without the header.
                    if (!e.request.cookie.empty())
                        host.SetRequestHeader("Cookie:", e.request.cookie);
                    host.SetRequestHeader("X-User:", "mallory");
                    DWORD status = host.Run(rig.Filter());
                    if (status != e.status || host.DebugLines() != e.debug ||
                        host.ResponseHeaderCount() != e.responseHeaders)
                        mismatches.fetch_add(1);
                    ++done;
                }
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    // A full count of 1600 shows that zero mismatches does not come from skipped rounds.
    EXPECT_EQ(done.load(), kThreads * kRounds);
    EXPECT_EQ(mismatches.load(), 0);
}

} // namespace
