// The test host itself: reads under the buffer rule, recorded changes and writes, restoring the
// request between calls, and per-thread debug capture.
#include "tests/support/testhost/TestHost.h"
#include "platform/base/DebugOutput.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Counts the allocations of this program, to show that a warmed-up host does not allocate.
static std::atomic<long> g_allocations{0};

// Replaces the global allocator for the whole test program, so allocations made by the host, the
// standard library and the test framework all count. The default array form ends up here as well,
// because it calls this one.
__attribute__((noinline)) void* operator new(std::size_t size)
{
    // Several threads allocate in the concurrency test, so the counter is atomic. Relaxed order is
    // enough, because only the number matters and no other data is handed over through it.
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like exhausted memory here; asking for one byte
    // keeps zero-size requests valid.
    if (void* p = std::malloc(size != 0 ? size : 1))
        return p;
    throw std::bad_alloc();
}
// Must stay paired with the malloc above, and so must the sized form below, which ignores its size
// because free does not need it.
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace
{

// Outcome of one header read. The size is what the callback left in the in/out argument: the bytes
// taken with the NUL after success, or the size needed when the buffer was too small.
struct ReadResult
{
    BOOL ok;
    DWORD size;
    std::string value;
};

// Calls the GetHeader callback directly, announcing a buffer of exactly `size` bytes, so a test
// can probe the limit to the byte.
ReadResult ReadHeader(CTestHost& host, const char* name, DWORD size)
{
    // Filled with X rather than zeros, so the NUL that ends the value has to come from the read
    // itself.
    std::vector<char> buffer(size + 1, 'X');
    DWORD inOut = size;
    BOOL ok =
        host.Headers()->GetHeader(host.Context(), const_cast<LPSTR>(name), buffer.data(), &inOut);
    // The buffer is looked at only after a successful read; a failed one gives an empty value.
    return {ok, inOut, ok ? std::string(buffer.data()) : std::string()};
}

TEST(TestHost, ReadsFollowTheBufferRule)
{
    CTestHost host;
    host.SetRequestHeader("Cookie:", std::string(4095, 'c'));
    host.SetRequestHeader("X-Big:", std::string(4096, 'b'));
    host.SetUrl("/exchange/");
    // The callbacks are called directly in this test, not through Run or Call, which would do this
    // step themselves.
    host.BeginRequest();

    // The largest value that fits: 4095 bytes and the NUL fill the 4096 exactly, and the reported
    // size counts the NUL.
    ReadResult whole = ReadHeader(host, "Cookie:", 4096);
    EXPECT_TRUE(whole.ok);
    EXPECT_EQ(whole.size, 4096u);
    EXPECT_EQ(whole.value, std::string(4095, 'c'));

    // One byte more no longer fits: 4096 bytes and the NUL need 4097, which is the size reported
    // back.
    ReadResult big = ReadHeader(host, "X-Big:", 4096);
    EXPECT_FALSE(big.ok);
    EXPECT_EQ(big.size, 4097u);
    // To be checked before the next read, since a good read sets the error back to 0.
    EXPECT_EQ(host.LastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

    ReadResult caseless = ReadHeader(host, "url", 4096);
    EXPECT_TRUE(caseless.ok);
    EXPECT_EQ(caseless.value, "/exchange/");

    ReadResult absent = ReadHeader(host, "Referer:", 4096);
    EXPECT_FALSE(absent.ok);
    EXPECT_EQ(host.LastError(), static_cast<DWORD>(ERROR_INVALID_INDEX));
    // Failed reads count too: Cookie, X-Big, url and Referer make 4.
    EXPECT_EQ(host.ReadCount(), 4u);
}

// Both names are given values first, so the failures come from the unreadable mark and not from
// absence.
TEST(TestHost, UnreadableHeaderAndVariableFail)
{
    CTestHost host;
    host.SetRequestHeader("Cookie:", "a=1");
    host.SetClientAddress("10.1.2.3");
    host.MakeUnreadable("Cookie:");
    host.MakeUnreadable("REMOTE_ADDR");
    host.BeginRequest();
    EXPECT_FALSE(ReadHeader(host, "Cookie:", 4096).ok);
    char buffer[64];
    DWORD size = sizeof(buffer);
    EXPECT_FALSE(host.Context()->GetServerVariable(host.Context(), const_cast<LPSTR>("REMOTE_ADDR"),
                                                   buffer, &size));
    EXPECT_EQ(host.LastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(TestHost, RecordsChangesWritesAndRestoresTheRequestPerCall)
{
    CTestHost host;
    host.SetRequestHeader("X-User:", "forged");
    auto filterCall = [&]
    {
        PHTTP_FILTER_CONTEXT pfc = host.Context();
        // The empty value removes the header, yet the call is still recorded as a change, with an
        // empty value.
        host.Headers()->SetHeader(pfc, const_cast<LPSTR>("X-User:"), const_cast<LPSTR>(""));
        host.Headers()->SetHeader(pfc, const_cast<LPSTR>("X-Name:"), const_cast<LPSTR>("alice"));
        pfc->AddResponseHeaders(pfc, const_cast<LPSTR>("Set-Cookie: a=b; path=/;\r\n"), 0);
        char body[] = "HTTP/1.1 200 OK\r\n\r\n";
        // The array's size includes the literal's NUL; taking 1 off leaves the 19 bytes of the
        // response, so no NUL ends up in the written bytes.
        DWORD n = sizeof(body) - 1;
        pfc->WriteClient(pfc, body, &n, 0);
        // An arbitrary value, to show that Call hands back what the callable returns.
        return 7;
    };
    EXPECT_EQ(host.Call(filterCall), 7);
    EXPECT_EQ(host.HeaderChanges(),
              (std::vector<CHeaderChange>{{"X-User:", ""}, {"X-Name:", "alice"}}));
    EXPECT_EQ(host.RequestHeader("X-User:"), std::nullopt);
    EXPECT_EQ(host.RequestHeader("x-name:"), std::optional<std::string>("alice"));
    EXPECT_EQ(host.ResponseHeaders(), (std::vector<std::string>{"Set-Cookie: a=b; path=/;\r\n"}));
    EXPECT_EQ(host.Written(), "HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_EQ(host.WriteCount(), 1u);

    // The next call sees the request as set up, and fresh records.
    host.Call([] { return 0; });
    // SetHeader touched only the working request; the set-up copy kept the value, and starting the
    // next call brings it back.
    EXPECT_EQ(host.RequestHeader("X-User:"), std::optional<std::string>("forged"));
    EXPECT_EQ(host.RequestHeader("X-Name:"), std::nullopt);
    EXPECT_EQ(host.HeaderChangeCount(), 0u);
    EXPECT_EQ(host.ResponseHeaderCount(), 0u);
    EXPECT_EQ(host.Written(), "");
}

// The checks the hosts' callbacks make before a server is asked, as every server runs them: the
// call, whether the request changed, and the host's warning.
TEST(TestHost, CallbacksCheckNamesAndValuesAsTheServersDo)
{
    // One callback call and what it must leave behind. The call takes the host as an argument,
    // because each case runs on a host of its own.
    struct Case
    {
        const char* name;
        std::function<BOOL(CTestHost&)> call;
        BOOL result;
        std::optional<std::string> user; // X-User afterwards
        std::vector<std::string> warnings;
    };
    const auto setHeader = [](const char* name, const char* value)
    {
        return [=](CTestHost& host)
        {
            return host.Headers()->SetHeader(host.Context(), const_cast<LPSTR>(name),
                                             const_cast<LPSTR>(value));
        };
    };
    const auto read = [](const std::string& name)
    {
        // The copy capture stores the string itself, although the parameter is a reference. The
        // lambda needs that, because the temporary name passed in is gone by the time the case
        // runs.
        return [=](CTestHost& host)
        {
            char buffer[64];
            DWORD size = sizeof buffer;
            return host.Headers()->GetHeader(host.Context(), const_cast<LPSTR>(name.c_str()),
                                             buffer, &size);
        };
    };
    const auto respond = [](const char* lines)
    {
        return [=](CTestHost& host)
        { return host.Context()->AddResponseHeaders(host.Context(), const_cast<LPSTR>(lines), 0); };
    };
    // The user column shows the order of the checks. A bad name is refused before anything
    // changes, so "forged" stays; a bad value is refused after the client's copy was removed, so
    // nothing is left. Note also that SetHeader accepts a name without its colon, while GetHeader
    // does not.
    const Case cases[] = {
        {"set", setHeader("X-User:", "alice"), TRUE, "alice", {}},
        {"set without its colon", setHeader("x-user", "alice"), TRUE, "alice", {}},
        {"removed", setHeader("X-User:", ""), TRUE, std::nullopt, {}},
        {"name not a token", setHeader("X User:", "alice"), FALSE, "forged", {}},
        {"two colons", setHeader("X-User::", "alice"), FALSE, "forged", {}},
        {"line break: the client's copy goes all the same",
         setHeader("X-User:", "alice\r\nX-Admin: 1"),
         FALSE,
         std::nullopt,
         {"the filter's value for request header X-User holds a line break; not set"}},
        {"read", read("X-User:"), TRUE, "forged", {}},
        {"read without its colon", read("X-User"), FALSE, "forged", {}},
        {"read of a name of 256 bytes", read(std::string(256, 'x') + ":"), FALSE, "forged", {}},
        {"response lines", respond("Set-Cookie: a=b\r\n"), TRUE, "forged", {}},
        {"a response line without a colon",
         respond("Set-Cookie a=b\r\n"),
         FALSE,
         "forged",
         {"the filter's response header lines are malformed; none added"}},
    };
    for (const Case& c : cases)
    {
        // A fresh host per case, so that a header removed or a warning logged by one case cannot
        // reach the next.
        CTestHost host;
        host.SetRequestHeader("X-User:", "forged");
        EXPECT_EQ(host.Call([&] { return c.call(host); }), c.result) << c.name;
        EXPECT_EQ(host.RequestHeader("X-User:"), c.user) << c.name;
        EXPECT_EQ(host.Warnings(), c.warnings) << c.name;
    }
}

// Set-up made between calls, after the filter added and changed headers, is what the next call
// sees: the filter's additions go, its changes are undone, the new set-up stays.
TEST(TestHost, SetUpBetweenCallsSurvivesTheRestore)
{
    CTestHost host;
    host.SetRequestHeader("Cookie:", "a=1");
    // Covers both kinds of change: A and B are new entries, while Cookie is an existing one whose
    // value grows.
    auto change = [&]
    {
        PHTTP_FILTER_CONTEXT pfc = host.Context();
        host.Headers()->SetHeader(pfc, const_cast<LPSTR>("A:"), const_cast<LPSTR>("x"));
        host.Headers()->SetHeader(pfc, const_cast<LPSTR>("B:"), const_cast<LPSTR>("y"));
        host.Headers()->AddHeader(pfc, const_cast<LPSTR>("Cookie:"), const_cast<LPSTR>("b=2"));
        return 0;
    };
    host.Call(change);
    // The filter's changes stay visible after Call returns, until the next call restores the
    // request.
    EXPECT_EQ(host.RequestHeader("Cookie:"), std::optional<std::string>("a=1, b=2"));
    // B exists at this point only as the filter's addition. Setting it up must turn it into a part
    // of the request, or the restore would drop it along with A.
    host.SetRequestHeader("B:", "set up");
    host.SetRequestHeader("C:", "too");
    host.Call([] { return 0; });
    EXPECT_EQ(host.RequestHeader("A:"), std::nullopt);
    EXPECT_EQ(host.RequestHeader("B:"), std::optional<std::string>("set up"));
    EXPECT_EQ(host.RequestHeader("C:"), std::optional<std::string>("too"));
    EXPECT_EQ(host.RequestHeader("Cookie:"), std::optional<std::string>("a=1"));

    host.Call(change);
    // Removed while it holds the filter's "a=1, b=2". The restore must not bring back "a=1",
    // whereas B, overwritten with "y" by the second run, must return to "set up".
    host.RemoveRequestHeader("Cookie:");
    host.Call([] { return 0; });
    EXPECT_EQ(host.RequestHeader("Cookie:"), std::nullopt);
    EXPECT_EQ(host.RequestHeader("A:"), std::nullopt);
    EXPECT_EQ(host.RequestHeader("B:"), std::optional<std::string>("set up"));
}

// Uses each kind of record once: two reads, a header change, a response header, a client write and
// a debug line. The allocation test relies on that breadth.
DWORD WINAPI BusyProc(PHTTP_FILTER_CONTEXT pfc, DWORD, LPVOID notification)
{
    auto headers = static_cast<PHTTP_FILTER_PREPROC_HEADERS>(notification);
    char buffer[4096];
    DWORD size = sizeof(buffer);
    headers->GetHeader(pfc, const_cast<LPSTR>("URL"), buffer, &size);
    // The size is in/out: reading "/exchange/" left 11 in it, which the next read would otherwise
    // take for the size of the buffer.
    size = sizeof(buffer);
    pfc->GetServerVariable(pfc, const_cast<LPSTR>("REMOTE_ADDR"), buffer, &size);
    headers->SetHeader(pfc, const_cast<LPSTR>("X-User:"), const_cast<LPSTR>("alice"));
    pfc->AddResponseHeaders(pfc, const_cast<LPSTR>("Set-Cookie: a=b; path=/;\r\n"), 0);
    char body[] = "HTTP/1.1 403 Access Denied\r\n\r\n";
    DWORD n = sizeof(body) - 1;
    pfc->WriteClient(pfc, body, &n, 0);
    OutputDebugStringA("Access Denied");
    return SF_STATUS_REQ_FINISHED;
}

TEST(TestHost, WarmedUpHostDoesNotAllocatePerCall)
{
    CTestHost host;
    host.SetUrl("/exchange/");
    host.SetClientAddress("10.0.0.1");
    host.SetRequestHeader("X-User:", "forged");
    // The warm-up run lets the buffers grow to the size this filter needs; the count is taken only
    // afterwards.
    host.Run(&BusyProc);
    long before = g_allocations.load();
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(host.Run(&BusyProc), static_cast<DWORD>(SF_STATUS_REQ_FINISHED));
    // The counter covers the whole program, so this holds only while no other thread is
    // allocating. The checks inside the loop fall within the counted stretch too.
    EXPECT_EQ(g_allocations.load() - before, 0);
    EXPECT_EQ(host.RequestHeader("X-User:"), std::optional<std::string>("alice"));
    // The text appears once, not eleven times, because each run clears the records first.
    EXPECT_EQ(host.Debug().Text(), "Access Denied");
}

// Returns the notification type as its status, so a single comparison shows that the type went in
// and the status came out.
DWORD WINAPI EchoProc(PHTTP_FILTER_CONTEXT, DWORD notificationType, LPVOID)
{
    OutputDebugStringA("notified");
    return notificationType;
}

TEST(TestHost, RunCapturesDebugOutputOnlyDuringTheCall)
{
    CTestHost host;
    EXPECT_EQ(host.Run(&EchoProc, SF_NOTIFY_LOG), static_cast<DWORD>(SF_NOTIFY_LOG));
    EXPECT_EQ(host.DebugLines(), (std::vector<std::string>{"notified"}));
    // No capture is current on this thread once Run has returned, so this line is not recorded and
    // the count below stays at 1.
    OutputDebugStringA("outside");
    EXPECT_FALSE(IsDebugOutputListening());
    EXPECT_EQ(host.Debug().LineCount(), 1u);
}

TEST(TestHost, SilentHostAnswersThatNobodyListens)
{
    CTestHost host(false);
    bool listening = host.Call([] { return IsDebugOutputListening(); });
    EXPECT_FALSE(listening);
    // The question is counted even though the answer was no.
    EXPECT_EQ(host.Debug().ListenerQueries(), 1u);
}

TEST(TestHost, ScopedCapturesNestAndRestore)
{
    CScopedDebugCapture outer;
    OutputDebugStringA("a");
    {
        // Takes over as the current capture, so "b" goes to it alone; its destructor at the end of
        // the block makes the outer one current again.
        CScopedDebugCapture inner;
        OutputDebugStringA("b");
        EXPECT_EQ(inner.Lines(), (std::vector<std::string>{"b"}));
    }
    OutputDebugStringA("c");
    EXPECT_EQ(outer.Lines(), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(outer.Text(), "ac");
}

TEST(TestHostConcurrency, HostsOnSeveralThreadsCaptureIndependently)
{
    constexpr int kThreads = 4;
    constexpr int kCalls = 200;
    // One slot per thread, sized before any thread starts. Each thread writes only its own
    // element, so no lock is needed as long as the vector is not resized.
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        // The index is captured by value, because the loop variable moves on while the thread
        // runs.
        threads.emplace_back(
            [t, &failures]
            {
                CTestHost host;
                std::string mine = "thread " + std::to_string(t);
                host.SetUrl(mine);
                for (int i = 0; i < kCalls; ++i)
                {
                    // Sends the thread's own name through its host, from URL to buffer to debug
                    // output, so a line that landed in another thread's capture would show.
                    host.Call(
                        [&]
                        {
                            char buffer[64];
                            DWORD size = sizeof(buffer);
                            host.Headers()->GetHeader(host.Context(), const_cast<LPSTR>("URL"),
                                                      buffer, &size);
                            OutputDebugStringA(buffer);
                            return 0;
                        });
                    // Each call clears the capture, so exactly one line is expected. A later
                    // failure overwrites an earlier one in the slot.
                    if (host.DebugLines() != std::vector<std::string>{mine})
                        failures[t] =
                            "call " + std::to_string(i) + " captured " + host.Debug().Text();
                }
            });
    }
    // Joining all threads first makes their writes to the slots visible here; the checks then run
    // on the main thread.
    for (auto& thread : threads)
        thread.join();
    for (const auto& failure : failures)
        EXPECT_EQ(failure, "");
}

} // namespace
