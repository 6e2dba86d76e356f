/*
 * Checks password sign-in against a text file of user and hash lines. Each test gets its own
 * temporary directory, writes the file with freshly made hashes and asks the back end to
 * authenticate. The cases cover which hashes count, that a changed file is noticed, and that an
 * unreadable file is told apart from a wrong password.
 */
#include "signin/FileBackend.h"

#include <gtest/gtest.h>

#include <crypt.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace signin;

namespace
{

// Makes a hash as a users file would hold it. With no random bytes passed in, the library takes
// its own, so the salt differs from call to call. The tests pass low counts to keep hashing fast.
std::string Hash(const char* prefix, unsigned long count, const std::string& password)
{
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    EXPECT_NE(crypt_gensalt_rn(prefix, count, nullptr, 0, setting, sizeof(setting)), nullptr);
    crypt_data data{};
    // crypt_r returns a pointer into `data`. The conversion to std::string copies the hash before
    // `data` goes out of scope.
    return crypt_r(password.c_str(), setting, &data);
}

class FileBackendTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/signin-file-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_path = m_dir + "/users";
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    // Replaces the whole file. The stream closes on return, so the text is on its way to the file
    // before the back end looks. Until the first call no file exists at m_path.
    void Write(const std::string& text)
    {
        std::ofstream out(m_path, std::ios::trunc);
        out << text;
    }

    std::string m_dir;
    std::string m_path;
};

} // namespace

TEST_F(FileBackendTest, KindsOfHashTable)
{
    Write("bcrypt:" + Hash("$2b$", 4, "pw-b") + "\n" +        //
          "bcrypty:" + Hash("$2y$", 4, "pw-y") + "\r\n" +     // CR LF line
          "sha512:" + Hash("$6$", 1000, "pw-6") + "\n" +      //
          "sha256:" + Hash("$5$", 1000, "pw-5") + "\n" +      //
          "md5:" + Hash("$1$", 0, "pw-1") + "\n" +            // not accepted
          "des:abJnggxhB/yWI\n" +                             // not accepted
          "empty:\n" +                                        //
          "# comment:" + Hash("$2b$", 4, "pw-c") + "\n" +     //
          "bcrypt:" + Hash("$2b$", 4, "second-line") + "\n"); // the first line counts
    CFileBackend backend(m_path);
    EXPECT_EQ(backend.Name(), "file");
    const struct
    {
        const char* user;
        const char* password;
        AuthResult result;
    } cases[] = {
        {"bcrypt", "pw-b", AuthResult::Ok},
        {"bcrypt", "pw-B", AuthResult::BadCredentials},
        {"bcrypt", "second-line", AuthResult::BadCredentials},
        {"bcrypty", "pw-y", AuthResult::Ok},
        {"sha512", "pw-6", AuthResult::Ok},
        {"sha512", "pw-5", AuthResult::BadCredentials},
        {"sha256", "pw-5", AuthResult::Ok},
        {"md5", "pw-1", AuthResult::BadCredentials},
        {"des", "secret", AuthResult::BadCredentials},
        {"empty", "", AuthResult::BadCredentials},
        {"empty", "x", AuthResult::BadCredentials},
        {"# comment", "pw-c", AuthResult::BadCredentials},
        {"nobody", "pw-b", AuthResult::BadCredentials},
        {"BCRYPT", "pw-b", AuthResult::BadCredentials},
    };
    for (const auto& c : cases)
    {
        const AuthOutcome outcome = backend.Authenticate(c.user, c.password);
        EXPECT_EQ(outcome.result, c.result) << c.user << " " << c.password;
        // The outcome names a user only on success, so a caller cannot pick up a name from a
        // refused attempt.
        EXPECT_EQ(outcome.user, c.result == AuthResult::Ok ? c.user : "") << c.user;
    }
    // Both refusals give the same result to the caller, and only the detail tells them apart.
    EXPECT_EQ(backend.Authenticate("md5", "pw-1").detail, "its hash is not bcrypt or SHA-crypt");
    EXPECT_EQ(backend.Authenticate("nobody", "x").detail, "unknown user");
}

TEST_F(FileBackendTest, ReadAgainWhenTheFileChanges)
{
    Write("demo:" + Hash("$2b$", 4, "old") + "\n");
    // This one object serves the whole test, so the new passwords can only work if it reads the
    // file again.
    CFileBackend backend(m_path);
    EXPECT_EQ(backend.Authenticate("demo", "old").result, AuthResult::Ok);
    Write("demo:" + Hash("$2b$", 4, "new-password") + "\nalice:" + Hash("$2b$", 4, "a") + "\n");
    EXPECT_EQ(backend.Authenticate("demo", "old").result, AuthResult::BadCredentials);
    EXPECT_EQ(backend.Authenticate("demo", "new-password").result, AuthResult::Ok);
    EXPECT_EQ(backend.Authenticate("alice", "a").result, AuthResult::Ok);
}

TEST_F(FileBackendTest, AFileThatCannotBeReadIsABackEndError)
{
    // Constructing the back end on a missing file does not fail. The error appears when someone
    // tries to sign in, and its detail contains the path.
    CFileBackend missing(m_path);
    const AuthOutcome outcome = missing.Authenticate("demo", "x");
    EXPECT_EQ(outcome.result, AuthResult::BackendError);
    EXPECT_NE(outcome.detail.find(m_path), std::string::npos);

    // A directory can be opened for reading on Linux, but reading from it fails, so this reaches a
    // later error than the missing file does.
    std::filesystem::create_directory(m_path);
    CFileBackend directory(m_path);
    EXPECT_EQ(directory.Authenticate("demo", "x").result, AuthResult::BackendError);
}

TEST_F(FileBackendTest, AcceptedHashes)
{
    // The decision rests on the start of the hash: this one is far too short to be a complete
    // bcrypt hash and is still accepted.
    EXPECT_TRUE(IsAcceptedHash("$2y$05$abc"));
    EXPECT_TRUE(IsAcceptedHash("$6$rounds=5000$x"));
    EXPECT_FALSE(IsAcceptedHash("$apr1$x"));
    EXPECT_FALSE(IsAcceptedHash("{SHA}x"));
    EXPECT_FALSE(IsAcceptedHash(""));
}
