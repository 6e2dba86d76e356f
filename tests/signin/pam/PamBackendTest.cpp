// The PAM back end against a real PAM stack (pam_wrapper with pam_matrix, see CMakeLists.txt).
#include "signin/pam/PamBackend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace
{

using signin::AuthResult;

std::unique_ptr<signin::IAuthBackend> Backend(const std::string& service = "ostragate-test")
{
    std::string error;
    auto backend = signin::MakePamBackend({service}, error);
    EXPECT_TRUE(backend) << error;
    return backend;
}

class PamBackend : public testing::Test
{
protected:
    void SetUp() override
    {
        if (std::getenv("OSTRA_TEST_PAM_WRAPPED") == nullptr)
            GTEST_SKIP() << "run through ctest, which loads pam_wrapper";
    }
};

struct Attempt
{
    const char* user;
    const char* password;
    AuthResult result;
};

const Attempt kAttempts[] = {
    {"alice", "secret", AuthResult::Ok},
    {"alice", "wrong", AuthResult::BadCredentials},
    {"alice", "secret ", AuthResult::BadCredentials},
    {"alice", "", AuthResult::BadCredentials},
    {"nobody", "secret", AuthResult::BadCredentials},
    // pam_matrix's account stage: carol may use another service only.
    {"carol", "secret", AuthResult::AccountRefused},
    {"carol", "wrong", AuthResult::BadCredentials},
    // The test module's account stage.
    {"bob", "secret", AuthResult::PasswordExpired},
    {"bob", "wrong", AuthResult::BadCredentials},
    {"erin", "secret", AuthResult::AccountRefused},
    {"frank", "secret", AuthResult::BackendError},
};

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

TEST_F(PamBackend, AnswersEachAttemptByTheStack)
{
    auto backend = Backend();
    ASSERT_TRUE(backend);
    EXPECT_EQ(backend->Name(), "pam");
    for (const Attempt& attempt : kAttempts)
    {
        SCOPED_TRACE(std::string(attempt.user) + " / \"" + attempt.password + "\"");
        const signin::AuthOutcome outcome = backend->Authenticate(attempt.user, attempt.password);
        EXPECT_STREQ(ResultName(outcome.result), ResultName(attempt.result)) << outcome.detail;
        EXPECT_EQ(outcome.user, attempt.result == AuthResult::Ok ? attempt.user : "");
        // The detail goes to the log: never the password.
        if (*attempt.password != '\0')
        {
            EXPECT_EQ(outcome.detail.find(attempt.password), std::string::npos) << outcome.detail;
        }
    }
}

// pam_faildelay in the stack asks for 2 s after a failure; the service applies its own floor.
TEST_F(PamBackend, TakesOverPamsFailureDelay)
{
    auto backend = Backend();
    ASSERT_TRUE(backend);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(backend->Authenticate("alice", "wrong").result, AuthResult::BadCredentials);
    EXPECT_EQ(backend->Authenticate("nobody", "wrong").result, AuthResult::BadCredentials);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

// A module that asks with echo (where a user name or a code would go) gets no answer, so the
// password never goes where it could be shown.
TEST_F(PamBackend, AnswersOnlyThePasswordPrompt)
{
    auto backend = Backend("ostragate-echo");
    ASSERT_TRUE(backend);
    const signin::AuthOutcome outcome = backend->Authenticate("alice", "secret");
    EXPECT_EQ(outcome.result, AuthResult::BackendError) << outcome.detail;
}

TEST_F(PamBackend, UnknownServiceIsAnErrorNotAPass)
{
    auto backend = Backend("ostragate-absent");
    ASSERT_TRUE(backend);
    const AuthResult result = backend->Authenticate("alice", "secret").result;
    EXPECT_NE(result, AuthResult::Ok);
}

TEST(PamBackendOptions, RefusesServiceNamesThatAreNotFileNames)
{
    for (const char* name : {"", "../shadow", "a/b", ".", ".."})
    {
        std::string error;
        EXPECT_FALSE(signin::MakePamBackend({name}, error)) << name;
        EXPECT_FALSE(error.empty());
    }
}

// Several worker threads at once, each attempt with its own handle: every answer is the
// stack's answer for that attempt.
TEST_F(PamBackend, ConcurrentAttemptsEachGetTheirOwnAnswer)
{
    auto backend = Backend();
    ASSERT_TRUE(backend);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
    {
        threads.emplace_back(
            [&, t]
            {
                for (int i = 0; i < 40; ++i)
                {
                    const Attempt& attempt = kAttempts[(t + i) % std::size(kAttempts)];
                    if (backend->Authenticate(attempt.user, attempt.password).result !=
                        attempt.result)
                        ++wrong;
                }
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
