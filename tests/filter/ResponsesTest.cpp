// Reading the request and the filter's own answers, byte for byte, through the test host: the
// steps with which the filter class carries a verdict out.
#include "filter/COstragate.h"
#include "filter/SessionCookie.h"
#include "filter/TextUtils.h"
#include "platform/text/StringResources.h"
#include "tests/support/testhost/TestHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

// The filter class's start-up loads its description from this program's string table.
const STRING_RESOURCE* ModuleStringTable(size_t* count)
{
    // Static, because the caller receives a pointer to the table and reads it after this function
    // has returned.
    static const STRING_RESOURCE strings[] = {{101, "Corvane Filter"}};
    *count = 1;
    return strings;
}

namespace
{

// Each test gets a fixture object, and so a host, of its own. The three helpers read the request
// inside host.Call, where the filter context is at hand, and bring the text out as a CString.
class Responses : public ::testing::Test
{
protected:
    CTestHost host;

    // The value of the cookie `name` in the request's Cookie header, as the gate reads it.
    CString Cookie(const char* name)
    {
        return host.Call(
            [&]
            {
                // The buffer ends with the lambda, so the value found is made into a CString
                // before that and does not refer to it.
                CServerText buffer;
                return CString(FindCookieValue(
                    GetRequestHeader(host.FilterContext(), host.Headers(), "Cookie:", buffer),
                    name));
            });
    }
    CString Header(const char* name)
    {
        return host.Call(
            [&]
            {
                CServerText buffer;
                return CString(
                    GetRequestHeader(host.FilterContext(), host.Headers(), name, buffer));
            });
    }
    CString Variable(const char* name)
    {
        return host.Call(
            [&]
            {
                CServerText buffer;
                // Same pattern as Header, but through the server variables, which take a plain
                // name without the colon of "Cookie:".
                return CString(GetServerVariableString(host.FilterContext(), name, buffer));
            });
    }
};

TEST_F(Responses, RedirectToTheLoginPageByteForByte)
{
    host.Call(
        [&]
        {
            SendRedirect(host.FilterContext(), "/exchweb/bin/auth/owalogon.asp", "/exchange/");
            return 0;
        });
    // The return address travels in the cookie: each slash of "/exchange/" becomes "%2F". The
    // empty line at the end closes the header block, since the redirect has no body.
    EXPECT_EQ(host.Written(), "HTTP/1.1 302 Object moved\r\n"
                              "Location: /exchweb/bin/auth/owalogon.asp\r\n"
                              "Set-Cookie: CORVANE_URL=%2Fexchange%2F; path=/;\r\n"
                              "\r\n");
    // Headers and cookie leave in a single write; nothing is handed to the server as a separate
    // response header.
    EXPECT_EQ(host.WriteCount(), 1u);
    EXPECT_EQ(host.ResponseHeaderCount(), 0u);
    EXPECT_EQ(host.Debug().LineCount(), 0u);
}

// The location as given; the return address URL-encoded.
TEST_F(Responses, RedirectCarriesLocationAsGivenAndReturnAddressEncoded)
{
    struct Case
    {
        const char* location;
        const char* returnUrl;
        const char* expected;
    };
    // In the second row the space and "%41" of the location pass through untouched, while in
    // "v%20;w" the percent sign becomes "%25" and the semicolon "%3B". A bare semicolon would end
    // the cookie's value early.
    const Case cases[] = {
        {"/auth/logon.asp", "",
         "HTTP/1.1 302 Object moved\r\nLocation: /auth/logon.asp\r\nSet-Cookie: CORVANE_URL=; "
         "path=/;\r\n\r\n"},
        {"https://host/a b?x=%41", "v%20;w",
         "HTTP/1.1 302 Object moved\r\nLocation: https://host/a b?x=%41\r\nSet-Cookie: "
         "CORVANE_URL=v%2520%3Bw; path=/;\r\n\r\n"},
    };
    for (const Case& c : cases)
    {
        host.Call(
            [&]
            {
                SendRedirect(host.FilterContext(), c.location, c.returnUrl);
                return 0;
            });
        EXPECT_EQ(host.Written(), c.expected);
        // One host serves both rows, and the count is still 1 on the second: the record covers a
        // single call, not the host's lifetime.
        EXPECT_EQ(host.WriteCount(), 1u);
    }
}

TEST_F(Responses, AccessDeniedPageByteForByte)
{
    host.Call(
        [&]
        {
            SendAccessDenied(host.FilterContext());
            return 0;
        });
    // The status line is followed directly by the empty line, so the page goes out without any
    // header.
    EXPECT_EQ(host.Written(),
              "HTTP/1.1 403 Access Denied\r\n\r\n"
              "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
              "\"http://www.w3.org/TR/html4/loose.dtd\">"
              "<html><head><title>Access Denied</title></head><body>"
              "<h1>You do not have permission to access this resource.</h1></body></html>");
    EXPECT_EQ(host.WriteCount(), 1u);
    // The refusal leaves exactly one debug line, without a newline at its end.
    EXPECT_EQ(host.DebugLines(), std::vector<std::string>{"Access Denied"});
    EXPECT_EQ(host.ResponseHeaderCount(), 0u);
}

TEST_F(Responses, CookieLines)
{
    struct Case
    {
        const char* name;
        const char* expected;
    };
    // The names carry their "=", as ClearCookie writes them into the line as they are. An expiry
    // date in the past makes the browser delete the cookie, and the path must equal the one it was
    // set with.
    const Case cases[] = {
        {"CORVANE=", "Set-Cookie: CORVANE=; expires=Thursday, 01-Jan-70 00:00:00 GMT; path=/;\r\n"},
        {"CORVANE_URL=",
         "Set-Cookie: CORVANE_URL=; expires=Thursday, 01-Jan-70 00:00:00 GMT; path=/;\r\n"},
    };
    for (const Case& c : cases)
    {
        host.Call(
            [&]
            {
                ClearCookie(host.FilterContext(), c.name);
                return 0;
            });
        // Unlike a redirect, a cookie line is queued as a response header and nothing is written
        // to the client yet.
        EXPECT_EQ(host.ResponseHeaders(), std::vector<std::string>{c.expected}) << c.name;
        EXPECT_EQ(host.WriteCount(), 0u);
        EXPECT_EQ(host.Debug().LineCount(), 0u);
    }
}

// The session cookie set anew: its minted value, its attributes, "; Secure" on a secure port.
TEST_F(Responses, SessionCookieLine)
{
    const std::string secret = "0123456789";
    // SetCookie works from this prepared form of the secret, while the expected values are minted
    // from the secret itself. Their equality shows that both ways lead to the same cookie.
    const CMd5Prefix absorbed(secret);
    struct Case
    {
        int64_t expiry;
        const char* user;
        bool secure;
        std::string expected;
    };
    const auto value = [&](int64_t expiry, const char* user)
    { return MintCookieValue(secret, expiry, user); };
    // The second row adds a backslash and a space to the user name and turns the secure port on;
    // only the port may add "; Secure".
    const Case cases[] = {
        {1700000000, "alice", false,
         "Set-Cookie: CORVANE=" + value(1700000000, "alice") +
             "; path=/; HttpOnly; SameSite=Lax\r\n"},
        {1700000000, "DOMAIN\\a b", true,
         "Set-Cookie: CORVANE=" + value(1700000000, "DOMAIN\\a b") +
             "; path=/; HttpOnly; SameSite=Lax; Secure\r\n"},
    };
    for (const Case& c : cases)
    {
        // Set before the call, since SetCookie reads the scheme from the context while it runs.
        host.SetSecurePort(c.secure);
        host.Call(
            [&]
            {
                SetCookie(host.FilterContext(), absorbed, c.expiry, c.user);
                return 0;
            });
        EXPECT_EQ(host.ResponseHeaders(), std::vector<std::string>{c.expected}) << c.user;
        EXPECT_EQ(host.WriteCount(), 0u);
        EXPECT_EQ(host.ReadCount(), 0u); // the scheme comes from the context, not a variable
        EXPECT_EQ(host.Debug().LineCount(), 0u);
    }
    // Names on both sides of the longest line written without a heap allocation, and far beyond
    // it, with bytes that are escaped: the same line, minted as a login page mints it.
    for (size_t length : {0, 1, 100, 120, 125, 130, 135, 140, 160, 4000})
    {
        for (bool secure : {false, true})
        {
            std::string user;
            // Repeats a pattern of nine bytes, with a backslash, a space, "+", "%", ";" and the
            // non-ASCII byte E9 among them. The index runs from 0 to 8, so the literal's own NUL
            // is never taken.
            for (size_t i = 0; i < length; ++i)
                user += "ab\\ c+%;\xE9"[i % 9];
            host.SetSecurePort(secure);
            host.Call(
                [&]
                {
                    SetCookie(host.FilterContext(), absorbed, 1700000000, user);
                    return 0;
                });
            const std::string expected =
                "Set-Cookie: CORVANE=" + MintCookieValue(secret, 1700000000, user) +
                "; path=/; HttpOnly; SameSite=Lax" + (secure ? "; Secure" : "") + "\r\n";
            // The length is printed on failure because names of up to 4000 bytes would say little
            // by themselves.
            EXPECT_EQ(host.ResponseHeaders(), std::vector<std::string>{expected}) << length;
        }
    }
}

// The session cookie's value within the Cookie header, as the gate finds it.
TEST_F(Responses, GetRequestCookie)
{
    struct Case
    {
        const char* header; // null: no Cookie header
        const char* name;
        const char* expected;
    };
    // The value runs from behind the name to the next semicolon or the end, with spaces kept and
    // later "=" signs included. The "=" in the searched name keeps "CORVANE_URL=" from matching
    // "CORVANE=", and letter case counts.
    const Case cases[] = {
        {"a=1;CORVANE=abc", "CORVANE=", "abc"},
        {"CORVANE=abc;b=2", "CORVANE=", "abc"},
        {"a=1", "CORVANE=", ""},
        {nullptr, "CORVANE=", ""},
        {"", "CORVANE=", ""},
        {"a=1; CORVANE= abc ;b", "CORVANE=", " abc "},
        {"CORVANE=", "CORVANE=", ""},
        {"CORVANE=;b=2", "CORVANE=", ""},
        {"corvane=abc", "CORVANE=", ""},
        {"XCORVANE=first; CORVANE=second", "CORVANE=", "first"},
        {"a=CORVANE=inside;CORVANE=real", "CORVANE=", "inside"},
        {"CORVANE_URL=%2F; CORVANE=x", "CORVANE=", "x"},
        {"CORVANE=x; CORVANE_URL=%2Fowa%2F", "CORVANE_URL=", "%2Fowa%2F"},
        {"CORVANE=a=b=c", "CORVANE=", "a=b=c"},
    };
    for (const Case& c : cases)
    {
        // The rows share one host, so a header left from the row before must be removed when this
        // row has none.
        if (c.header != nullptr)
            host.SetRequestHeader("Cookie:", c.header);
        else
            host.RemoveRequestHeader("Cookie:");
        EXPECT_EQ(Cookie(c.name), c.expected) << (c.header != nullptr ? c.header : "(none)");
        // Finding the cookie costs a single read of the request, whether or not it is there.
        EXPECT_EQ(host.ReadCount(), 1u);
    }
}

TEST_F(Responses, ReadsTakeValuesUpTo4095BytesWhole)
{
    struct Case
    {
        size_t length;
        bool whole;
    };
    // The limit is a buffer of 4096 bytes with the closing NUL counted: 4095 bytes fit whole. From
    // 4096 on the read yields empty text, not the first part of the value.
    const Case cases[] = {{0, true},     {1, true},     {4094, true},  {4095, true},
                          {4096, false}, {4097, false}, {10000, false}};
    for (const Case& c : cases)
    {
        // The session cookie sits at the very end of the header.
        std::string value = std::string(c.length >= 11 ? c.length - 11 : 0, 'p') + "CORVANE=abc";
        // Matters only for lengths below 11, the size of "CORVANE=abc": length 1 leaves "C" and
        // length 0 nothing. Longer values already have the right size here.
        value.resize(c.length, 'p');
        host.SetRequestHeader("Cookie:", value);
        host.SetClientAddress(value);
        EXPECT_EQ(Header("Cookie:"), c.whole ? CString(value) : CString()) << c.length;
        EXPECT_EQ(Variable("REMOTE_ADDR"), c.whole ? CString(value) : CString()) << c.length;
        // Shorter values hold only a piece of the cookie, so there is nothing to find in them.
        if (c.length >= 11)
        {
            // With the cookie at the very end, cutting an overlong header would lose "abc"; the
            // expected result is then empty, as for the whole header.
            EXPECT_EQ(Cookie("CORVANE="), c.whole ? "abc" : "") << c.length;
        }
    }
}

TEST_F(Responses, FailedReadsGiveEmptyText)
{
    host.SetUrl("/exchange/");
    host.SetClientAddress("10.0.0.7");
    // These two reads succeed first, which proves that the empty results further down come from
    // MakeUnreadable and not from unset values.
    EXPECT_EQ(Header("URL"), "/exchange/");
    EXPECT_EQ(Variable("REMOTE_ADDR"), "10.0.0.7");
    // A header or variable that was never set reads as empty text, just like one whose read fails.
    EXPECT_EQ(Header("Referer:"), "");
    EXPECT_EQ(Variable("HTTPS"), "");

    host.MakeUnreadable("URL");
    host.MakeUnreadable("REMOTE_ADDR");
    host.SetRequestHeader("Cookie:", "CORVANE=abc");
    // The cookie is present and would be found if the header could be read, so an empty result can
    // only mean the failed read.
    host.MakeUnreadable("Cookie:");
    EXPECT_EQ(Header("URL"), "");
    EXPECT_EQ(Variable("REMOTE_ADDR"), "");
    EXPECT_EQ(Cookie("CORVANE="), "");
}

TEST_F(Responses, ReadTextEndsAtTheFirstNul)
{
    // The explicit length of 13 keeps the NUL and the "cd" behind it in the header; a plain
    // literal would end at "ab".
    host.SetRequestHeader("Cookie:", std::string("CORVANE=ab\0cd", 13));
    EXPECT_EQ(Header("Cookie:"), "CORVANE=ab");
    EXPECT_EQ(Cookie("CORVANE="), "ab");
}

// The user-name header as the server gets it, from a text that ends in a NUL: the same change
// whatever the lengths (texts of 4096 bytes and more are cut to 4095, the size of the server's
// buffers) and whatever the bytes.
TEST_F(Responses, UserNameHeaderIsCutToTheServersBuffers)
{
    struct Case
    {
        std::string name;
        std::string value;
    };
    // The long names bracket the limit: 2 + 4092 + 1 is 4095 bytes and stays whole, while one more
    // "n" makes 4096 and costs the name its closing colon.
    const Case cases[] = {
        {"X-User:", ""},
        {"X-User:", "EXAMPLE\\alice"},
        {"X-User:", std::string("ab\0cd", 5)},
        {"X-User:", std::string(4095, 'u')},
        {"X-User:", std::string(4096, 'u')},
        {"X-User:", std::string(4097, 'u')},
        {"X-" + std::string(4092, 'n') + ":", "alice"},
        {"X-" + std::string(4093, 'n') + ":", "alice"},
        {"", "alice"},
    };
    for (const Case& c : cases)
    {
        bool set = host.Call(
            [&]
            {
                // The length goes along separately, so it also counts a NUL inside the text;
                // c_str() supplies the NUL behind the last byte.
                return SetUserNameHeader(host.FilterContext(), host.Headers(), c.name,
                                         c.value.c_str(), c.value.size());
            });
        // True for the empty name as well, although the server then sees no change at all.
        EXPECT_TRUE(set);
        const std::vector<CHeaderChange> changes = host.HeaderChanges();
        if (c.name.empty())
        {
            EXPECT_TRUE(changes.empty());
            continue;
        }
        ASSERT_EQ(changes.size(), 1u) << c.name.size() << " " << c.value.size();
        EXPECT_EQ(changes[0].name, c.name.substr(0, 4095));
        // The value ends at its first NUL or after 4095 bytes, whichever comes first: "ab", NUL,
        // "cd" gives "ab", and 4096 bytes give 4095. Without a NUL, find returns npos and the
        // limit decides.
        EXPECT_EQ(changes[0].value, c.value.substr(0, std::min<size_t>(c.value.find('\0'), 4095)));
    }
}

} // namespace
