// Time per call of the text and digest utilities on cookie-sized texts: the request gate encodes
// the request URL, decodes the user name and computes two digests per cookie check.
#include "filter/TextUtils.h"

#include <benchmark/benchmark.h>

namespace
{

// A request URL of an OWA page, about 80 bytes.
const CString kUrl("/exchange/alice.smith/Inbox/Re: quarterly figures.EML?Cmd=open&Part=1.2&x=%20");
// An encoded user name as it travels in the session cookie.
const CString
    kEncodedName(UrlEncode("CORP\\alice.smith@example.org (Alice Smith, Finance / Rm 4.12)"));
// What gets signed: a 64-character secret, a 10-digit expiry and the user name.
const CString kSigned(CString(std::string(64, 'k')) + "1700000000" + kEncodedName);

void BM_UrlEncode(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(UrlEncode(kUrl));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kUrl.GetLength());
}
BENCHMARK(BM_UrlEncode);

void BM_UrlDecode(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(UrlDecode(kEncodedName));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kEncodedName.GetLength());
}
BENCHMARK(BM_UrlDecode);

void BM_Md5Hex(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(Md5Hex(kSigned));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSigned.GetLength());
}
BENCHMARK(BM_Md5Hex);

void BM_RandomPrintableString(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(RandomPrintableString());
}
BENCHMARK(BM_RandomPrintableString);

} // namespace

BENCHMARK_MAIN();
