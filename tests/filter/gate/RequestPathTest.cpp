// The path normalizer on its own: the path the rules test, and which URLs it refuses to vouch for.
#include "filter/RequestPath.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include <string>
#include <vector>

namespace
{

struct PathCase
{
    std::string url;
    std::string path;
    uint32_t flags;
};

std::string Normalize(const std::string& url, uint32_t* flags = nullptr)
{
    std::vector<char> out(url.size() + 1, '#');
    RequestPathResult result = NormalizeRequestPath(url, out.data(), out.size());
    if (flags != nullptr)
        *flags = result.flags;
    return std::string(out.data(), result.length);
}

TEST(RequestPath, Table)
{
    const std::vector<PathCase> cases = {
        // Plain paths, query and fragment.
        {"/", "/", kPathSafe},
        {"/exchange/", "/exchange/", kPathSafe},
        {"/Exchange/Inbox", "/exchange/inbox", kPathSafe},
        {"/exchange?x=/../..", "/exchange", kPathSafe},
        {"/exchange#frag/../..", "/exchange", kPathSafe},
        {"/a#b?c", "/a", kPathSafe},
        {"/a?", "/a", kPathSafe},
        {"/a+b", "/a+b", kPathSafe},
        {"/\xC3\x89T\xC3\xA9", "/\xC3\x89t\xC3\xA9", kPathSafe},
        // Escapes, decoded once and lower-cased after decoding.
        {"/%41%62c", "/abc", kPathSafe},
        {"/a%20b", "/a b", kPathSafe},
        {"/a%3fb", "/a?b", kPathSafe},
        {"/a%23b", "/a#b", kPathSafe},
        // Slash runs and dot segments (RFC 3986 5.2.4).
        {"//a///b//", "/a/b/", kPathSafe},
        {"/a/./b", "/a/b", kPathSafe},
        {"/a/b/.", "/a/b/", kPathSafe},
        {"/a/b/..", "/a/", kPathSafe},
        {"/a/b/../c", "/a/c", kPathSafe},
        {"/a/b/c/./../../g", "/a/g", kPathSafe},
        {"/a/%2e%2E/b", "/b", kPathSafe},
        {"/a/.%2e/b", "/b", kPathSafe},
        {"/.", "/", kPathSafe},
        {"/a/..", "/", kPathSafe},
        {"/a/.../b", "/a//b", kPathWindowsName},
        {"/a/..b/c", "/a/..b/c", kPathSafe},
        {"/a/b../c", "/a/b/c", kPathWindowsName},
        {"/.a/b", "/.a/b", kPathSafe},
        // Unsafe: the best-effort path and the reasons.
        {"", "", kPathNotAbsolute},
        {"a/b", "a/b", kPathNotAbsolute},
        {"a/../..", "", kPathNotAbsolute | kPathAboveRoot},
        {"http://h/x", "http/h/x", kPathNotAbsolute | kPathWindowsName},
        {"/..", "/", kPathAboveRoot},
        {"/a/../../b", "/b", kPathAboveRoot},
        {"/a%00b", std::string("/a\0b", 4), kPathEncodedNul},
        {"/a%2fb", "/a/b", kPathEncodedSlash},
        {"/a%2F..%2F..%2Fb", "/b", kPathEncodedSlash | kPathAboveRoot},
        {"/a\\b", "/a/b", kPathBackslash},
        {"/a%5cb", "/a/b", kPathBackslash},
        {"/a%5C..%5C..%5Cb", "/b", kPathBackslash | kPathAboveRoot},
        {"/a%2541", "/a%41", kPathDoubleEncoded},
        {"/a%zz", "/a%zz", kPathBadEscape},
        {"/a%4", "/a%4", kPathBadEscape},
        {"/a%", "/a%", kPathBadEscape},
        {"/a%u002e", "/a%u002e", kPathBadEscape},
        {"/a.", "/a", kPathWindowsName},
        {"/a. /b", "/a/b", kPathWindowsName},
        {"/a%20", "/a", kPathWindowsName},
        {"/a::$DATA", "/a", kPathWindowsName},
        {"/a:b/c", "/a/c", kPathWindowsName},
        {"/a%c0%afb",
         "/a\xC0\xAF"
         "b",
         kPathOverlongUtf8},
        {"/a%C1%9C", "/a\xC1\x9C", kPathOverlongUtf8},
        {"/a%e0%80%af", "/a\xE0\x80\xAF", kPathOverlongUtf8},
        {"/a%f0%80%80%af", "/a\xF0\x80\x80\xAF", kPathOverlongUtf8},
        {"/a%e0%a0%80", "/a\xE0\xA0\x80", kPathSafe},
        // A segment that is nothing but a Windows tail stays a segment: ".." removes it, not the
        // one before, as a server that takes it for a name does.
        {"/a/b/%20/../c", "/a/b/c", kPathWindowsName},
        {"/a/b/.../../c", "/a/b/c", kPathWindowsName},
        {"/a/b/%2e%2e%2e/../c", "/a/b/c", kPathWindowsName},
        {"/a/b/:x/../c", "/a/b/c", kPathWindowsName},
        {"/a/b/x.asp/%20/../../c", "/a/b/c", kPathWindowsName},
        {"/a/%20", "/a/", kPathWindowsName},
        {"/a/%20/", "/a//", kPathWindowsName},
        // An empty segment directly before "..": merged here, removed by a server that keeps it.
        {"/a/b//../c", "/a/c", kPathEmptyBeforeDotDot},
        {"/a/b///../../c", "/c", kPathEmptyBeforeDotDot},
        {"/a/b//./../c", "/a/c", kPathEmptyBeforeDotDot},
        {"/a/b/.//../c", "/a/c", kPathEmptyBeforeDotDot},
        {"//../c", "/c", kPathEmptyBeforeDotDot | kPathAboveRoot},
        {"/a//b/../c", "/a/c", kPathSafe},
        // ... or once the segments after it are removed.
        {"/a//b/../../c", "/c", kPathEmptyBeforeDotDot},
        {"/a//b/c/../../../d", "/d", kPathEmptyBeforeDotDot},
        {"/a//b//c/../../d", "/a/d", kPathEmptyBeforeDotDot},
        {"/a//b/c/../../d", "/a/d", kPathSafe},
        {"/a/b/../../c", "/c", kPathSafe},
        // Dot segments with parameters, read as servlet containers read them.
        {"/a/b/..;/c", "/a/c", kPathDotParameter},
        {"/a/b/..;x=1/..;/c", "/c", kPathDotParameter},
        {"/a/b/.;x/c", "/a/b/c", kPathDotParameter},
        {"/a/b/%2e%2e%3b/c", "/a/c", kPathDotParameter},
        {"/a/..b;x/c", "/a/..b;x/c", kPathSafe},
        {"/a/b;x/../c", "/a/c", kPathSafe},
    };
    for (const PathCase& c : cases)
    {
        SCOPED_TRACE(c.url);
        uint32_t flags = 0;
        EXPECT_EQ(Normalize(c.url, &flags), c.path);
        EXPECT_EQ(flags, c.flags);
    }
}

// A path the server has decoded already: nothing is cut or decoded again, and a "%" left in it
// makes it unsafe.
TEST(RequestPath, DecodedPathTable)
{
    const std::vector<PathCase> cases = {
        {"/Exchange/Inbox", "/exchange/inbox", kPathSafe},
        {"/a/b?c#d", "/a/b?c#d", kPathSafe},
        {"/a//b/", "/a/b/", kPathSafe},
        {"/a/./b/../c", "/a/c", kPathSafe},
        {"/a%2fb", "/a%2fb", kPathDoubleEncoded},
        {"/a%41", "/a%41", kPathDoubleEncoded},
        {"/a\\b", "/a/b", kPathBackslash},
        {"/a/b:x/c", "/a/b/c", kPathWindowsName},
        {"/a/b//../c", "/a/c", kPathEmptyBeforeDotDot},
        {"/a/b/..;/c", "/a/b/..;/c", kPathDotParameter},
        {"a/b", "a/b", kPathNotAbsolute},
        {"*", "*", kPathNotAbsolute},
    };
    for (const PathCase& c : cases)
    {
        SCOPED_TRACE(c.url);
        std::vector<char> out(c.url.size() + 1, '#');
        RequestPathResult result =
            NormalizeRequestPath(c.url, out.data(), out.size(), RequestPathInput::kDecodedPath);
        EXPECT_EQ(std::string(out.data(), result.length), c.path);
        EXPECT_EQ(result.flags, c.flags);
    }
}

// The variant readings of servers that read separators otherwise: a backslash kept as a name
// character, empty segments kept so that ".." removes them; the flags are those of the default
// reading.
TEST(RequestPath, VariantReadingTable)
{
    struct VariantCase
    {
        std::string url;
        RequestPathVariant variant;
        std::string path;
        uint32_t flags;
    };
    const RequestPathVariant name{true, false};
    const RequestPathVariant kept{false, true};
    const RequestPathVariant both{true, true};
    const std::vector<VariantCase> cases = {
        {"/a/b/..\\c", name, "/a/b/..\\c", kPathBackslash},
        {"/a/b/..%5Cc", name, "/a/b/..\\c", kPathBackslash},
        {"/a/b/..\\c", kept, "/a/c", kPathBackslash},
        {"/a\\..\\b/../c", both, "/c", kPathBackslash},
        {"/a\\b/../c", name, "/c", kPathBackslash},
        {"/a/b//../c", kept, "/a/b/c", kPathEmptyBeforeDotDot},
        {"/a/b///../../c", kept, "/a/b/c", kPathEmptyBeforeDotDot},
        {"/a/b//./../c", kept, "/a/b/c", kPathEmptyBeforeDotDot},
        {"/a//b", kept, "/a//b", kPathSafe},
        {"//../c", kept, "/c", kPathEmptyBeforeDotDot},
        {"/a/b//", kept, "/a/b//", kPathSafe},
        {"/a/b//../c", both, "/a/b/c", kPathEmptyBeforeDotDot},
        {"/a/b//..\\c", both, "/a/b//..\\c", kPathBackslash},
        {"/Plain/Path", both, "/plain/path", kPathSafe},
    };
    for (const VariantCase& c : cases)
    {
        SCOPED_TRACE(c.url);
        std::vector<char> out(c.url.size() + 1, '#');
        RequestPathResult result =
            NormalizeRequestPath(c.url, out.data(), out.size(), RequestPathInput::kUrl, c.variant);
        EXPECT_EQ(std::string(out.data(), result.length), c.path);
        EXPECT_EQ(result.flags, c.flags);
    }
}

// Long paths are read in blocks: every byte of a name, a query's start and a name's Windows
// tail must be read alike wherever in the path they fall.
TEST(RequestPath, EveryPositionOfALongPathReadsAlike)
{
    auto lowered = [](std::string text)
    {
        for (char& ch : text)
            ch = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
        return text;
    };
    const std::string whole = "/Exchange/Alice/Inbox/Quarterly-Figures/Draft_2.EML/Attachments";
    // Whole blocks, and lengths whose last bytes are read in a block of their own or together
    // with bytes of the block before.
    for (size_t size : {whole.size(), size_t{47}, size_t{33}, size_t{30}, size_t{17}, size_t{12}})
    {
        const std::string base = whole.substr(0, size);
        for (size_t at = 1; at < base.size(); ++at)
        {
            SCOPED_TRACE(testing::Message() << size << " / " << at);
            // Any byte that is only ever part of a name, control bytes included.
            for (int byte = 0; byte < 0x80; ++byte)
            {
                if (std::strchr("%\\;:/. ?#", byte) != nullptr && byte != 0)
                    continue;
                std::string url = base;
                url[at] = static_cast<char>(byte);
                uint32_t flags = 0;
                ASSERT_EQ(Normalize(url, &flags), lowered(url)) << "byte " << byte;
                ASSERT_EQ(flags, static_cast<uint32_t>(kPathSafe)) << "byte " << byte;
            }
            // The query begins here.
            {
                std::string before = base.substr(0, at);
                const bool tail = before.back() == '.';
                uint32_t flags = 0;
                EXPECT_EQ(Normalize(before + "?Cmd=open&x=%2e%2e/..", &flags),
                          lowered(tail ? before.substr(0, at - 1) : before));
                EXPECT_EQ(flags, tail ? static_cast<uint32_t>(kPathWindowsName)
                                      : static_cast<uint32_t>(kPathSafe));
            }
            // A name ends in "." here: served without it.
            if (base[at] != '/' && base[at - 1] != '/' && base[at - 1] != '.')
            {
                std::string url = base.substr(0, at) + "./" + base.substr(at);
                uint32_t flags = 0;
                EXPECT_EQ(Normalize(url, &flags),
                          lowered(base.substr(0, at) + "/" + base.substr(at)));
                EXPECT_EQ(flags, static_cast<uint32_t>(kPathWindowsName));
            }
        }
    }
}

// Where a path's blocks begin and end does not change its reading: the path read alone and with a
// query or fragment after it (the URL's path ends at either) read alike, for paths of every
// length made of the bytes that matter to the reading.
TEST(RequestPath, ReadingDoesNotDependOnWhereBlocksEnd)
{
    const char alphabet[] = "aZ/./%2e\\;: ";
    std::mt19937 random(20261215);
    for (int round = 0; round < 20000; ++round)
    {
        const size_t length = 1 + random() % 48;
        std::string url = "/";
        while (url.size() < length)
            url += alphabet[random() % (sizeof(alphabet) - 1)];
        uint32_t flags = 0;
        const std::string path = Normalize(url, &flags);
        for (const char* tail : {"?", "?q=%2e./", "#f", "?0123456789abcdef0123456789"})
        {
            uint32_t tailFlags = 0;
            ASSERT_EQ(Normalize(url + tail, &tailFlags), path) << url << tail;
            ASSERT_EQ(tailFlags, flags) << url << tail;
        }
    }
}

// The one-pass reading of plain paths is a shortcut: for every URL it must give exactly what the
// full normalization gives. The URL is read from, and each reading written into, a buffer of
// exactly the URL's size, so that a read or write past either is caught by the address sanitizer.
void ExpectSameAsFull(const std::string& text, RequestPathInput input)
{
    const std::vector<char> bytes(text.begin(), text.end());
    const std::string_view url(bytes.data(), bytes.size());
    std::vector<char> fast(url.size());
    std::vector<char> full(url.size());
    const RequestPathResult a = NormalizeRequestPath(url, fast.data(), fast.size(), input);
    const RequestPathResult b = NormalizeRequestPathFully(url, full.data(), full.size(), input);
    ASSERT_EQ(a.flags, b.flags) << testing::PrintToString(text);
    ASSERT_EQ(std::string(fast.data(), a.length), std::string(full.data(), b.length))
        << testing::PrintToString(text);
}

// Plain paths of every length up to 70 (blocks of sixteen end anywhere in them), with each byte
// value put at each position, also as the last byte and before a query.
TEST(RequestPath, PlainShortcutReadsAsTheFullNormalizationWithAnyByteAnywhere)
{
    const std::string whole =
        "/Exchange/alice/INBOX/Quarterly-Figures/Draft_2.EML/Attachments/x.y/Zz";
    for (size_t size = 0; size <= 70; ++size)
    {
        const std::string base = whole.substr(0, size);
        for (const RequestPathInput input :
             {RequestPathInput::kUrl, RequestPathInput::kDecodedPath})
        {
            ExpectSameAsFull(base, input);
            for (size_t at = 0; at < size; ++at)
            {
                for (int byte = 0; byte < 0x100; ++byte)
                {
                    std::string url = base;
                    url[at] = static_cast<char>(byte);
                    ExpectSameAsFull(url, input);
                    if (testing::Test::HasFatalFailure())
                        return;
                }
            }
            for (const char* tail : {"?", "#", "?a=b/../..", ".", "./", "/", " ", "%2e"})
                ExpectSameAsFull(base + tail, input);
        }
    }
}

// Random mixes of the bytes that matter to the reading, so that two of them meet in every way:
// "//", "./", "/.", "..", a query after a name's tail, an escape split by a block's end.
TEST(RequestPath, PlainShortcutReadsAsTheFullNormalizationForMixedBytes)
{
    const char alphabet[] = "aZ0/./..//%2e%\\;: ?#!$&'>\x80\xC0";
    std::mt19937 random(20270105);
    for (int round = 0; round < 100000; ++round)
    {
        const size_t size = random() % 71;
        std::string url = random() % 8 == 0 ? "" : "/";
        while (url.size() < size)
            url += random() % 2 == 0 ? 'b' : alphabet[random() % (sizeof(alphabet) - 1)];
        ExpectSameAsFull(url, RequestPathInput::kUrl);
        ExpectSameAsFull(url, RequestPathInput::kDecodedPath);
        if (testing::Test::HasFatalFailure())
            return;
    }
}

TEST(RequestPath, TooLongForTheBufferWritesNothing)
{
    char out[8];
    std::memset(out, '#', sizeof(out));
    RequestPathResult result = NormalizeRequestPath("/abcdefgh", out, 8);
    EXPECT_EQ(result.length, 0u);
    EXPECT_EQ(result.flags, static_cast<uint32_t>(kPathTooLong));
    EXPECT_EQ(out[0], '#');

    result = NormalizeRequestPath("/abcdefg", out, 8);
    EXPECT_TRUE(result.IsSafe());
    EXPECT_EQ(std::string(out, result.length), "/abcdefg");
}

TEST(RequestPath, StackObjectHoldsTheLongestReadableUrl)
{
    const std::string url = "/" + std::string(4094, 'A');
    CRequestPath path(url);
    EXPECT_TRUE(path.IsSafe());
    EXPECT_EQ(path.View(), "/" + std::string(4094, 'a'));

    CRequestPath longer("/" + std::string(4096, 'a'));
    EXPECT_EQ(longer.Flags(), static_cast<uint32_t>(kPathTooLong));
    EXPECT_EQ(longer.View(), "");
}

// A safe result without characters that a second pass reads differently normalizes to itself.
TEST(RequestPath, SafeResultsAreStable)
{
    for (const std::string url :
         {"/a/./b/../c//d/", "/Exchange/%41/x/..", "//x", "/a/b/c/../../../d"})
    {
        SCOPED_TRACE(url);
        uint32_t flags = 0;
        const std::string once = Normalize(url, &flags);
        ASSERT_EQ(flags, static_cast<uint32_t>(kPathSafe));
        uint32_t again = 0;
        EXPECT_EQ(Normalize(once, &again), once);
        EXPECT_EQ(again, static_cast<uint32_t>(kPathSafe));
    }
}

} // namespace
