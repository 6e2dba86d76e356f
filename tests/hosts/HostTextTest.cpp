// The Apache host's text rules, without Apache: header names, header lines, the request-line URL,
// bounded value delivery and the parsing of a filter's raw response.
#include "hosts/common/HostText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace isapi_host;

// Letter case is folded and "-" equals "_", but no other character stands in for another: "X.User"
// and "XUser" both differ from "X-User", and so does a longer name. Two empty names match.
TEST(HostText, HeaderNamesMatchIgnoringCaseWithDashAndUnderscoreAlike)
{
    struct Case
    {
        const char* a;
        const char* b;
        bool match;
    } cases[] = {
        {"X-User", "X-User", true},   {"X-User", "x-user", true},
        {"X-User", "X_User", true},   {"X-User", "x_USER", true},
        {"X-User", "X-Users", false}, {"X-User", "XUser", false},
        {"X-User", "X.User", false},  {"", "", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HeaderNamesMatch(c.a, c.b), c.match) << c.a << " / " << c.b;
}

TEST(HostText, HeaderNameMustBeAToken)
{
    EXPECT_TRUE(IsHeaderName("X-User"));
    EXPECT_TRUE(IsHeaderName("X_User"));
    // The empty name fails for want of a character, and the other names each fail on a byte that
    // is no token character: a blank, a colon, a line break, parentheses or DEL, which lies one
    // past visible ASCII.
    for (const char* bad : {"", "X User", "X:User", "X\rUser", "X\nUser", "X(User)", "\x7f"})
        EXPECT_FALSE(IsHeaderName(bad)) << bad;
}

TEST(HostText, RequestLineUrlKeepsOriginFormAndCutsAbsoluteForm)
{
    struct Case
    {
        const char* uri;
        const char* url;
    } cases[] = {
        {"/a/../b?q=%41", "/a/../b?q=%41"},
        {"//x//y", "//x//y"},
        {"http://host/p?q=1", "/p?q=1"},
        {"https://host:8443/p", "/p"},
        {"HTTP://host/p", "/p"},
        {"http://host", "/"},
        {"http://host?q=1", "/"},
        {"*", "*"},
        {"host:443", "host:443"},
        {"", ""},
        // An absolute URL without an authority: the path the server serves.
        {"http:/exchweb/bin/x.dll", "/exchweb/bin/x.dll"},
        {"HTTPS:/a?q=1", "/a?q=1"},
        {"http:///a", "/a"},
        {"http:a", "http:a"},
        {"1http:/a", "1http:/a"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RequestLineUrl(c.uri), c.url) << c.uri;
}

TEST(HostText, BoundedWriterDeliversOnlyWhatFitsWithItsZeroByte)
{
    // The size counts the closing zero byte: 4095 characters fill 4096 bytes exactly, while 4096
    // characters need 4097 and are refused. The last row has no room even for the zero byte.
    struct Case
    {
        size_t length;
        size_t size;
        bool fits;
    } cases[] = {
        {0, 1, true}, {4095, 4096, true}, {4096, 4096, false}, {5000, 4096, false}, {3, 0, false}};
    for (const Case& c : cases)
    {
        // Eight guard bytes follow the part the writer is told about, so buffer[c.size] exists
        // even for size 0 and a write one past the end shows up as a changed "#".
        std::string buffer(c.size + 8, '#');
        BoundedWriter writer(buffer.data(), c.size);
        writer.Append(std::string(c.length, 'v'));
        EXPECT_EQ(writer.Finish(), c.fits) << c.length;
        // The needed size is reported whether or not the value fitted: 5000 characters into 4096
        // bytes still give 5001, which tells a caller how large a buffer to bring.
        EXPECT_EQ(writer.Needed(), c.length + 1);
        EXPECT_EQ(buffer[c.size], '#') << "wrote past the buffer";
        if (c.fits)
        {
            EXPECT_EQ(std::string(buffer.c_str()), std::string(c.length, 'v'));
        }
    }
}

TEST(HostText, CookiesJoinedByTheServerAreSeparatedBySemicolons)
{
    char buffer[64];
    BoundedWriter writer(buffer, sizeof buffer);
    // A separator already written as "; " stays as it is. The replacement is as long as what it
    // replaces, so the value keeps its length.
    writer.AppendCookies("a=1, b=2; c=3, d=4");
    ASSERT_TRUE(writer.Finish());
    EXPECT_STREQ(buffer, "a=1; b=2; c=3; d=4");
}

// Values of commas, blanks and cookies in every arrangement, against a reading byte by byte: each
// ", " becomes "; ", any other comma stays; into a buffer that holds the result, and one byte
// short.
TEST(HostText, CookiesRejoinedAsAByteByByteReadingDoes)
{
    // The fixed seed gives the same values in each run, so a failure can be repeated. With five
    // bytes to draw from, a comma followed by a blank turns up often, also at the start and end of
    // a value.
    std::mt19937 random(7);
    const char kBytes[] = {'a', ',', ' ', ';', '='};
    for (int round = 0; round < 20000; ++round)
    {
        // Lengths run from 0 to 23, so the empty value is covered too.
        std::string value(random() % 24, 'a');
        for (char& c : value)
            c = kBytes[random() % sizeof kBytes];
        std::string expected;
        for (size_t i = 0; i < value.size(); ++i)
        {
            // The bound is tested before the next byte is read, so a comma at the very end stays a
            // comma. In ",, " the first comma is followed by another comma and stays, and the
            // second one changes, giving ",; ".
            if (value[i] == ',' && i + 1 < value.size() && value[i + 1] == ' ')
            {
                expected += "; ";
                // Steps over the blank, which has already been written as part of "; ".
                ++i;
            }
            else
            {
                expected += value[i];
            }
        }
        std::vector<char> buffer(expected.size() + 1, 'X');
        BoundedWriter whole(buffer.data(), buffer.size());
        whole.AppendCookies(value.c_str());
        ASSERT_TRUE(whole.Finish()) << value;
        EXPECT_EQ(std::string(buffer.data()), expected) << value;
        // One byte less than needed: the text would fit but its zero byte would not. For an empty
        // value this is a writer of size 0.
        BoundedWriter shortOne(buffer.data(), expected.size());
        shortOne.AppendCookies(value.c_str());
        EXPECT_FALSE(shortOne.Finish()) << value;
        EXPECT_EQ(shortOne.Needed(), expected.size() + 1) << value;
    }
}

TEST(HostText, HeaderLinesParsedOrRefusedWhole)
{
    // Three spellings are accepted here: a blank after the colon, none, and a last line without a
    // line end. Blanks around a value are dropped, while the closing ";" belongs to the value and
    // stays.
    std::vector<HeaderLine> lines;
    ASSERT_TRUE(
        ParseHeaderLines("Set-Cookie: a=1; path=/;\r\nSet-Cookie:b=2\r\nX-Last:  v  ", lines));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].name, "Set-Cookie");
    EXPECT_EQ(lines[0].value, "a=1; path=/;");
    EXPECT_EQ(lines[1].value, "b=2");
    EXPECT_EQ(lines[2].name, "X-Last");
    EXPECT_EQ(lines[2].value, "v");

    lines.clear();
    EXPECT_TRUE(ParseHeaderLines("", lines));
    EXPECT_TRUE(lines.empty());

    // One bad line refuses the whole text. In order: no colon, a folded continuation line, a blank
    // inside the name, a bare carriage return inside a value, and an empty name.
    for (const char* bad : {"no colon here\r\n", "X-A: 1\r\n folded\r\n", "Bad Name: 1\r\n",
                            "X-A: 1\rX-B: 2\r\n", ": empty name\r\n"})
    {
        lines.clear();
        EXPECT_FALSE(ParseHeaderLines(bad, lines)) << bad;
    }
}

TEST(HostText, RawResponseParsed)
{
    RawResponse r;
    ASSERT_TRUE(ParseRawResponse(
        "HTTP/1.1 302 Object moved\r\nLocation: /x\r\nSet-Cookie: a=1; path=/;\r\n\r\n", r));
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.reason, "Object moved");
    ASSERT_EQ(r.headers.size(), 2u);
    EXPECT_EQ(r.headers[0].name, "Location");
    EXPECT_EQ(r.headers[1].value, "a=1; path=/;");
    EXPECT_EQ(r.body, "");

    // The same object is parsed into again. The empty header list shows that the two headers of
    // the first response do not linger.
    ASSERT_TRUE(ParseRawResponse("HTTP/1.1 403 Access Denied\r\n\r\n<html>x</html>", r));
    EXPECT_EQ(r.status, 403);
    EXPECT_TRUE(r.headers.empty());
    EXPECT_EQ(r.body, "<html>x</html>");

    // Bare line feeds also end lines. The body starts after the first empty line and is kept byte
    // for byte, so the "\r\n\r\n" inside it is not taken for another end of headers.
    ASSERT_TRUE(ParseRawResponse("HTTP/1.0 200\nContent-Type: text/plain\n\nbody\r\n\r\nmore", r));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "body\r\n\r\nmore");

    // Refused in order: empty text, headers without the empty line that ends them, a version
    // without a minor number, a status with a letter in it, one below 100, one of four digits,
    // another protocol, and a header line without a colon.
    for (const char* bad :
         {"", "HTTP/1.1 302 Object moved\r\nLocation: /x\r\n", "HTTP/2 200 OK\r\n\r\n",
          "HTTP/1.1 2x2 Bad\r\n\r\n", "HTTP/1.1 099 Low\r\n\r\n", "HTTP/1.1 3021 Long\r\n\r\n",
          "FTP/1.1 200 OK\r\n\r\n", "HTTP/1.1 200 OK\r\nbroken line\r\n\r\n"})
        EXPECT_FALSE(ParseRawResponse(bad, r)) << bad;
}

TEST(HostText, ConnectionHeadersAreNotCarriedOver)
{
    // The lower-case "keep-alive" shows that letter case does not matter. Content-Length counts
    // among these names although it describes the body and not the connection.
    for (const char* name :
         {"Connection", "keep-alive", "Transfer-Encoding", "Upgrade", "Content-Length"})
        EXPECT_TRUE(IsConnectionHeader(name)) << name;
    for (const char* name : {"Location", "Set-Cookie", "Content-Type"})
        EXPECT_FALSE(IsConnectionHeader(name)) << name;
}

TEST(HostText, HeaderNameCharactersAreTheTokenCharacters)
{
    // Every byte on its own: a token character of HTTP (visible ASCII but the separators).
    for (int c = 0; c < 256; ++c)
    {
        // The view is given its length of 1, so byte 0 is tested as a name holding one zero byte
        // and not as an empty name.
        const char ch = static_cast<char>(c);
        // The range is tested first because strchr asked for 0 would find the string's own end.
        // DEL and the bytes from 128 up are no token characters.
        const bool token = c > 32 && c < 127 && std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
        EXPECT_EQ(IsHeaderName(std::string_view(&ch, 1)), token) << c;
    }
}

TEST(HostText, LineBreaksAnywhereAreFound)
{
    EXPECT_FALSE(HasLineBreak(""));
    EXPECT_FALSE(HasLineBreak("bench"));
    EXPECT_TRUE(HasLineBreak("a\rb"));
    EXPECT_TRUE(HasLineBreak("ab\n"));
    EXPECT_TRUE(HasLineBreak("\r\n"));
    // The explicit length carries the text past its zero byte, which is neither a line break nor
    // the end.
    EXPECT_FALSE(HasLineBreak(std::string_view("a\0b", 3)));
}

// Every length a user name has, with a line break at each place or none, among the bytes that lie
// next to them and the bytes with a high bit: the same answer as a search byte by byte. Each text
// is a block of its own length, so that a read past its end is a fault under AddressSanitizer.
TEST(HostText, LineBreakFoundAtEveryPlaceOfEveryLength)
{
    // Tab, 0x0b, 0x0c and 0x0e lie beside line feed (0x0a) and carriage return (0x0d). 0x8a and
    // 0x8d are those two with the high bit set, and "J" (0x4a) and "M" (0x4d) are the two with bit
    // 0x40 set. A search that tests several bytes at once could confuse them.
    const char kNeighbours[] = {'\0', '\t', '\x0b', '\x0c', '\x0e', '\x8a', '\x8d', 'J', 'M'};
    for (size_t length = 0; length <= 40; ++length)
    {
        for (size_t fill = 0; fill < sizeof kNeighbours; ++fill)
        {
            // The last round, with at equal to length, places no break, so the answer "none" is
            // checked for each length and filling as well.
            for (size_t at = 0; at <= length; ++at)
            {
                for (const char brk : {'\r', '\n'})
                {
                    auto text = std::make_unique<char[]>(length);
                    // Bytes 0, 3, 6 and so on take the chosen neighbour and the rest take the next
                    // one in the list, wrapping from "M" back to the zero byte, so two kinds stand
                    // side by side.
                    for (size_t i = 0; i < length; ++i)
                        text[i] = kNeighbours[i % 3 == 0 ? fill : (fill + 1) % sizeof kNeighbours];
                    if (at < length)
                        text[at] = brk;
                    const std::string_view view(text.get(), length);
                    EXPECT_EQ(HasLineBreak(view), view.find_first_of("\r\n") != view.npos)
                        << length << " " << fill << " " << at;
                }
            }
        }
    }
}

// The key is text ended by a zero byte, the name a view with a length. A key that is longer or
// shorter than the name must differ, and unlike the header name comparison this one keeps "_" and
// "-" apart.
TEST(HostText, TableKeysComparedWithoutMeasuringThem)
{
    EXPECT_TRUE(KeyEqualsNoCase("Cookie", "cookie"));
    EXPECT_TRUE(KeyEqualsNoCase("COOKIE", "Cookie"));
    EXPECT_FALSE(KeyEqualsNoCase("Cookie2", "Cookie"));
    EXPECT_FALSE(KeyEqualsNoCase("Cook", "Cookie"));
    EXPECT_FALSE(KeyEqualsNoCase("X_Cookie", "X-Cookie"));
    EXPECT_TRUE(KeyEqualsNoCase("", ""));
    EXPECT_FALSE(KeyEqualsNoCase("a", ""));
    // A name made of one zero byte has length 1. The key's closing zero must not be taken for a
    // match of that byte.
    EXPECT_FALSE(KeyEqualsNoCase("", std::string_view("\0", 1)));

    // The Cookie key's own test answers as the general one, for every spelling near it.
    for (const char* key : {"Cookie", "cookie", "COOKIE", "cOoKiE", "Cookie2", "Cooki", "Cook", "",
                            "C", "Cookiee", "Cookje", "Bookie", "Cookie ", "Coo\x0Fie",
                            "Cookie\x7F", "Cookie:", "Kookie", "Cookie-", "\xC3ookie"})
        EXPECT_EQ(KeyIsCookie(key), KeyEqualsNoCase(key, "Cookie")) << key;

    // The same cases as HeaderNamesMatch.
    struct Case
    {
        const char* key;
        const char* name;
        bool match;
    } cases[] = {
        {"X-User", "X-User", true}, {"X-User", "x-user", true},   {"X-User", "X_User", true},
        {"X-User", "x_USER", true}, {"X-User", "X-Users", false}, {"X-Users", "X-User", false},
        {"X-User", "XUser", false}, {"X-User", "X.User", false},  {"", "", true},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(KeyMatchesHeaderName(c.key, c.name), c.match) << c.key << " / " << c.name;
        // Ties the two functions to each other, so a change to the rules of one without the other
        // fails here.
        EXPECT_EQ(KeyMatchesHeaderName(c.key, c.name), HeaderNamesMatch(c.key, c.name));
    }
}

TEST(HostText, PathReadAsSentOnlyWhenNoStepOfApachesReadingChangesIt)
{
    // The two columns differ just where "//" is the sole obstacle. A dot segment or a "%" refuses
    // the path under both settings, so "/a//./b" is false twice, while dots inside a longer
    // segment, as in "/a/..b/.c", do no harm.
    struct Case
    {
        const char* path;
        bool merged;   // with MergeSlashes On
        bool unmerged; // with MergeSlashes Off
    } cases[] = {
        {"/", true, true},
        {"/exchweb/bin/auth/owalogon.asp", true, true},
        {"/exchange/small.html", true, true},
        {"/a/", true, true},
        {"/.well-known/x", true, true},
        {"/a/...", true, true},
        {"/a/..b/.c", true, true},
        {"/a.", true, true},
        {"/a/b;x=1", true, true},
        {"/a\\..\\b", true, true}, // a backslash is no separator here
        {"//a", false, true},
        {"/a//b", false, true},
        {"/a/", true, true},
        {"/a//", false, true},
        {"/.", false, false},
        {"/..", false, false},
        {"/a/.", false, false},
        {"/a/..", false, false},
        {"/a/./b", false, false},
        {"/a/../b", false, false},
        {"/a//./b", false, false},
        {"/a/%41", false, false},
        {"/a%2fb", false, false},
        {"/%", false, false},
        {"", false, false},
        {"*", false, false},
        {"a/b", false, false},
    };
    for (const Case& c : cases)
    {
        // No path in the table is this long, so a call that accepts a path without setting the
        // length is caught below.
        size_t length = 12345;
        EXPECT_EQ(PathReadAsSent(c.path, true, length), c.merged) << c.path;
        if (c.merged)
        {
            EXPECT_EQ(length, std::strlen(c.path)) << c.path;
        }
        EXPECT_EQ(PathReadAsSent(c.path, false, length), c.unmerged) << c.path;
    }
}

// Apache leaves a path as it is when it begins with "/", holds no "%", no "." or ".." segment
// and (slashes merged) no "//": read slash by slash, for paths of every length, so that every
// such step falls in each place of the blocks the test reads.
bool ReadAsSentBySlashes(const std::string& path, bool mergeSlashes)
{
    if (path.empty() || path[0] != '/' || path.find('%') != std::string::npos)
        return false;
    // Starts at the leading slash, which the check above guarantees. When a slash is the last
    // character, substr gets the path's size as its position, which is allowed and yields an empty
    // rest.
    for (size_t slash = 0; slash != std::string::npos; slash = path.find('/', slash + 1))
    {
        const std::string rest = path.substr(slash + 1);
        if (mergeSlashes && rest.starts_with("/"))
            return false;
        for (const char* dots : {".", ".."})
        {
            const std::string segment(dots);
            // A dot segment ends either with the path or at the next slash, hence the two tests.
            // For "/a/..b" the rest is "..b", which passes both.
            if (rest == segment || rest.starts_with(segment + "/"))
                return false;
        }
    }
    return true;
}

TEST(HostText, PathReadAsSentAgreesWithTheReadingSlashBySlash)
{
    // The slash is listed twice, so a third of the draws are slashes and runs such as "//" and
    // "/./" come up often. The zero byte that ends the array is left out of the draw below.
    const char alphabet[] = "ab/./%";
    std::mt19937 random(20261215);
    for (int round = 0; round < 50000; ++round)
    {
        // From 1 to 48 characters, counting the leading slash; length 1 is the path "/" alone.
        const size_t length = 1 + random() % 48;
        std::string path = "/";
        while (path.size() < length)
            path += alphabet[random() % (sizeof(alphabet) - 1)];
        for (bool merge : {true, false})
        {
            size_t read = 0;
            ASSERT_EQ(PathReadAsSent(path.c_str(), merge, read), ReadAsSentBySlashes(path, merge))
                << path << (merge ? " merged" : " unmerged");
        }
    }
}

// The length of the token a text begins with, up to a limit, wherever in a step of four bytes the
// first other byte falls.
TEST(HostText, TokenLengthStopsAtTheFirstOtherByteOrTheLimit)
{
    const std::string texts[] = {"",
                                 "X-User:",
                                 "Cookie:",
                                 "abcd",
                                 "abcdefgh",
                                 "abc def",
                                 "URL",
                                 "a:b",
                                 "X-User\r",
                                 "abcdefghijkl\t",
                                 "!#$%&'*+-.^_`|~09AZaz"};
    for (const std::string& text : texts)
    {
        // The limits lie on and around multiples of four, and npos stands for no limit, where the
        // text's zero byte has to stop the count.
        for (size_t limit :
             {size_t{0}, size_t{1}, size_t{3}, size_t{4}, size_t{5}, size_t{8}, std::string::npos})
        {
            // Counted one byte at a time with IsHeaderName as the judge. "X-User:" gives 6 without
            // a limit, 5 with limit 5 and 0 with limit 0.
            size_t expected = 0;
            while (expected < limit && expected < text.size() &&
                   IsHeaderName(text.substr(expected, 1)))
                ++expected;
            EXPECT_EQ(TokenLength(text.c_str(), limit), expected) << text << " / " << limit;
        }
    }
}

TEST(HostText, HeaderLinesHandedOutOnlyWhenAllAreGood)
{
    std::vector<std::string> seen;
    auto collect = [&](const HeaderLine& h)
    { seen.push_back(std::string(h.name) + "=" + std::string(h.value)); };
    // The empty line in the middle is passed over and does not end the headers: X-B and X-C after
    // it are still handed out.
    ASSERT_TRUE(ForEachHeaderLine("Set-Cookie: a=1; path=/;\r\n\r\nX-B:2\nX-C: 3 ", collect));
    EXPECT_EQ(seen, (std::vector<std::string>{"Set-Cookie=a=1; path=/;", "X-B=2", "X-C=3"}));

    seen.clear();
    EXPECT_TRUE(ForEachHeaderLine("", collect));
    EXPECT_TRUE(seen.empty());

    // More lines than it holds at once: all of them, in order.
    std::string many;
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i)
    {
        many += "X-" + std::to_string(i) + ": v" + std::to_string(i) + "\r\n";
        expected.push_back("X-" + std::to_string(i) + "=v" + std::to_string(i));
    }
    // The list was cleared before the empty text, which added nothing, so it must now hold exactly
    // these twenty lines.
    ASSERT_TRUE(ForEachHeaderLine(many, collect));
    EXPECT_EQ(seen, expected);

    // A bad line anywhere, also after more lines than it holds at once: none is handed out.
    for (std::string bad :
         {std::string("X-A: 1\r\nno colon\r\n"), many + "Bad Name: 1\r\n",
          std::string("X-A: 1\r\n folded\r\n"), std::string("X-A: 1\rX-B: 2\r\n")})
    {
        // The callback has effects that cannot be taken back, so an empty list after a refusal is
        // the point: twenty good lines ahead of "Bad Name" must not have reached it.
        seen.clear();
        EXPECT_FALSE(ForEachHeaderLine(bad, collect)) << bad;
        EXPECT_TRUE(seen.empty()) << bad;
    }
}
