// The session cookie's reading against a plain reference reader written here: the first
// "CORVANE=", cut at ";", the expiry read as a signed decimal, the name decoded as UrlDecode
// decodes it and tested for control bytes, the signature compared. Over generated headers: names
// of every length, ";" at every position, escapes, control bytes, odd expiries, and values around
// the longest name the buffer holds. Each header sits in a buffer of its own exact size, so that
// a sanitizer build sees any read past its end.
#include "GateTestSupport.h"

#include "filter/SessionCookie.h"
#include "filter/TextUtils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace
{

constexpr char kPrevious[] = "the previous secret, a short one";

struct ReferenceReading
{
    ESessionCookie state = ESessionCookie::kMissing;
    int64_t expiry = 0;
    std::optional<std::string> user; // set once the value is long enough to hold a name
};

int64_t ExpiryOf(std::string_view field)
{
    size_t i = 0;
    while (i < field.size() && (field[i] == ' ' || (field[i] >= '\t' && field[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < field.size() && (field[i] == '+' || field[i] == '-'))
        negative = field[i++] == '-';
    int64_t value = 0;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i)
        value = value * 10 + (field[i] - '0');
    return negative ? -value : value;
}

// The name as UrlDecode decodes it (itself checked against a byte-at-a-time reading).
std::string DecodedName(std::string_view encoded)
{
    std::string name(encoded.size(), '\0');
    name.resize(UrlDecode(encoded, name.data()));
    return name;
}

ReferenceReading ReadReference(std::string_view header, const std::string& secret, int64_t now,
                               const std::string* previous)
{
    ReferenceReading reading;
    const size_t at = header.find("CORVANE=");
    if (at == std::string_view::npos)
        return reading;
    std::string_view value = header.substr(at + 8);
    value = value.substr(0, std::min(value.find(';'), value.size()));
    if (value.size() < 43)
        return reading;
    reading.state = ESessionCookie::kInvalid;
    if (value.size() - 42 > CUserName::kCapacity)
        return reading;
    reading.expiry = ExpiryOf(value.substr(32, 10));
    const std::string name = DecodedName(value.substr(42));
    reading.user = name;
    bool control = false;
    for (char ch : name)
        control = control || static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F;
    const auto signedWith = [&](const std::string& key)
    { return !control && value.substr(0, 32) == ReferenceSignature(key, reading.expiry, name); };
    if (signedWith(secret))
        reading.state = reading.expiry <= now ? ESessionCookie::kExpired : ESessionCookie::kValid;
    else if (previous != nullptr && signedWith(*previous))
        reading.state =
            reading.expiry <= now ? ESessionCookie::kExpired : ESessionCookie::kValidUnderPrevious;
    return reading;
}

// Reads `header` with the filter's reader and the reference, under each secret (and the previous
// one), and compares all they give. The user name starts out holding a name of its own, which
// must stay when the reading does not get as far as the name.
class CReadingCheck
{
public:
    explicit CReadingCheck(std::string secret)
        : m_secretText(std::move(secret)), m_secret(m_secretText)
    {
    }

    void Check(const std::string& header, int64_t now = kNow)
    {
        // Exactly as long as the header: nothing past it is readable.
        const auto copy = std::make_unique<char[]>(header.size() + (header.empty() ? 1 : 0));
        std::memcpy(copy.get(), header.data(), header.size());
        const std::string_view text(copy.get(), header.size());
        const std::string previousText = kPrevious;
        for (const bool rotating : {false, true})
        {
            const ReferenceReading expected =
                ReadReference(header, m_secretText, now, rotating ? &previousText : nullptr);
            CUserName user;
            std::memcpy(user.Buffer(), "prior", 5);
            user.SetLength(5);
            const CSessionCookieReading reading =
                ReadSessionCookie(text, m_secret, now, user, rotating ? &m_previous : nullptr);
            ASSERT_EQ(reading.state, expected.state)
                << testing::PrintToString(header) << " rotating " << rotating;
            ASSERT_EQ(reading.expiry, expected.expiry) << testing::PrintToString(header);
            ASSERT_EQ(reading.digestFailure, EDigestFailure::kNone);
            ASSERT_EQ(user.View(), expected.user.value_or("prior"))
                << testing::PrintToString(header);
            ASSERT_EQ(std::string_view(user.Text()), user.View());
            ++m_states[static_cast<size_t>(expected.state)];
        }
    }

    const std::string& Secret() const { return m_secretText; }
    // How many readings gave `state`: the generated headers reach every outcome.
    size_t Count(ESessionCookie state) const { return m_states[static_cast<size_t>(state)]; }

private:
    std::string m_secretText;
    CMd5Prefix m_secret;
    CMd5Prefix m_previous{std::string_view(kPrevious)};
    size_t m_states[5] = {};
};

// A value whose signature covers the name as the reference decodes it.
std::string SignedValue(const std::string& key, const std::string& field,
                        const std::string& encoded)
{
    return ReferenceSignature(key, ExpiryOf(field), DecodedName(encoded)) + field + encoded;
}

std::string RandomName(std::mt19937& random, size_t length)
{
    static const std::string pieces[] = {"%5C",  "%5c",  "%2B",  "%25", "%00",  "%0a",
                                         "%7f",  "%E9",  "%4",   "%zz", "%%41", "+",
                                         "\x01", "\x7F", "\xFF", "%3B"};
    std::string encoded;
    while (encoded.size() < length)
    {
        if (random() % 4 != 0)
            encoded += static_cast<char>('a' + random() % 26);
        else
            encoded += pieces[random() % std::size(pieces)];
    }
    encoded.resize(length);
    return encoded;
}

void ExpectReached(const CReadingCheck& check, std::initializer_list<ESessionCookie> states)
{
    for (ESessionCookie state : states)
        EXPECT_GT(check.Count(state), 0u) << static_cast<int>(state);
}

class CookieReading : public testing::TestWithParam<std::string>
{
};

// Names of every length up to 300, then ";" at every position of the value.
TEST_P(CookieReading, SemicolonAtEveryPosition)
{
    CReadingCheck check(GetParam());
    std::mt19937 random(35);
    for (size_t length = 0; length <= 300; ++length)
    {
        const std::string value =
            SignedValue(random() % 4 == 0 ? std::string(kPrevious) : check.Secret(), "1800003600",
                        RandomName(random, length));
        const std::string prefix = length % 2 == 0 ? "" : "sessionid=abc; ";
        check.Check(prefix + "CORVANE=" + value);
        check.Check(prefix + "CORVANE=" + value + "; other=x");
        const size_t step = length < 40 ? 1 : 7; // every position of the shorter ones
        for (size_t at = 0; at <= value.size(); at += step)
        {
            std::string cut = value;
            cut.insert(at, ";");
            check.Check(prefix + "CORVANE=" + cut);
            cut[at] = ';';
            check.Check(prefix + "CORVANE=" + cut.substr(0, at + 1) + value.substr(at));
        }
    }
    ExpectReached(check, {ESessionCookie::kValid, ESessionCookie::kMissing,
                          ESessionCookie::kInvalid, ESessionCookie::kValidUnderPrevious});
}

// Escapes (valid, malformed, %00, at the end), "+", control bytes and 0x7F at every position of
// the name, as raw bytes and as escapes. (The name's reading is the same under any secret.)
TEST(CookieReadingNames, SpecialBytesAtEveryPosition)
{
    CReadingCheck check(kSecret);
    const std::string specials[] = {
        "%5C", "%5c", "%41", "%00", "%",    "%4",   "%4;",  "%;4",  "%g1",
        "%1g", "+",   "%2B", "%25", "%%",   "\x01", "\x1F", "\x7F", std::string(1, '\0'),
        "%1F", "%7F", "%7f", "%20", "\x80", "\xFF", " ",    ";",    "%3B"};
    for (size_t length = 0; length <= 40; ++length)
    {
        for (size_t at = 0; at <= length; ++at)
        {
            for (const std::string& special : specials)
            {
                std::string encoded(length, 'n');
                encoded.insert(at, special);
                const std::string value = SignedValue(check.Secret(), "1800003600", encoded);
                check.Check("CORVANE=" + value);
                check.Check("a=b; CORVANE=" + value + "; c=d");
            }
        }
    }
    ExpectReached(check,
                  {ESessionCookie::kValid, ESessionCookie::kMissing, ESessionCookie::kInvalid});
}

// Expiry fields with signs, blanks, leading zeros and other bytes, signed over the number read.
TEST_P(CookieReading, ExpiryFields)
{
    CReadingCheck check(GetParam());
    std::mt19937 random(1800);
    const std::string fixed[] = {"1800003600", "0180000360", "0000000000",  "+180000360",
                                 "-180000360", " 180000360", "\t-00000001", "1000000000",
                                 "9999999999", "999999999x", "18000036:0",  "1800003/00",
                                 "+-12345678", "  +  12345", "1800000000",  "1799999999"};
    const std::string alphabet = "0123456789012345678901234567890123456789 +-/:\t\n\v\f\r;%";
    std::vector<std::string> fields(std::begin(fixed), std::end(fixed));
    for (int round = 0; round < 3000; ++round)
    {
        std::string field(10, '0');
        for (char& ch : field)
            ch = alphabet[random() % alphabet.size()];
        fields.push_back(field);
    }
    for (const std::string& field : fields)
    {
        const std::string value = SignedValue(check.Secret(), field, "EXAMPLE%5Calice");
        check.Check("sessionid=abc; CORVANE=" + value);
        // The same numbers, now or later: expired or valid.
        check.Check("CORVANE=" + value, ExpiryOf(field));
        check.Check("CORVANE=" + value, ExpiryOf(field) - 1);
    }
    ExpectReached(check, {ESessionCookie::kValid, ESessionCookie::kExpired});
}

// Values around the longest name the buffer holds, at the header's end, before another cookie,
// and in headers longer than any server hands over.
TEST_P(CookieReading, ValuesAroundTheCapacity)
{
    CReadingCheck check(GetParam());
    std::mt19937 random(4096);
    for (size_t length = CUserName::kCapacity - 20; length <= CUserName::kCapacity + 20; ++length)
    {
        const std::string plain(length, 'a');
        const std::string escaped = RandomName(random, length);
        // Ending in a byte that decoding stops at, with nothing decoded before it, so that the
        // name is as long as the value; with one more such byte at every offset in its first
        // sixteen, so that its last sixteen bytes are read in every alignment.
        std::vector<std::string> names = {plain, escaped};
        for (size_t at = 0; at <= 16; ++at)
        {
            std::string name = plain.substr(1) + (at % 2 == 0 ? "+" : "\x01");
            if (at < 16)
                name[at] = '+';
            names.push_back(name);
        }
        for (const std::string& encoded : names)
        {
            const std::string value = SignedValue(check.Secret(), "1800003600", encoded);
            check.Check("CORVANE=" + value);
            check.Check("x=y; CORVANE=" + value + "; c=" + std::string(length % 50, 'z'));
            check.Check("CORVANE=" + value + std::string(length % 7, 'q'));
        }
    }
    // A long header whose session cookie is short, or ends early.
    const std::string value = SignedValue(check.Secret(), "1800003600", "EXAMPLE%5Calice");
    const std::string tail = "; filler=" + std::string(5000, 'f');
    check.Check("CORVANE=" + value + tail);
    check.Check("CORVANE=" + value.substr(0, 42) + tail);
    check.Check("CORVANE=" + value.substr(0, 20) + tail);
    check.Check("CORVANE=" + value + std::string(5000, 'f'));
    check.Check(std::string(5000, 'f') + "; CORVANE=" + value);
    ExpectReached(check,
                  {ESessionCookie::kValid, ESessionCookie::kMissing, ESessionCookie::kInvalid});
}

// Where the name is found: the first occurrence wins, also inside another cookie.
TEST_P(CookieReading, NamePlacement)
{
    CReadingCheck check(GetParam());
    const std::string value = SignedValue(check.Secret(), "1800003600", "EXAMPLE%5Calice");
    const std::string other = SignedValue(check.Secret(), "1800003600", "bob");
    for (const std::string& header :
         {std::string(), std::string("CORVANE"), std::string("CORVANE="), "corvane=" + value,
          "XCORVANE=" + value, "CORVANE_URL=%2F; CORVANE=" + value,
          "CORVANE=" + other + "; CORVANE=" + value, "a=CORVANE=" + value,
          "CORVANE=;CORVANE=" + value, "CORVANECORVANE=" + value})
        check.Check(header);
    // Every offset of the name in headers of up to 100 bytes.
    for (size_t offset = 0; offset <= 100; ++offset)
    {
        check.Check(std::string(offset, 'C') + "CORVANE=" + value);
        check.Check(std::string(offset, '=') + "CORVANE=" + value + ";");
    }
    ExpectReached(check, {ESessionCookie::kValid, ESessionCookie::kMissing});
}

INSTANTIATE_TEST_SUITE_P(Secrets, CookieReading,
                         testing::Values(kSecret, std::string("s3cret"), std::string(65, 'k')));

} // namespace
