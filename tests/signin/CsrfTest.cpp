/*
 * Checks the token that ties a form to the cookie value of a visitor who has not signed in. The
 * value is generated first, the token is made from it and a secret, and the check passes only with
 * the same pair.
 */
#include "signin/Csrf.h"

#include <gtest/gtest.h>

#include <set>

using namespace signin;

TEST(FormToken, BoundToCookieAndSecret)
{
    const std::string pre = NewPreSignInValue();
    ASSERT_TRUE(IsPreSignInValue(pre));
    const std::string token = FormToken("secret", pre);
    EXPECT_EQ(token.size(), 64u);
    EXPECT_TRUE(CheckFormToken("secret", pre, token));
    EXPECT_FALSE(CheckFormToken("other secret", pre, token));
    EXPECT_FALSE(CheckFormToken("secret", NewPreSignInValue(), token));
    EXPECT_FALSE(CheckFormToken("secret", pre, token.substr(0, 63)));
    EXPECT_FALSE(CheckFormToken("secret", pre, ""));
    // Without a secret or with a malformed cookie no token is made, and none is accepted.
    EXPECT_EQ(FormToken("", pre), "");
    // No token is an empty string too, so a check that merely compared the two would accept this.
    EXPECT_FALSE(CheckFormToken("", pre, ""));
    EXPECT_EQ(FormToken("secret", "short"), "");
    EXPECT_FALSE(CheckFormToken("secret", "", ""));
}

TEST(FormToken, PreSignInValues)
{
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i)
        seen.insert(NewPreSignInValue());
    EXPECT_EQ(seen.size(), 100u);
    // The rows fail for an upper-case letter, for 31 characters and for "g", which is no
    // hexadecimal digit.
    EXPECT_FALSE(IsPreSignInValue("0123456789ABCDEF0123456789abcdef"));
    EXPECT_FALSE(IsPreSignInValue("0123456789abcdef0123456789abcde"));
    EXPECT_FALSE(IsPreSignInValue("0123456789abcdef0123456789abcdeg"));
    EXPECT_TRUE(IsPreSignInValue("0123456789abcdef0123456789abcdef"));
}
