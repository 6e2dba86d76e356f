// URL encoding and decoding, MD5 digests and random secrets, with every failure of the
// cryptographic service.
#include "filter/TextUtils.h"
#include "platform/crypto/CryptFaults.h"
#include "tests/support/testhost/TestHost.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{

// The explicit length keeps a NUL inside the text: Bytes("a\0b", 3) has three bytes, and the
// encoding table expects "a%00b" for it.
CString Bytes(const char* text, int length) { return CString(text, length); }

// One row of the encoding, decoding and digest tables: the text given and the exact text that must
// come back.
struct TextCase
{
    CString input;
    CString expected;
};

TEST(UrlEncode, Table)
{
    const TextCase cases[] = {
        {"a b/c~d", "a%20b%2Fc%7Ed"},
        {"$-_.+!*'(),", "$-_.+!*'(),"},
        {"", ""},
        {"/exchange/", "%2Fexchange%2F"},
        {"a+b", "a+b"},
        {"100%", "100%25"},
        {"\xE9", "%E9"},
        {"caf\xC3\xA9", "caf%C3%A9"},
        {"\x01\x1F\x7F\xFF", "%01%1F%7F%FF"},
        {Bytes("a\0b", 3), "a%00b"},
        {"?x=1&y=\"2\";#:<>[]{}|\\^`@=",
         "%3Fx%3D1%26y%3D%222%22%3B%23%3A%3C%3E%5B%5D%7B%7D%7C%5C%5E%60%40%3D"},
        {"AZaz09", "AZaz09"},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(UrlEncode(c.input), c.expected) << c.input.GetString();
}

TEST(UrlEncode, EveryByteIsKeptOrEscapedWithUpperCaseHex)
{
    // Only the punctuation that stays as it is; letters and digits are added by the ranges below.
    // A std::string built from a literal leaves out the terminator, so find does not match byte 0
    // and "%00" is expected for it.
    const std::string unreserved = "$-_.+!*'(),";
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // not end.
    for (int byte = 0; byte < 256; ++byte)
    {
        char ch = static_cast<char>(byte);
        bool keep = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
                    (byte >= 'A' && byte <= 'Z') || unreserved.find(ch) != std::string::npos;
        // Room for "%", two hex digits and the terminator.
        char escaped[4];
        // Formats the int and not ch: where char is signed, 0xE9 would be widened to a negative
        // number and print more than two digits. Byte 10 gives "%0A".
        std::snprintf(escaped, sizeof(escaped), "%%%02X", byte);
        EXPECT_EQ(UrlEncode(CString(ch, 1)), keep ? CString(ch, 1) : CString(escaped)) << byte;
    }
}

TEST(UrlDecode, Table)
{
    // An escape counts only when two hex digits follow, in either case; otherwise the "%" stays
    // and reading goes on at the next byte. So "%%41" keeps its first "%" and decodes "%41" to
    // "A". A NUL, whether escaped or raw, ends the result.
    const TextCase cases[] = {
        {"a+b%41%4a%4A", "a bAJJ"},
        {"100%", "100%"},
        {"%4", "%4"},
        {"%zz", "%zz"},
        {"%4z", "%4z"},
        {"%z4", "%z4"},
        {"%%41", "%A"},
        {"%2B", "+"},
        {"ab%00cd", "ab"},
        {"%00", ""},
        {Bytes("ab\0cd", 5), "ab"},
        {"", ""},
        {"%", "%"},
        {"%41", "A"},
        {"x%41", "xA"},
        {"a%4", "a%4"},
        {"%e9%E9", "\xE9\xE9"},
        {"caf%C3%A9", "caf\xC3\xA9"},
        {"+%2B+", " + "},
        {"%2Fexchange%2F", "/exchange/"},
        {"%%%", "%%%"},
        {"%G0%0G%41", "%G0%0GA"},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(UrlDecode(c.input), c.expected) << c.input.GetString();
}

TEST(UrlDecode, UndoesUrlEncodeForEveryByteButPlusAndNul)
{
    std::string all;
    // Starts at 1 because a decoded NUL ends the text, so a leading byte 0 would leave nothing to
    // compare.
    for (int byte = 1; byte < 256; ++byte)
        if (byte != '+')
            all += static_cast<char>(byte);
    EXPECT_EQ(UrlDecode(UrlEncode(CString(all))), CString(all));
    // "+" survives encoding and then decodes to a space: the two are not inverses there.
    EXPECT_EQ(UrlDecode(UrlEncode("a+b")), "a b");
}

// The decoding rules applied a byte at a time, as a reference.
std::string ReferenceUrlDecode(const std::string& in)
{
    // Gives the value of a hex digit, or -1 for any other character; 0 cannot mark a failure
    // because it is the value of "0".
    const auto hex = [](char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < in.size(); ++i)
    {
        char ch = in[i];
        // The raw byte is tested, so a "+" that comes out of "%2B" is not turned into a space.
        if (ch == '+')
            ch = ' ';
        else if (ch == '%' && i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0)
        {
            // "%4a" gives 4 * 16 + 10 = 74, which is "J". Two characters are skipped here and the
            // loop's own step passes the third.
            ch = static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2]));
            i += 2;
        }
        // Tested after decoding, so "%00" stops the text just as a raw NUL does, and the NUL
        // itself is not added.
        if (ch == '\0')
            break;
        out += ch;
    }
    return out;
}

// Random texts rich in "+", "%", hex digits and NULs, of every length up to 80: decoded as the
// byte-at-a-time reference decodes them, whichever bytes fall into the same eight-byte step.
TEST(UrlDecode, AgreesWithTheByteAtATimeReading)
{
    // The fixed seed gives the same texts on every run, so a failure can be repeated.
    std::mt19937 random(3986);
    // "%" is listed three times and "+" twice to make them frequent; "g" and "Z" are no hex digits
    // and so spoil some escapes.
    const char alphabet[] = "%%%++0aF9gZ/\\ \xE9\x7F";
    for (int round = 0; round < 40000; ++round)
    {
        std::string in(random() % 81, 'x');
        // About a quarter of the characters become a plain "x"; the rest come from the 16 listed
        // ones, the array's terminator being left out by the "- 1".
        for (char& ch : in)
            ch = random() % 4 == 0 ? 'x' : alphabet[random() % (sizeof(alphabet) - 1)];
        // Every fifth round puts in a raw NUL. The test for empty also keeps the remainder from
        // dividing by zero.
        if (round % 5 == 0 && !in.empty())
            in[random() % in.size()] = '\0';
        // Decoding does not lengthen a text, so the input's size is enough; the extra byte gives
        // even an empty input a buffer. The "?" filling would show up if the returned length
        // counted bytes that were not written.
        std::string out(in.size() + 1, '?');
        out.resize(UrlDecode(std::string_view(in), out.data()));
        // Stops at the first difference; PrintToString makes NULs and other unprintable bytes of
        // the input readable.
        ASSERT_EQ(out, ReferenceUrlDecode(in)) << testing::PrintToString(in);
    }
}

TEST(UrlCoding, LeavesTheArgumentUnchanged)
{
    // Holds something for each function to change: the space and "%" for encoding, "%41" and "+"
    // for decoding.
    const CString text("a b%41+");
    CString encoded = UrlEncode(text);
    CString decoded = UrlDecode(text);
    EXPECT_EQ(text, "a b%41+");
    // The "%" is itself escaped to "%25", so "%41" becomes "%2541" and is not taken for an escape
    // already made.
    EXPECT_EQ(encoded, "a%20b%2541+");
    EXPECT_EQ(decoded, "a bA ");
}

TEST(Md5Hex, Rfc1321TestSuite)
{
    const TextCase cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // The whole text is hashed, a NUL inside it included.
        {Bytes("a\0b", 3), "70350f6027bce3713f6b76473084309b"},
    };
    CScopedDebugCapture capture;
    for (const TextCase& c : cases)
        EXPECT_EQ(Md5Hex(c.input), c.expected) << c.input.GetString();
    EXPECT_EQ(capture.LineCount(), 0u);
    EXPECT_EQ(CryptOpenContexts(), 0);
    EXPECT_EQ(CryptOpenHashes(), 0);
}

// The digits carry no terminator, so the length must be given; the parameter is a reference to the
// array, which makes sizeof the size of the array and not of a pointer.
std::string Hex32(const Md5HexDigits& hex) { return std::string(hex, sizeof(hex)); }

// The parts are digested as one text; the absorbed prefix gives what the whole text gives.
TEST(Md5Hex, PartsAndAbsorbedPrefixGiveTheDigestOfTheWholeText)
{
    // 63 characters, one short of MD5's 64-byte block, so a tail that follows it crosses a block
    // boundary. The doubled secret below fills one block and leaves 62 bytes pending.
    const std::string secret = "Xy7$k!Qz r~p;L=2%aB,c\"d'e(f)g*h+i-j.k/l:m<n>o?p@q[r]s^t_u`v{w}x";
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"", {}},
        {"", {""}},
        {"a", {"bc"}},
        {"ab", {"", "c"}},
        {secret, {"1800003600", "EXAMPLE\\alice"}},
        {secret, {"0123456789abcdef0123456789abcdef"}},
        {secret + secret, {std::string(200, 'z'), "tail"}},
        {std::string("a\0b", 3), {std::string("\0", 1)}},
    };
    CScopedDebugCapture capture;
    for (const auto& [prefix, tails] : cases)
    {
        std::string whole = prefix;
        for (const std::string& tail : tails)
            whole += tail;
        const CString expected = Md5Hex(CString(whole));
        // A failed digest is empty, so this keeps the comparisons below from resting on a failure.
        ASSERT_EQ(expected.GetLength(), 32);

        CMd5Prefix absorbed(prefix);
        ASSERT_TRUE(absorbed.IsValid());
        for (int round = 0; round < 2; ++round) // the absorbed state is not used up
        {
            Md5HexDigits hex;
            bool ok = false;
            // The parts are passed as a braced list, whose length is fixed when compiling, hence
            // one call for each possible number of tails.
            switch (tails.size())
            {
            case 0:
                ok = absorbed.Hex({}, hex);
                break;
            case 1:
                ok = absorbed.Hex({tails[0]}, hex);
                break;
            default:
                ok = absorbed.Hex({tails[0], tails[1]}, hex);
                break;
            }
            ASSERT_TRUE(ok);
            EXPECT_EQ(Hex32(hex), expected.GetString()) << whole;
        }
        Md5HexDigits parts;
        // The views point into the strings of the case, which outlive them. The prefix comes
        // first, so up to two tails make one to three parts.
        std::vector<std::string_view> views = {prefix};
        for (const std::string& tail : tails)
            views.push_back(tail);
        ASSERT_TRUE(views.size() <= 3);
        bool ok = views.size() == 1   ? Md5Hex({views[0]}, parts)
                  : views.size() == 2 ? Md5Hex({views[0], views[1]}, parts)
                                      : Md5Hex({views[0], views[1], views[2]}, parts);
        ASSERT_TRUE(ok);
        EXPECT_EQ(Hex32(parts), expected.GetString()) << whole;
        // The prefix object is still alive here and holds one hash; the hashes made for the
        // separate digests must be gone by now.
        EXPECT_EQ(CryptOpenHashes(), 1); // the absorbed state only
    }
    EXPECT_EQ(capture.LineCount(), 0u);
    EXPECT_EQ(CryptOpenContexts(), 0);
    EXPECT_EQ(CryptOpenHashes(), 0);
}

TEST(RandomPrintableString, SixtyFourCharactersFromSpaceToTilde)
{
    CScopedDebugCapture capture;
    CString first = RandomPrintableString();
    CString second = RandomPrintableString();
    for (const CString& secret : {first, second})
    {
        ASSERT_EQ(secret.GetLength(), 64);
        for (char ch : secret.str())
        {
            EXPECT_GE(static_cast<unsigned char>(ch), 32);
            EXPECT_LE(static_cast<unsigned char>(ch), 126);
        }
    }
    // Two strings of 64 characters drawn from 95 possible ones are equal by chance with a
    // negligible probability.
    EXPECT_NE(first, second);
    EXPECT_EQ(capture.LineCount(), 0u);
    EXPECT_EQ(CryptOpenContexts(), 0);
}

// Batch n (from 0) holds the bytes 64n, 64n + 1, ... (mod 256).
void CountingSource(unsigned char* buffer, unsigned length, void* user)
{
    // The counter belongs to the test and arrives through the user pointer. It goes up after each
    // fill, so at the end it is the number of batches asked for.
    int& batch = *static_cast<int*>(user);
    for (unsigned i = 0; i < length; ++i)
        buffer[i] = static_cast<unsigned char>(batch * 64 + static_cast<int>(i));
    ++batch;
}

// Both ends are included: Range(32, 95) has 64 characters.
std::string Range(int first, int last)
{
    std::string text;
    for (int ch = first; ch <= last; ++ch)
        text += static_cast<char>(ch);
    return text;
}

TEST(RandomPrintableString, DropsBytesOutsideTheRangeAndStopsAtSixtyFour)
{
    int batch = 0;
    CryptResetFaults();
    CryptSetRandomSource(&CountingSource, &batch);
    // Batch 0 gives 32..63 (32 characters); batch 1 gives 64..126, of which 64..95 are taken.
    EXPECT_EQ(RandomPrintableString(), CString(Range(32, 95)));
    // The second batch still held 96 to 126, printable but no longer needed; no third batch may be
    // asked for.
    EXPECT_EQ(batch, 2);
    // The source holds a pointer to the local counter, so it must be removed before the test
    // returns.
    CryptResetFaults();
}

// Makes the nth call of one kind fail, counted from 1; lines is the whole debug output expected,
// so an extra message fails the case too.
struct FailureCase
{
    const char* name;
    CryptCall call;
    int nth;
    std::vector<std::string> lines;
};

class TextUtilsFailure : public ::testing::Test
{
protected:
    // Runs even when an ASSERT has ended the test early, so a fault cannot reach the next test and
    // leaked handles are still noticed.
    void TearDown() override
    {
        CryptResetFaults();
        EXPECT_EQ(CryptOpenContexts(), 0) << "a context was not released";
        EXPECT_EQ(CryptOpenHashes(), 0) << "a hash was not destroyed";
    }
};

// Each case's call fails once while a prefix of "a" digests: that digest fails with the call's
// text, with no hash but the prefix's own left open, and the next one gives `expected`.
template <typename Digest, size_t N>
void ExpectEachFailureOnce(const FailureCase (&cases)[N], Digest digest,
                           const std::string& expected)
{
    for (const FailureCase& c : cases)
    {
        CScopedCryptFault fault(c.call, c.nth);
        CScopedDebugCapture capture;
        {
            CMd5Prefix absorbed("a");
            ASSERT_TRUE(absorbed.IsValid()) << c.name;
            Md5HexDigits hex;
            EXPECT_FALSE(digest(absorbed, hex)) << c.name;
            EXPECT_EQ(CryptOpenHashes(), 1) << c.name;
            ASSERT_TRUE(digest(absorbed, hex)) << c.name;
            EXPECT_EQ(Hex32(hex), expected) << c.name;
        }
        EXPECT_EQ(capture.Lines(), c.lines) << c.name;
        EXPECT_EQ(CryptOpenContexts(), 0) << c.name;
        EXPECT_EQ(CryptOpenHashes(), 0) << c.name;
    }
}

TEST_F(TextUtilsFailure, Md5HexReportsEachFailedCallAndReturnsEmpty)
{
    // The rows follow the order in which a digest makes its calls, so later rows fail with more
    // handles open: at "read" both the context and the hash must still be freed.
    const FailureCase cases[] = {
        {"acquire", CryptCall::AcquireContext, 1, {"CryptAcquireContext failed"}},
        {"create", CryptCall::CreateHash, 1, {"CryptCreateHash failed"}},
        {"hash", CryptCall::HashData, 1, {"CryptHashData failed"}},
        {"read", CryptCall::GetHashParam, 1, {"CryptGetHashParam failed"}},
    };
    for (const FailureCase& c : cases)
    {
        CScopedCryptFault fault(c.call, c.nth);
        CScopedDebugCapture capture;
        EXPECT_EQ(Md5Hex("abc"), "") << c.name;
        EXPECT_EQ(capture.Lines(), c.lines) << c.name;
        EXPECT_EQ(CryptOpenContexts(), 0) << c.name;
        EXPECT_EQ(CryptOpenHashes(), 0) << c.name;
    }
}

TEST_F(TextUtilsFailure, AbsorbedPrefixReportsEachFailedCall)
{
    // Failures while absorbing: the object is not valid and digests nothing.
    const FailureCase absorbing[] = {
        {"acquire", CryptCall::AcquireContext, 1, {"CryptAcquireContext failed"}},
        {"create", CryptCall::CreateHash, 1, {"CryptCreateHash failed"}},
        {"hash", CryptCall::HashData, 1, {"CryptHashData failed"}},
    };
    for (const FailureCase& c : absorbing)
    {
        CScopedCryptFault fault(c.call, c.nth);
        CScopedDebugCapture capture;
        {
            CMd5Prefix absorbed("secret");
            EXPECT_FALSE(absorbed.IsValid()) << c.name;
            Md5HexDigits hex;
            EXPECT_FALSE(absorbed.Hex({"tail"}, hex)) << c.name;
        }
        EXPECT_EQ(capture.Lines(), c.lines) << c.name;
        EXPECT_EQ(CryptOpenContexts(), 0) << c.name;
        EXPECT_EQ(CryptOpenHashes(), 0) << c.name;
    }
    // Failures while digesting: that digest fails, the next one works.
    const FailureCase digesting[] = {
        {"duplicate", CryptCall::DuplicateHash, 1, {"CryptDuplicateHash failed"}},
        {"hash", CryptCall::HashData, 2, {"CryptHashData failed"}},
        {"read", CryptCall::GetHashParam, 1, {"CryptGetHashParam failed"}},
    };
    ExpectEachFailureOnce(
        digesting,
        [](const CMd5Prefix& absorbed, Md5HexDigits& hex) { return absorbed.Hex({"bc"}, hex); },
        "900150983cd24fb0d6963f7d28e17f72");
}

// The nested digest of two parts, as a cookie's signature is made, with each call of its inner
// and of its outer digest failing: that signature fails with the call's text, the next one is
// made. (Absorbing "a" hashed once; the inner digest hashes its two parts, the outer one the
// inner digest's hex.)
TEST_F(TextUtilsFailure, NestedDigestOfTwoPartsReportsEachFailedCall)
{
    const std::string expected = Md5Hex(CString("a") + Md5Hex("abcd")).str();
    const FailureCase cases[] = {
        {"inner duplicate", CryptCall::DuplicateHash, 1, {"CryptDuplicateHash failed"}},
        {"outer duplicate", CryptCall::DuplicateHash, 2, {"CryptDuplicateHash failed"}},
        {"inner hash, first part", CryptCall::HashData, 2, {"CryptHashData failed"}},
        {"inner hash, second part", CryptCall::HashData, 3, {"CryptHashData failed"}},
        {"outer hash", CryptCall::HashData, 4, {"CryptHashData failed"}},
        {"inner read", CryptCall::GetHashParam, 1, {"CryptGetHashParam failed"}},
        {"outer read", CryptCall::GetHashParam, 2, {"CryptGetHashParam failed"}},
    };
    ExpectEachFailureOnce(
        cases,
        [](const CMd5Prefix& absorbed, Md5HexDigits& hex)
        { return absorbed.NestedHex("b", "cd", hex); },
        expected);
}

TEST_F(TextUtilsFailure, Md5HexIgnoresFailuresToFreeHandles)
{
    for (CryptCall call : {CryptCall::DestroyHash, CryptCall::ReleaseContext})
    {
        CScopedCryptFault fault(call, 1);
        CScopedDebugCapture capture;
        EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
        EXPECT_EQ(capture.LineCount(), 0u);
        // Shows that the failing call was really reached, and that it was not tried again.
        EXPECT_EQ(CryptCallCount(call), 1);
    }
}

TEST_F(TextUtilsFailure, RandomPrintableStringWithoutAContextIsEmpty)
{
    CScopedCryptFault fault(CryptCall::AcquireContext, 1);
    CScopedDebugCapture capture;
    EXPECT_EQ(RandomPrintableString(), "");
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{"CryptAcquireContext failed"});
    // Without a context no random bytes may be requested.
    EXPECT_EQ(CryptCallCount(CryptCall::GenRandom), 0);
}

TEST_F(TextUtilsFailure, RandomPrintableStringKeepsWhatItGatheredBeforeTheSourceFailed)
{
    struct Case
    {
        // Counted from 1 like the fault's nth, while the counting source numbers its batches from
        // 0: failing batch 2 leaves only the source's batch 0, the characters 32 to 63.
        int failingBatch;
        std::string expected;
    };
    // With the counting source, batch 0 yields 32..63 and batch 1 would complete the secret.
    const Case cases[] = {
        {1, ""},
        {2, Range(32, 63)},
    };
    for (const Case& c : cases)
    {
        int batch = 0;
        CScopedCryptFault fault(CryptCall::GenRandom, c.failingBatch);
        CryptSetRandomSource(&CountingSource, &batch);
        CScopedDebugCapture capture;
        EXPECT_EQ(RandomPrintableString(), CString(c.expected)) << c.failingBatch;
        EXPECT_EQ(capture.Lines(), std::vector<std::string>{"CryptGenRandom failed"})
            << c.failingBatch;
        EXPECT_EQ(CryptOpenContexts(), 0);
    }
    // With the real source failing at its third batch the result is shorter than 64 but printable.
    CScopedCryptFault fault(CryptCall::GenRandom, 3);
    CScopedDebugCapture capture;
    CString partial = RandomPrintableString();
    // A random byte is printable in 95 of 256 cases, so two batches of 64 give about 47 characters
    // and a third is nearly always needed. The count includes the failed call and so tells which
    // outcome to expect.
    if (CryptCallCount(CryptCall::GenRandom) == 3)
    {
        EXPECT_LT(partial.GetLength(), 64);
        EXPECT_EQ(capture.Lines(), std::vector<std::string>{"CryptGenRandom failed"});
    }
    else
    {
        // Two batches of real random bytes held 64 printable ones: the fault was never reached.
        EXPECT_EQ(partial.GetLength(), 64);
        EXPECT_EQ(capture.LineCount(), 0u);
    }
    for (char ch : partial.str())
        EXPECT_TRUE(ch >= 32 && ch <= 126);
}

TEST(TextUtilsConcurrency, ThreadsShareNothing)
{
    std::vector<std::thread> threads;
    // One element for each thread, sized before any thread starts: no two threads write the same
    // int and the vector does not move, so no lock is needed.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back(
            [t, &failures]
            {
                for (int i = 0; i < 200; ++i)
                {
                    if (Md5Hex("abc") != "900150983cd24fb0d6963f7d28e17f72")
                        ++failures[t];
                    if (RandomPrintableString().GetLength() != 64)
                        ++failures[t];
                    // The text has neither "+" nor NUL, so decoding gives it back exactly.
                    if (UrlDecode(UrlEncode("/a b/")) != "/a b/")
                        ++failures[t];
                }
            });
    }
    // The counts may be read only after every thread has been joined.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

} // namespace
