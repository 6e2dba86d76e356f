// The request gate through the test host: time and heap allocations per request for the four
// common kinds of request, with the debug output off and on, and the share of the two MD5
// digests that every cookie check makes.
//
// Allocations are counted by replacing malloc and friends for the whole program (operator new
// ends in malloc too), so the figures include every library the gate calls.
#include "filter/COstragate.h"
#include "filter/CookieMint.h"
#include "filter/RequestPath.h"
#include "filter/TextUtils.h"
#include "platform/isapi/testhost/TestHost.h"
#include "platform/text/StringResources.h"
#include "settings/CLocalSettings.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>

// ---- allocation counter -------------------------------------------------------------------
extern "C"
{
    void* __libc_malloc(size_t size);
    void* __libc_calloc(size_t count, size_t size);
    void* __libc_realloc(void* p, size_t size);
    void* __libc_memalign(size_t alignment, size_t size);
    void __libc_free(void* p);
}

namespace
{
std::atomic<uint64_t> g_allocations{0};
}

extern "C"
{
    void* malloc(size_t size)
    {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
        return __libc_malloc(size);
    }
    void* calloc(size_t count, size_t size)
    {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
        return __libc_calloc(count, size);
    }
    void* realloc(void* p, size_t size)
    {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
        return __libc_realloc(p, size);
    }
    void* aligned_alloc(size_t alignment, size_t size)
    {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
        return __libc_memalign(alignment, size);
    }
    int posix_memalign(void** out, size_t alignment, size_t size)
    {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
        void* p = __libc_memalign(alignment, size);
        if (p == nullptr)
            return 12; // ENOMEM
        *out = p;
        return 0;
    }
    void free(void* p) { __libc_free(p); }
}

// The filter class's start-up, linked in with it, loads its description from this table.
const STRING_RESOURCE* ModuleStringTable(size_t* count)
{
    static const STRING_RESOURCE strings[] = {{101, "Corvane Filter"}};
    *count = 1;
    return strings;
}

namespace
{

constexpr int64_t kNow = 1800000000;
const char kSecret[] = "Xy7$k!Qz r~p;L=2%aB,c\"d'e(f)g*h+i-j.k/l:m<n>o?p@q[r]s^t_u`v{w}x";

class FixedClock final : public IClock
{
public:
    int64_t Now() const override { return kNow; }
};

// A filter over settings as a site would have them: defaults, a secret, a user-name header,
// a logout path and a few list entries that every request walks.
struct Site
{
    FixedClock clock;
    COstragate filter{clock};

    Site()
    {
        auto* settings = new CLocalSettings("/nonexistent-bench-directory");
        filter.AttachSettings(settings);
        settings->Load();
        settings->SetCookieSecret(kSecret);
        settings->SetUsernameHeader("X-User");
        settings->SetLogoutPath("/exchange/logoff");
        CStringArray addresses;
        addresses.Add("10.20.30.");
        addresses.Add("192.168.200.1");
        settings->SetExcludedAddresses(addresses);
        CStringArray paths;
        paths.Add("/public");
        paths.Add("/owa/images");
        settings->SetExcludedPaths(paths);
    }
};

Site& TheSite()
{
    static Site site;
    return site;
}

enum Kind
{
    kExemptLoginPage,
    kValidCookie,
    kValidCookieRefresh,
    kNoCookie,
};

// The server's reading of the path (the "URL" server variable) of each kind's URL.
const char* const kServedPaths[] = {"/exchweb/bin/auth/owalogon.asp", "/exchange/alice/Inbox/",
                                    "/exchange/alice/Inbox/", "/exchange/alice/Inbox/"};

void SetUp(CTestHost& host, Kind kind, bool serverReading)
{
    if (serverReading)
        host.SetServerUrl(kServedPaths[kind]);
    host.SetClientAddress("192.0.2.77");
    host.SetRequestHeader("User-Agent:", "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)");
    switch (kind)
    {
    case kExemptLoginPage:
        host.SetUrl(
            "/exchweb/bin/auth/owalogon.asp?url=https://mail.example.com/exchange/&reason=0");
        host.SetRequestHeader("Cookie:", "CORVANE_URL=%2Fexchange%2F");
        break;
    case kValidCookie:
        host.SetUrl("/exchange/alice/Inbox/?Cmd=contents&Page=1");
        host.SetRequestHeader(
            "Cookie:", std::string("sessionid=abc; CORVANE=") +
                           MintCookieValue(kSecret, kNow + 3600, "EXAMPLE\\alice").GetString());
        break;
    case kValidCookieRefresh:
        host.SetUrl("/exchange/alice/Inbox/?Cmd=contents&Page=1");
        host.SetRequestHeader(
            "Cookie:", std::string("sessionid=abc; CORVANE=") +
                           MintCookieValue(kSecret, kNow + 100, "EXAMPLE\\alice").GetString());
        break;
    case kNoCookie:
        host.SetUrl("/exchange/alice/Inbox/?Cmd=contents&Page=1");
        break;
    }
}

void BM_Gate(benchmark::State& state, Kind kind, bool debug, bool serverReading)
{
    Site& site = TheSite();
    CTestHost host(debug);
    SetUp(host, kind, serverReading);
    const DWORD expected =
        kind == kNoCookie ? SF_STATUS_REQ_FINISHED : SF_STATUS_REQ_NEXT_NOTIFICATION;
    // Warm the host's buffers so that only the gate's own allocations are counted.
    for (int i = 0; i < 3; ++i)
        host.Run(site.filter);

    uint64_t before = g_allocations.load();
    for (auto _ : state)
    {
        DWORD status = host.Run(site.filter);
        if (status != expected)
        {
            state.SkipWithError("unexpected verdict");
            break;
        }
        benchmark::DoNotOptimize(status);
    }
    uint64_t allocations = g_allocations.load() - before;
    state.counters["allocs/req"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
    state.counters["debug_lines"] = static_cast<double>(host.Debug().LineCount());
}

const char* const kKindNames[] = {"exempt_login_page", "valid_cookie", "valid_cookie_refresh",
                                  "no_cookie_redirect"};

void RegisterGate()
{
    for (int kind = kExemptLoginPage; kind <= kNoCookie; ++kind)
    {
        for (int debug = 0; debug <= 1; ++debug)
        {
            std::string name =
                std::string("BM_Gate/") + kKindNames[kind] + (debug ? "/debug_on" : "/debug_off");
            benchmark::RegisterBenchmark(name.c_str(), BM_Gate, static_cast<Kind>(kind), debug != 0,
                                         false);
        }
        // As under Apache, which offers its own reading of the path as a second one.
        std::string name = std::string("BM_Gate/") + kKindNames[kind] + "/debug_off/server_reading";
        benchmark::RegisterBenchmark(name.c_str(), BM_Gate, static_cast<Kind>(kind), false, true);
    }
}

// The two digests of one cookie check, alone: md5(secret + expiry + user), then md5(secret + D).
void BM_TwoMd5Hex(benchmark::State& state)
{
    const CString secret = kSecret;
    const CString inner = secret + "1800003600" + "EXAMPLE\\alice";
    uint64_t before = g_allocations.load();
    for (auto _ : state)
    {
        CString digest = Md5Hex(inner);
        CString signature = Md5Hex(secret + digest);
        benchmark::DoNotOptimize(signature);
    }
    state.counters["allocs/req"] = benchmark::Counter(
        static_cast<double>(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TwoMd5Hex);

// The path normalizer alone, on a typical OWA URL.
void BM_NormalizePath(benchmark::State& state)
{
    const std::string url = "/exchange/alice/Inbox/Re:%20Quarterly%20figures.EML?Cmd=open";
    uint64_t before = g_allocations.load();
    for (auto _ : state)
    {
        CRequestPath path(url);
        benchmark::DoNotOptimize(path.View().data());
    }
    state.counters["allocs/req"] = benchmark::Counter(
        static_cast<double>(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_NormalizePath);

} // namespace

int main(int argc, char** argv)
{
    RegisterGate();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
