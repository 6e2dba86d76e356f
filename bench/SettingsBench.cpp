// Time of reading config.xml (the filter does it once at start-up, the administration program
// once per run) and of writing it back.
#include "settings/CLocalSettings.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace
{

// A config.xml as the administration program leaves it: all 23 keys, a comment, indentation.
const char kTypicalFile[] = R"(<?xml version="1.0"?>
<!-- Shared by the filter and the login pages. -->
<configuration>
  <Corvane>
    <property name="SSL" value="true" />
    <property name="PermitSelfSignedSSL" value="false" />
    <property name="Server" value="auth.example.org" />
    <property name="Port" value="8443" />
    <property name="Context" value="corvane" />
    <property name="Secret" value="s3cr3t-shared-with-the-server" />
    <property name="SingleChannel" value="true" />
    <property name="DualChannel" value="true" />
    <property name="OnDemandDualChannel" value="false" />
    <property name="Passwords" value="true" />
    <property name="SelfReset" value="false" />
    <property name="AllowStandardAuth" value="false" />
    <property name="IdleTime" value="900" />
    <property name="UsernameHeader" value="X-Remote-User" />
    <property name="CookieSecret" value="k#2v!9QzT0r@L8m$W4x^P1n&amp;Y7b*C3d(F6g)H5j_K2l+M9o=N4p[R8s]U0" />
    <property name="LogoutPath" value="/exchweb/bin/auth/logoff.asp" />
    <property name="VirtualWebPath" value="/exchweb/bin/auth" />
    <property name="DefaultPath" value="/exchange" />
    <property name="InternalOWAHost" value="owa.internal.example.org" />
    <property name="HelpURL" value="https://help.example.org/login" />
    <property name="ExcludedAddresses" value="10.0.0.1;10.0.0.2;192.0.2.10" />
    <property name="ExcludedPaths" value="/public;/exchweb/img;/favicon.ico" />
    <property name="IncludedPaths" value="/exchange;/owa" />
  </Corvane>
</configuration>
)";

// Owns a fresh temporary directory with kTypicalFile as its config.xml. Each benchmark declares it
// before the settings object, so the directory outlives the settings that point into it and is
// removed when the run returns.
class Directory
{
public:
    Directory()
    {
        const char* base = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset. With TMPDIR=/var/tmp the template is
        // /var/tmp/settings-bench-XXXXXX, otherwise /tmp/settings-bench-XXXXXX.
        std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                            "/settings-bench-XXXXXX";
        // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
        // buffer, and templ then holds the real name.
        m_path = ::mkdtemp(templ.data()) != nullptr ? templ : std::string();
        // The unnamed stream is closed at the end of this statement, so the whole text is written
        // out before a benchmark loads it.
        std::ofstream(m_path + "/config.xml", std::ios::binary) << kTypicalFile;
    }
    ~Directory()
    {
        std::error_code ec;
        // The overload with an error code reports file system errors in ec instead of throwing,
        // since an exception leaving a destructor would end the program.
        std::filesystem::remove_all(m_path, ec);
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

void BM_LoadTypicalFile(benchmark::State& state)
{
    Directory dir;
    // Built once outside the loop, so the timing covers repeated loads into the same object and
    // not its construction.
    CLocalSettings settings{CString(dir.Path())};
    for (auto _ : state)
    {
        bool loaded = settings.Load();
        benchmark::DoNotOptimize(loaded);
    }
    // 8443 is the Port in kTypicalFile. Checking after the loop keeps the test out of the timing
    // while still marking a run that read nothing as failed.
    if (settings.GetPort() != 8443)
        state.SkipWithError("the file was not read");
}
BENCHMARK(BM_LoadTypicalFile)->Unit(benchmark::kMicrosecond);

void BM_LoadMissingFile(benchmark::State& state)
{
    Directory dir;
    // Only the file goes; its directory stays, so the loop times a load that finds no config.xml.
    std::filesystem::remove(dir.Path() + "/config.xml");
    CLocalSettings settings{CString(dir.Path())};
    for (auto _ : state)
    {
        bool loaded = settings.Load();
        benchmark::DoNotOptimize(loaded);
    }
}
BENCHMARK(BM_LoadMissingFile)->Unit(benchmark::kMicrosecond);

// Includes flushing the file to disk, which dominates.
void BM_SaveTypicalFile(benchmark::State& state)
{
    Directory dir;
    CLocalSettings settings{CString(dir.Path())};
    // Loading first makes each save start from the values of kTypicalFile.
    settings.Load();
    int port = 1;
    for (auto _ : state)
    {
        // The port runs 1, 2, 3 and so on, so successive saves never carry identical settings.
        settings.SetPort(port++);
        settings.Save();
    }
}
BENCHMARK(BM_SaveTypicalFile)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
