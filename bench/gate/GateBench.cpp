// The request gate through the test host: time and heap allocations per request for the four
// common kinds of request, with the debug output off and on, and the digest floor: the MD5 work
// that a cookie's signature truly needs (the two digests from the secret's absorbed state). A
// summary at the end sets each kind of request beside its goal.
//
// Allocations are counted by replacing malloc and friends for the whole program (operator new
// ends in malloc too), so the figures include every library the gate calls.
#include "filter/COstragate.h"
#include "filter/GateConfig.h"
#include "filter/GateDecision.h"
#include "filter/RequestPath.h"
#include "filter/SessionCookie.h"
#include "filter/TextUtils.h"
#include "platform/text/StringResources.h"
#include "settings/CLocalSettings.h"
#include "tests/support/testhost/TestHost.h"

#include <benchmark/benchmark.h>

#define OPENSSL_SUPPRESS_DEPRECATED // the low-level block transform, as the digests use it
#include <openssl/md5.h>

#include <algorithm>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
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
// The cookie secret: BENCH_SECRET_BYTES characters (default 64, as many as start-up draws; its
// whole block is absorbed once) of this text; 63 leaves every signature to digest the secret's
// bytes anew.
const char kSecretText[] = "Xy7$k!Qz r~p;L=2%aB,c\"d'e(f)g*h+i-j.k/l:m<n>o?p@q[r]s^t_u`v{w}x"
                           "Yz8#m&Ra s|q:M>3^bC.d'e\"f)g(h+i*j.k-l/m;n<o?p>q[r@s]t_u^v{w`x}y";

const std::string& Secret()
{
    static const std::string secret = []
    {
        const char* bytes = std::getenv("BENCH_SECRET_BYTES");
        const size_t length = bytes != nullptr ? std::strtoul(bytes, nullptr, 10) : 64;
        return std::string(kSecretText, std::min(length, sizeof(kSecretText) - 1));
    }();
    return secret;
}

class FixedClock final : public IClock
{
public:
    int64_t Now() const override { return kNow; }
};

// Whether the site excludes client addresses: yes (two entries, an IPv4 beginning and one
// address, which every request that may be exempt tests) unless BENCH_EXCLUDED_ADDRESSES is
// "none", for a site without them (the configuration the web servers are counted with).
bool SiteExcludesAddresses()
{
    const char* addresses = std::getenv("BENCH_EXCLUDED_ADDRESSES");
    return addresses == nullptr || std::strcmp(addresses, "none") != 0;
}

// A filter over settings as a site would have them: defaults, a secret, a user-name header,
// a logout path and a few list entries that every request walks.
struct Site
{
    FixedClock clock;
    COstragate filter{clock};
    std::unique_ptr<CGateConfig> config;

    Site()
    {
        auto settings = std::make_unique<CLocalSettings>("/nonexistent-bench-directory");
        settings->Load();
        settings->SetCookieSecret(Secret().c_str());
        settings->SetUsernameHeader("X-User");
        settings->SetLogoutPath("/exchange/logoff");
        if (SiteExcludesAddresses())
        {
            CStringArray addresses;
            addresses.Add("10.20.30.");
            addresses.Add("192.168.200.1");
            settings->SetExcludedAddresses(addresses);
        }
        CStringArray paths;
        paths.Add("/public");
        paths.Add("/owa/images");
        settings->SetExcludedPaths(paths);
        config = std::make_unique<CGateConfig>(*settings);
        // As start-up leaves it: the gate's configuration compiled from the final settings.
        filter.AttachSettings(std::move(settings));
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
        host.SetRequestHeader("Cookie:",
                              std::string("sessionid=abc; CORVANE=") +
                                  MintCookieValue(Secret(), kNow + 3600, "EXAMPLE\\alice"));
        break;
    case kValidCookieRefresh:
        host.SetUrl("/exchange/alice/Inbox/?Cmd=contents&Page=1");
        host.SetRequestHeader("Cookie:",
                              std::string("sessionid=abc; CORVANE=") +
                                  MintCookieValue(Secret(), kNow + 100, "EXAMPLE\\alice"));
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

// The decision alone, without a host: what the gate itself costs of each kind of request (the
// host's reads, header changes and response are left out).
void BM_Decision(benchmark::State& state, Kind kind, bool serverReading)
{
    Site& site = TheSite();
    CTestHost host(false);
    SetUp(host, kind, serverReading);
    const std::string url = host.RequestHeader("URL").value_or("");
    const std::string cookie = host.RequestHeader("Cookie:").value_or("");
    CGateRequest request;
    request.url = url;
    request.serverPathOffered = serverReading;
    request.serverPath = serverReading ? kServedPaths[kind] : "";
    request.clientAddress = "192.0.2.77";
    request.cookieHeader = cookie;
    request.now = kNow;
    const CGateVerdict::Action expected = kind == kNoCookie ? CGateVerdict::Action::kRedirect
                                          : kind == kExemptLoginPage
                                              ? CGateVerdict::Action::kPass
                                              : CGateVerdict::Action::kPassAuthorised;

    uint64_t before = g_allocations.load();
    for (auto _ : state)
    {
        CGateVerdict verdict;
        DecideGate(*site.config, request, verdict);
        if (verdict.action != expected)
        {
            state.SkipWithError("unexpected verdict");
            break;
        }
        benchmark::DoNotOptimize(verdict);
    }
    state.counters["allocs/req"] = benchmark::Counter(
        static_cast<double>(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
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
        for (int serverReading = 0; serverReading <= 1; ++serverReading)
        {
            name = std::string("BM_Decision/") + kKindNames[kind] +
                   (serverReading ? "/server_reading" : "");
            benchmark::RegisterBenchmark(name.c_str(), BM_Decision, static_cast<Kind>(kind),
                                         serverReading != 0);
        }
    }
}

// The two digests of one cookie check, alone: md5(secret + expiry + user), then md5(secret + D).
void BM_TwoMd5Hex(benchmark::State& state)
{
    const CString secret = Secret().c_str();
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

// The digest floor: the signature of one cookie from the secret's absorbed state, as a check
// needs it (two digests from the state: expiry + user, then the inner digest's 32 hex digits;
// with a 64-byte secret one block transform each).
void BM_DigestFloor(benchmark::State& state)
{
    const CMd5Prefix secret(Secret());
    uint64_t before = g_allocations.load();
    for (auto _ : state)
    {
        Md5HexDigits signature;
        bool ok = MakeCookieSignature(secret, kNow + 3600, "EXAMPLE\\alice", signature);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(signature);
    }
    state.counters["allocs/req"] = benchmark::Counter(
        static_cast<double>(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DigestFloor);

// Two MD5 block transforms alone, the least that a signature from a secret of whole blocks
// costs (inner and outer digest one block each): the digest floor is judged against it.
void BM_TwoMd5Blocks(benchmark::State& state)
{
    unsigned char blocks[2][MD5_CBLOCK] = {};
    blocks[0][0] = 1;
    blocks[1][0] = 2;
    MD5_CTX md5;
    MD5_Init(&md5);
    for (auto _ : state)
    {
        MD5_Transform(&md5, blocks[0]);
        MD5_Transform(&md5, blocks[1]);
        benchmark::DoNotOptimize(md5);
    }
}
BENCHMARK(BM_TwoMd5Blocks);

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

// The console output as usual, while keeping each benchmark's time and allocations per
// request (the median when repetitions are asked for) for the summary.
class SummaryReporter : public benchmark::ConsoleReporter
{
public:
    struct Figure
    {
        double ns = 0;
        double allocs = 0;
    };

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
        {
            if (run.error_occurred)
                continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median)
                continue;
            std::string name = run.run_name.str();
            if (!median && m_medians.count(name) != 0)
                continue;
            Figure figure;
            // CPU time: on a shared machine it is steadier than wall time (the gate never waits).
            figure.ns = run.GetAdjustedCPUTime(); // the benchmarks report in ns
            auto allocs = run.counters.find("allocs/req");
            if (allocs != run.counters.end())
                figure.allocs = allocs->second.value;
            m_figures[name] = figure;
            if (median)
                m_medians[name] = true;
        }
    }

    const Figure* Find(const std::string& name) const
    {
        auto it = m_figures.find(name);
        return it == m_figures.end() ? nullptr : &it->second;
    }

private:
    std::map<std::string, Figure> m_figures;
    std::map<std::string, bool> m_medians;
};

void PrintSummary(const SummaryReporter& reporter)
{
    const SummaryReporter::Figure* floor = reporter.Find("BM_DigestFloor");
    struct Row
    {
        const char* label;
        const char* benchmark;
        const char* decision; // the same kind of request decided without a host
        const char* goal;
        int floorSignatures; // the row's ratio is to this many signatures' floor; 0: none
    };
    const Row rows[] = {
        {"exempt login page", "BM_Gate/exempt_login_page/debug_off",
         "BM_Decision/exempt_login_page", "<= 100 ns, 0 allocations", 0},
        {"valid cookie, no refresh", "BM_Gate/valid_cookie/debug_off", "BM_Decision/valid_cookie",
         "<= 1.3 x floor, 0 allocations", 1},
        {"valid cookie with refresh", "BM_Gate/valid_cookie_refresh/debug_off",
         "BM_Decision/valid_cookie_refresh",
         "<= 1.3 x (floor + one more signature), only the Set-Cookie line allocated", 2},
        {"no cookie (redirect)", "BM_Gate/no_cookie_redirect/debug_off",
         "BM_Decision/no_cookie_redirect", "<= 250 ns, only the response buffer allocated", 0},
    };
    std::printf("\nSummary (debug output off; CPU ns and heap allocations per request)\n");
    std::printf("%-32s %9s %8s %12s  %s\n", "request", "ns", "allocs", "x floor", "goal");
    auto print = [&](const char* label, const std::string& benchmark, const Row& row)
    {
        const SummaryReporter::Figure* figure = reporter.Find(benchmark);
        if (figure == nullptr)
            return;
        char ratio[32] = "";
        if (row.floorSignatures > 0 && floor != nullptr && floor->ns > 0)
            std::snprintf(ratio, sizeof(ratio), "%.2f",
                          figure->ns / (row.floorSignatures * floor->ns));
        std::printf("%-32s %9.0f %8.1f %12s  %s\n", label, figure->ns, figure->allocs, ratio,
                    row.goal);
    };
    // Each kind as the test host asks it (the filter's own reading of the path only) and as
    // Apache asks it (the server's reading offered too); then the decision alone, without the
    // host's reads, header changes and response (which the goals leave out of "allocations").
    for (const char* variant : {"", "/server_reading"})
    {
        for (const Row& row : rows)
        {
            const std::string label = std::string(row.label) + (*variant ? " +server" : "");
            print(label.c_str(), std::string(row.benchmark) + variant, row);
        }
    }
    std::printf("decided alone, without a host:\n");
    for (const char* variant : {"", "/server_reading"})
    {
        for (const Row& row : rows)
        {
            const std::string label = std::string("  ") + row.label + (*variant ? " +server" : "");
            print(label.c_str(), std::string(row.decision) + variant, row);
        }
    }
    if (floor != nullptr)
        std::printf("%-32s %9.0f %8.1f %12s  %s\n", "digest floor", floor->ns, floor->allocs,
                    "1.00", "two digests from the absorbed secret");
    std::printf("%-32s %9s %8s %12s  %s\n", "through Apache", "-", "-", "-",
                "bench/apache_side_by_side.sh: >= 0.98 of plain Apache, ahead of mod_auth_tkt");
}

} // namespace

int main(int argc, char** argv)
{
    RegisterGate();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintSummary(reporter);
    benchmark::Shutdown();
    return 0;
}
