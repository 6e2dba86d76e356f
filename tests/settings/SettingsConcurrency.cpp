// After Load the filter reads its settings from many request threads at once, without a lock.
#include "tests/settings/SettingsTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{

// The getters are not const and some return references to stored lists, so the type system does
// not promise that they only read. The test calls them from several threads at once and compares
// every result; it holds as long as Load has finished all the work and no getter fills in anything
// on first use.
TEST(SettingsConcurrency, GettersAndPathHelpersFromManyThreadsAfterLoad)
{
    TempDir dir;
    WriteFile(dir.ConfigPath(),
              ConfigWith("    <property name=\"IdleTime\" value=\"900\"/>\n"
                         "    <property name=\"UsernameHeader\" value=\"X-User\"/>\n"
                         "    <property name=\"CookieSecret\" value=\"0123456789abcdef\"/>\n"
                         "    <property name=\"ExcludedAddresses\" value=\"10.0.0.1;10.0.0.2\"/>\n"
                         "    <property name=\"ExcludedPaths\" value=\"/public;/owa/x\"/>\n"
                         "    <property name=\"IncludedPaths\" value=\"/exchange\"/>\n"
                         "    <property name=\"LogoutPath\" value=\"/logout\"/>\n"
                         "    <property name=\"VirtualWebPath\" value=\"/auth\"/>\n"
                         "    <property name=\"Server\" value=\"auth.example\"/>\n"));
    std::unique_ptr<CSettings> settings = std::make_unique<CLocalSettings>(CString(dir.Path()));
    ASSERT_TRUE(settings->Load());

    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    std::atomic<int> mismatches{0};
    // A starting gate: the threads wait until all of them exist, so that their rounds overlap
    // instead of the first finishing before the last is created.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        // Everything is captured by reference, which is sound because the threads are joined
        // before the locals go. No ASSERT may stand between here and the joins: its early return
        // would destroy running threads and end the program.
        threads.emplace_back(
            [&]
            {
                while (!go.load())
                    std::this_thread::yield();
                CSettings& s = *settings;
                for (int i = 0; i < kRounds; ++i)
                {
                    // &= does not short-circuit, so a mismatch in one group does not keep the
                    // later groups from being called.
                    bool ok = true;
                    ok &= !s.GetSSL() && !s.GetPermitSelfSignedSSL() &&
                          s.GetServer() == "auth.example";
                    ok &= s.GetPort() == 8080 && s.GetContext() == "corvane" && s.GetSecret() == "";
                    ok &= s.GetSingleChannel() && s.GetDualChannel() && !s.GetOnDemandDualChannel();
                    ok &= s.GetPasswords() && !s.GetSelfReset() && !s.GetAllowStandardAuth();
                    ok &= s.GetIdleTime() == 900 && s.GetUsernameHeader() == "X-User";
                    ok &= s.GetCookieSecret() == "0123456789abcdef";
                    ok &= s.GetExcludedAddresses().GetSize() == 2 &&
                          s.GetExcludedAddresses()[1] == "10.0.0.2";
                    ok &=
                        s.GetExcludedPaths().GetSize() == 2 && s.GetExcludedPaths()[0] == "/public";
                    ok &= s.GetIncludedPaths().GetSize() == 1 &&
                          s.GetIncludedPaths()[0] == "/exchange";
                    ok &= s.GetLogoutPath() == "/logout" && s.GetVirtualWebPath() == "/auth";
                    ok &= s.GetInternalOWAHost() == "" && s.GetDefaultPath() == "/exchange" &&
                          s.GetHelpURL() == "";
                    ok &= s.GetLoginPagePath() == "/auth/owalogon.asp" &&
                          s.GetStyleSheetPath() == "/auth/corvane.css";
                    ok &= s.GetImagePagePath() == "/auth/image.asp" &&
                          s.GetMessagePagePath() == "/auth/message.asp";
                    ok &=
                        s.GetResetPagePath() == "/auth/reset.asp" && s.GetBinPath() == "/auth/bin";
                    ok &= s.GetLogoPath() == "/auth/halvet-logo.gif" &&
                          s.GetOwaAuthPath() == "/auth/owaauth.dll";
                    ok &= s.GetCheckUserPath() == "/auth/checkUser.asp";
                    // Each thread changes its own copy freely.
                    CString copy = s.GetServer();
                    // If the copy shared its characters with the stored value without separating
                    // them on a write, the comparison with "auth.example" would fail in a later
                    // round or in another thread.
                    copy.MakeUpper();
                    ok &= copy == "AUTH.EXAMPLE";
                    if (!ok)
                        ++mismatches;
                }
            });
    }
    go = true;
    for (std::thread& thread : threads)
        thread.join();
    // Checked only here, on the main thread, once all the others have ended.
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_FALSE(settings->m_bRestartRequired);
}

} // namespace
