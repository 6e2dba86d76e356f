// Signing and minting session cookies, as the filter and the login pages do it.
#include "GateTestSupport.h"

#include "filter/SessionCookie.h"
#include "filter/TextUtils.h"
#include "platform/crypto/CryptFaults.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

namespace
{

struct SignatureCase
{
    std::string secret;
    int64_t expiry;
    std::string user;
    std::string signature; // worked out by hand with a stand-alone MD5 tool
};

TEST(CookieMint, SignatureKnownAnswers)
{
    const std::vector<SignatureCase> cases = {
        {"s3cret", 1800000000, "alice", "0008f16f73efa9b1146141bfbbe243fe"},
        {"", 0, "", "dcfcd07e645d245babe887e5e2daa016"},
        {"K", -5, "DOMAIN\\bob", "0de146b19aa3536485778235504e4bee"},
    };
    for (const SignatureCase& c : cases)
    {
        SCOPED_TRACE(c.user);
        // The signature that begins the value a login page mints from the secret in clear.
        EXPECT_EQ(MintCookieValue(c.secret, c.expiry, c.user).substr(0, 32), c.signature);
        // The independent reference the gate tables use agrees.
        EXPECT_EQ(ReferenceSignature(c.secret, c.expiry, c.user), c.signature);
    }
}

// The signature from the secret's absorbed state is the same as the one from the secret.
TEST(CookieMint, SignatureFromAbsorbedSecret)
{
    const std::vector<SignatureCase> cases = {
        {"s3cret", 1800000000, "alice", "0008f16f73efa9b1146141bfbbe243fe"},
        {"", 0, "", "dcfcd07e645d245babe887e5e2daa016"},
        {"K", -5, "DOMAIN\\bob", "0de146b19aa3536485778235504e4bee"},
        {kSecret, 1800003600, "EXAMPLE\\alice",
         ReferenceSignature(kSecret, 1800003600, "EXAMPLE\\alice")},
    };
    for (const SignatureCase& c : cases)
    {
        SCOPED_TRACE(c.user);
        CMd5Prefix secret(c.secret);
        Md5HexDigits signature;
        ASSERT_TRUE(MakeCookieSignature(secret, c.expiry, c.user, signature));
        EXPECT_EQ(std::string(signature, sizeof(signature)), c.signature);
    }
}

// Expiries of every length and names on either side of the longest text digested in one piece:
// the signature and the value equal the reference, from the absorbed secret and from the clear one.
TEST(CookieMint, SignatureAcrossExpiryAndNameLengths)
{
    const int64_t expiries[] = {0,          -1,         7,           999999999, 1000000000,
                                1800000000, 9999999999, 10000000000, INT64_MAX, INT64_MIN};
    const size_t nameLengths[] = {0, 1, 235, 236, 245, 246, 247, 300, 4000};
    const CMd5Prefix absorbed(kSecret);
    for (int64_t expiry : expiries)
    {
        for (size_t length : nameLengths)
        {
            SCOPED_TRACE(testing::Message() << expiry << " / " << length);
            std::string user(length, 'n');
            for (size_t i = 0; i < length; ++i)
                user[i] = static_cast<char>('a' + i % 26);
            const std::string reference = ReferenceSignature(kSecret, expiry, user);
            Md5HexDigits signature;
            ASSERT_TRUE(MakeCookieSignature(absorbed, expiry, user, signature));
            EXPECT_EQ(std::string(signature, sizeof(signature)), reference);
            EXPECT_EQ(MintCookieValue(kSecret, expiry, user),
                      reference + std::to_string(expiry) + user);
        }
    }
}

std::string RandomBytes(std::mt19937& random, size_t length)
{
    std::string bytes(length, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(random() & 0xFF);
    return bytes;
}

// Signatures from the absorbed secret against the reference over random secrets of the lengths
// around a block (whole blocks absorbed once, the rest digested with every signature), random
// expiries and random names of every length up to 4,000 bytes: on both sides of the length up to
// which each digest takes one block, and far beyond it.
TEST(CookieMint, SignatureEqualsTheReferenceForRandomSecretsExpiriesAndNames)
{
    std::mt19937 random(20261215);
    // (The lengths where the digests of a longer secret's last bytes stop fitting one block are
    // walked through one by one below.)
    const size_t secretLengths[] = {0, 63, 64, 65, 128};
    // Names are random stretches of one random text, so that most of the time goes to signing.
    const std::string names = RandomBytes(random, 8000);
    const int64_t fixedExpiries[] = {0, -1, 1000000000, 9999999999, INT64_MAX, INT64_MIN};
    for (size_t secretLength : secretLengths)
    {
        const std::string secret = RandomBytes(random, secretLength);
        const CMd5Prefix absorbed(secret);
        ASSERT_TRUE(absorbed.IsValid());
        for (size_t length = 0; length <= 4000; ++length)
        {
            // Mostly expiries of our era (ten digits), every so often one of another length.
            int64_t expiry = 1000000000 + static_cast<int64_t>(random() % 9000000000u);
            if (length % 7 == 0)
                expiry = fixedExpiries[length / 7 % std::size(fixedExpiries)];
            else if (length % 7 == 1)
                expiry = static_cast<int64_t>((uint64_t{random()} << 32) | random());
            const std::string user = names.substr(random() % (names.size() - length + 1), length);
            Md5HexDigits signature;
            ASSERT_TRUE(MakeCookieSignature(absorbed, expiry, user, signature));
            ASSERT_EQ(std::string(signature, sizeof(signature)),
                      ReferenceSignature(secret, expiry, user))
                << "secret of " << secretLength << " bytes, expiry " << expiry << ", name of "
                << length << " bytes";
        }
    }
}

// One digest and two nested ones from an absorbed prefix against the reference, for every
// prefix length up to three blocks and every length of the rest up to three blocks, in one part
// and in two.
TEST(CookieMint, AbsorbedPrefixDigestsEqualTheReference)
{
    std::mt19937 random(1321);
    for (size_t prefixLength = 0; prefixLength <= 192; ++prefixLength)
    {
        const std::string prefix = RandomBytes(random, prefixLength);
        const CMd5Prefix absorbed(prefix);
        for (size_t length = 0; length <= 192; ++length)
        {
            const std::string rest = RandomBytes(random, length);
            const std::string_view first = std::string_view(rest).substr(0, length / 3);
            const std::string_view second = std::string_view(rest).substr(length / 3);
            const std::string digest = ReferenceMd5Hex(prefix + rest);
            Md5HexDigits hex;
            ASSERT_TRUE(absorbed.Hex({rest}, hex));
            ASSERT_EQ(std::string(hex, sizeof(hex)), digest) << prefixLength << " / " << length;
            ASSERT_TRUE(absorbed.Hex({first, second}, hex));
            ASSERT_EQ(std::string(hex, sizeof(hex)), digest) << prefixLength << " / " << length;
            ASSERT_TRUE(absorbed.NestedHex({first, second}, hex));
            ASSERT_EQ(std::string(hex, sizeof(hex)), ReferenceMd5Hex(prefix + digest))
                << prefixLength << " / " << length;
        }
    }
}

// The expiry field as the reference reads it: blanks skipped, an optional sign, then digits.
int64_t ReferenceExpiry(const std::string& field)
{
    size_t i = field.find_first_not_of(" \t\n\v\f\r");
    if (i == std::string::npos)
        return 0;
    bool negative = false;
    if (field[i] == '+' || field[i] == '-')
        negative = field[i++] == '-';
    int64_t value = 0;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i)
        value = value * 10 + (field[i] - '0');
    return negative ? -value : value;
}

// Expiry fields of ten random characters, mostly digits: each is read as the reference reads it,
// and the cookie verifies exactly when it was signed over the decimal text of that number.
TEST(CookieMint, ExpiryFieldsReadAsTheReference)
{
    std::mt19937 random(604800);
    const std::string alphabet = "0123456789012345678901234567890123456789 +-/:\t";
    const CMd5Prefix secret(kSecret);
    for (int round = 0; round < 20000; ++round)
    {
        std::string field(10, '0');
        for (char& ch : field)
            ch = alphabet[random() % alphabet.size()];
        if (round % 3 == 0) // ten digits without a leading zero
            field = std::to_string(1000000000 + random() % 9000000000u);
        SCOPED_TRACE(field);
        const int64_t expiry = ReferenceExpiry(field);
        const std::string value = ReferenceSignature(kSecret, expiry, "alice") + field + "alice";
        CUserName user;
        const CSessionCookieReading reading =
            ReadSessionCookie("CORVANE=" + value, secret, INT64_MIN, user);
        ASSERT_EQ(reading.expiry, expiry);
        ASSERT_EQ(reading.state,
                  expiry > INT64_MIN ? ESessionCookie::kValid : ESessionCookie::kExpired);
        // Signed over the field as it stands, it verifies only when that is the number's text.
        const std::string raw =
            ReferenceMd5Hex(std::string(kSecret) + ReferenceMd5Hex(kSecret + field + "alice")) +
            field + "alice";
        ASSERT_EQ(ReadSessionCookie("CORVANE=" + raw, secret, INT64_MIN, user).state,
                  field == std::to_string(expiry) ? ESessionCookie::kValid
                                                  : ESessionCookie::kInvalid);
    }
}

// A name with a control byte (below 0x20, or 0x7F) anywhere is no identity, whoever signed it;
// every other byte, 0x80 and above included, is one. Every position of names up to 40 bytes.
TEST(CookieMint, ControlByteAnywhereInTheNameRefusesTheCookie)
{
    const CMd5Prefix secret(kSecret);
    for (size_t length = 1; length <= 40; ++length)
    {
        for (size_t at = 0; at < length; ++at)
        {
            for (int byte : {0x01, 0x09, 0x1F, 0x20, 0x7E, 0x7F, 0x80, 0xFF})
            {
                std::string name(length, 'n');
                name[at] = static_cast<char>(byte);
                SCOPED_TRACE(testing::Message() << length << " / " << at << " / " << byte);
                const std::string value = ReferenceSignature(kSecret, 1800000000, name) +
                                          "1800000000" + ReferenceNameEncode(name);
                CUserName user;
                const bool control = byte < 0x20 || byte == 0x7F;
                ASSERT_EQ(ReadSessionCookie("CORVANE=" + value, secret, 0, user).state,
                          control ? ESessionCookie::kInvalid : ESessionCookie::kValid);
                ASSERT_EQ(user.View(), name);
            }
        }
    }
}

// Encoded names of every length up to 100 bytes (and a few long ones), heavy in escapes, "+",
// control bytes and NUL: the cookie reads back the name that UrlDecode gives, and is valid exactly
// when that name holds no control byte.
TEST(CookieMint, NamesReadBackAsUrlDecodeReadsThem)
{
    std::mt19937 random(1738);
    const std::string pieces[] = {
        "a",    "Z",    "0",    "%",    "+",    "%5C",  "%5c", "%2B", "%25",
        "%00",  "%0a",  "%1F",  "%20",  "%7f",  "%7E",  "%E9", "%4",  "%zz",
        "%%41", "\x01", "\x1F", "\x7F", "\x80", "\xFF", " ",   "~",   std::string(1, '\0')};
    const CMd5Prefix secret(kSecret);
    for (int round = 0; round < 20000; ++round)
    {
        const size_t target = round % 50 == 0 ? 3000 + random() % 1000 : round % 101;
        std::string encoded;
        while (encoded.size() < target)
        {
            // Mostly plain letters, so that runs of every length lie between the special bytes.
            if (random() % 3 != 0)
                encoded += static_cast<char>('a' + random() % 26);
            else
                encoded += pieces[random() % std::size(pieces)];
        }
        encoded.resize(target);
        if (encoded.empty())
            continue;
        std::string decoded(encoded.size(), '\0');
        decoded.resize(UrlDecode(std::string_view(encoded), decoded.data()));
        bool control = false;
        for (char ch : decoded)
            control = control || static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F;
        SCOPED_TRACE(testing::PrintToString(encoded));
        const std::string value =
            ReferenceSignature(kSecret, 1800000000, decoded) + "1800000000" + encoded;
        CUserName user;
        const CSessionCookieReading reading =
            ReadSessionCookie("a=b; CORVANE=" + value + "; c=d", secret, 0, user);
        ASSERT_EQ(user.View(), decoded);
        ASSERT_EQ(reading.state, control ? ESessionCookie::kInvalid : ESessionCookie::kValid);
    }
}

// The value of a cookie found as a plain search finds it, in random headers of every length up
// to 100 bytes made of the names' own bytes, for names of one to twelve bytes.
TEST(CookieMint, CookieValueFoundAsAPlainSearchFindsIt)
{
    std::mt19937 random(1994);
    const std::string names[] = {"C", "C=", "CO=", "CORVANE=", "CORVANE_URL=", "x=y"};
    const std::string alphabet = "CORVANE=_URL;; xy";
    for (int round = 0; round < 100000; ++round)
    {
        const std::string& name = names[round % std::size(names)];
        std::string header(random() % 101, ' ');
        for (char& ch : header)
            ch = alphabet[random() % alphabet.size()];
        if (round % 2 == 0 && !header.empty())
            header.replace(random() % header.size(), 0, name);
        std::string_view expected;
        const size_t found = header.find(name);
        if (found != std::string::npos)
        {
            expected = std::string_view(header).substr(found + name.size());
            expected = expected.substr(0, std::min(expected.find(';'), expected.size()));
        }
        const std::string_view value = FindCookieValue(header, name);
        ASSERT_EQ(value, expected) << name << " in " << header;
        ASSERT_EQ(value.data() == expected.data() || value.empty(), true) << header;
    }
}

TEST(CookieMint, ValueForms)
{
    const std::string signature = ReferenceSignature(kSecret, 1800000300, "a+b;c d");
    // The name encoded so that UrlDecode gives it back.
    EXPECT_EQ(MintCookieValue(kSecret, 1800000300, "a+b;c d"),
              signature + "1800000300a%2Bb%3Bc%20d");
    // The same appended from the secret's absorbed state, as the filter's re-issue does.
    std::string appended = "prefix:";
    AppendCookieValue(appended, CMd5Prefix(kSecret), 1800000300, "a+b;c d");
    EXPECT_EQ(appended, "prefix:" + signature + "1800000300a%2Bb%3Bc%20d");
    // Negative and short expiries are written as their decimal text.
    EXPECT_EQ(MintCookieValue(kSecret, -7, "u"), ReferenceSignature(kSecret, -7, "u") + "-7u");
}

// The name as a minted value ends with it: after 32 digits of signature and a ten-digit expiry.
std::string NameEncode(const std::string& name)
{
    return MintCookieValue(kSecret, 1800000000, name).substr(42);
}

TEST(CookieMint, NameEncoding)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"alice", "alice"},
        {"Az09-_.!*'(),$", "Az09-_.!*'(),$"},
        {"a+b", "a%2Bb"},
        {"100%", "100%25"},
        {"x;y", "x%3By"},
        {"John Smith", "John%20Smith"},
        {"DOMAIN\\bob", "DOMAIN%5Cbob"},
        {"a\r\nb", "a%0D%0Ab"},
        {"~/=&?#\"", "%7E%2F%3D%26%3F%23%22"},
        {"\xE9\xFF", "%E9%FF"},
        {std::string("a\0b", 3), "a%00b"},
    };
    for (const auto& [name, encoded] : cases)
    {
        SCOPED_TRACE(encoded);
        const CString text{std::string_view(name)};
        EXPECT_EQ(NameEncode(name), encoded);
        EXPECT_EQ(ReferenceNameEncode(name), encoded);
        // UrlDecode reads every name without NUL back exactly.
        if (name.find('\0') == std::string::npos)
        {
            EXPECT_EQ(UrlDecode(CString(NameEncode(name))), text);
        }
    }
}

TEST(CookieMint, EveryByteSurvivesEncodingAndDecoding)
{
    std::string all;
    for (int b = 1; b < 256; ++b)
        all += static_cast<char>(b);
    const CString name(std::string_view{all});
    const CString encoded(NameEncode(all));
    EXPECT_EQ(UrlDecode(encoded), name);
    EXPECT_EQ(encoded.view().find_first_of(";+ \r\n\t"), std::string_view::npos);
}

TEST(CookieMint, ConstantTimeEquals)
{
    EXPECT_TRUE(ConstantTimeEquals("", ""));
    EXPECT_TRUE(
        ConstantTimeEquals("0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"));
    EXPECT_FALSE(
        ConstantTimeEquals("0123456789abcdef0123456789abcdef", "1123456789abcdef0123456789abcdef"));
    EXPECT_FALSE(
        ConstantTimeEquals("0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdee"));
    EXPECT_FALSE(
        ConstantTimeEquals("0123456789abcdef0123456789abcdef", "0123456789ABCDEF0123456789ABCDEF"));
    EXPECT_FALSE(ConstantTimeEquals("0123456789abcdef0123456789abcdef", ""));
    EXPECT_FALSE(ConstantTimeEquals("abc", "abcd"));
    EXPECT_FALSE(ConstantTimeEquals(std::string_view("a\0", 2), std::string_view("a\1", 2)));
    // Compared a word at a time, then byte by byte: a difference anywhere counts.
    EXPECT_TRUE(ConstantTimeEquals("abcdefgh12345", "abcdefgh12345"));
    EXPECT_FALSE(ConstantTimeEquals("abcdefgh12345", "abcdefgh12x45"));
    EXPECT_FALSE(ConstantTimeEquals("abcdefgh12345", "abcdXfgh12345"));
}

// The session cookie's Set-Cookie value, as the login page and the filter's re-issue both send
// it: its attributes appended after the value, Secure only over HTTPS.
TEST(CookieMint, SessionCookieAttributes)
{
    const auto line = [](bool secure)
    {
        return std::string(kSetCookieHeader) + std::string(kSessionCookieName) + "abc" +
               std::string(SessionCookieAttributes(secure));
    };
    EXPECT_EQ(line(false), "Set-Cookie: CORVANE=abc; path=/; HttpOnly; SameSite=Lax");
    EXPECT_EQ(line(true), "Set-Cookie: CORVANE=abc; path=/; HttpOnly; SameSite=Lax; Secure");
}

// A digest that cannot be made gives no signature at all, never one of the secret alone.
TEST(CookieMint, FailedDigestGivesEmptySignature)
{
    for (CryptCall call : {CryptCall::AcquireContext, CryptCall::CreateHash, CryptCall::HashData,
                           CryptCall::GetHashParam, CryptCall::DuplicateHash})
    {
        for (int nth : {1, 2})
        {
            SCOPED_TRACE(nth);
            CScopedCryptFault fault(call, nth);
            CScopedDebugCapture quiet;
            const std::string value = MintCookieValue("secret", 1800000000, "alice");
            if (CryptCallCount(call) >= nth) // the fault fired
                EXPECT_EQ(value, "1800000000alice");
            else
                EXPECT_EQ(value,
                          ReferenceSignature("secret", 1800000000, "alice") + "1800000000alice");
            EXPECT_EQ(CryptOpenContexts(), 0);
            EXPECT_EQ(CryptOpenHashes(), 0);
        }
    }
}

} // namespace
