// Helpers of the sample login page.
#include "examples/login/LoginSupport.h"
#include "platform/text/HtmlText.h"
#include "settings/LoginPages.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace
{

using login::PasswordCheck;

// ChooseReturnAddress takes an address it accepts unchanged and otherwise falls back to the second
// argument, which must pass the same test itself. The rows mark the boundary: one leading slash
// followed by neither a slash nor a backslash, and no control characters anywhere.
TEST(LoginReturnAddress, OnlyLocalPathsAreFollowed)
{
    struct Case
    {
        std::string returnAddress;
        // What the caller gets with "/exchange" as the default, so a refused address is recognised
        // by that text.
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"/exchange/inbox?a=1", "/exchange/inbox?a=1"},
        {"/", "/"},
        {"", "/exchange"},
        {"exchange/", "/exchange"},
        {"//evil.example/", "/exchange"},
        {"/\\evil.example", "/exchange"},
        {"http://evil.example/", "/exchange"},
        {"https:/x", "/exchange"},
        {" /exchange", "/exchange"},
        {"/x\r\nSet-Cookie: a=b", "/exchange"},
        {"/x\ty", "/exchange"},
        {std::string("/x\0y", 4), "/exchange"},
        {"/x\x7fy", "/exchange"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ChooseReturnAddress(c.returnAddress, "/exchange"), c.expected) << c.returnAddress;
    // A default path that is not local is not followed either.
    EXPECT_EQ(ChooseReturnAddress("//evil", "//other"), "/");
    // An empty default is not a local path either, so the last resort is "/" and never an empty
    // location.
    EXPECT_EQ(ChooseReturnAddress("//evil", ""), "/");
}

TEST(LoginCookies, FoundByTheirWholeName)
{
    // The first two names contain the wanted one at their end or their beginning, so a plain text
    // search would stop at "wrong".
    const std::string header = "xCORVANE_URL=wrong; CORVANE_URL2=no;  CORVANE_URL=%2Fa ; last=1";
    // The value comes back still percent-encoded, with the space before the semicolon dropped.
    EXPECT_EQ(login::FindCookie(header, "CORVANE_URL"), "%2Fa");
    EXPECT_EQ(login::FindCookie(header, "last"), "1");
    EXPECT_EQ(login::FindCookie(header, "missing"), "");
    EXPECT_EQ(login::FindCookie("", "CORVANE_URL"), "");
    // A name without "=" has no value, which looks the same to the caller as a missing cookie.
    EXPECT_EQ(login::FindCookie("CORVANE_URL", "CORVANE_URL"), "");
}

TEST(LoginForm, FieldsAreDecoded)
{
    auto form = login::ParseForm(
        "username=DOMAIN%5Cjo+smith&password=a%26b%3Dc%25&&empty=&flag&username=second");
    // The first of two equal names wins: "second" is ignored. "%5C" becomes a backslash and "+" a
    // space.
    EXPECT_EQ(form["username"], "DOMAIN\\jo smith");
    EXPECT_EQ(form["password"], "a&b=c%");
    EXPECT_EQ(form["empty"], "");
    EXPECT_EQ(form.count("flag"), 1u);
    // An escape without two hexadecimal digits stays as it was written instead of being dropped.
    EXPECT_EQ(login::FormDecode("%zz%4"), "%zz%4");
    EXPECT_EQ(login::FormDecode("%41%4a%4A"), "AJJ");
}

TEST(LoginHtml, EscapesMarkupAndQuotes)
{
    // Both kinds of quote are escaped too, so that the text can stand inside an attribute value.
    EXPECT_EQ(HtmlEscape("<a href=\"x\">O'Neil & co</a>"),
              "&lt;a href=&quot;x&quot;&gt;O&#39;Neil &amp; co&lt;/a&gt;");
    EXPECT_EQ(HtmlEscape("plain"), "plain");
}

class LoginPassword : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkstemp overwrites the six X characters in place, so the path must be a writable array.
        char path[] = "/tmp/ostra-users-XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        // Only the name is needed from here on; the stream below opens the file again by its path.
        close(fd);
        m_file = path;
        // Made with "htpasswd -nbB demo secret" and "htpasswd -nbB bob hunter2".
        std::ofstream(m_file)
            << "demo:$2y$05$XykxmnYBT96xPq/7JvGk1OcpITEuMLqMJx6HN6WHguYkJfzy.wj92\n"
            << "nohash:\n"
            << "des:l5OKiyG5r2Z9.\n"
            << "bob:$2y$05$OvNPZkWNWHKleyzZEoQ5ueWhKi7ulFFPjoiMuYh.yqNlJ7dh3bl5.\r\n";
    }
    void TearDown() override { unlink(m_file.c_str()); }

    std::string m_file;
};

TEST_F(LoginPassword, ChecksAgainstTheUserFile)
{
    struct Case
    {
        const char* user;
        // A std::string, because one password holds a NUL byte that a C string would cut to the
        // right password "secret".
        std::string password;
        PasswordCheck expected;
    };
    const std::vector<Case> cases = {
        {"demo", "secret", PasswordCheck::Accepted},
        {"demo", "Secret", PasswordCheck::Rejected},
        {"demo", "secret ", PasswordCheck::Rejected},
        {"demo", "", PasswordCheck::Rejected},
        {"demo", std::string("secret\0x", 8), PasswordCheck::Rejected},
        {"Demo", "secret", PasswordCheck::Rejected},
        {"dem", "secret", PasswordCheck::Rejected},
        {"", "secret", PasswordCheck::Rejected},
        {"nohash", "", PasswordCheck::Rejected},
        {"nohash", "x", PasswordCheck::Rejected},
        {"des", "secret", PasswordCheck::Rejected}, // old DES hashes are refused
        {"demo:x", "secret", PasswordCheck::Rejected},
        {"bob", "hunter2", PasswordCheck::Accepted}, // line ending in CR LF
    };
    for (const Case& c : cases)
        EXPECT_EQ(login::CheckPassword(m_file, c.user, c.password), c.expected)
            << c.user << " / " << c.password;
}

TEST_F(LoginPassword, UnreadableFileIsReported)
{
    // A missing file has a result of its own, so that it is not mistaken for a wrong password.
    EXPECT_EQ(login::CheckPassword(m_file + ".missing", "demo", "secret"),
              PasswordCheck::FileUnreadable);
}

} // namespace
