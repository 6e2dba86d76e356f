#include "filter/SessionCookie.h"

#include <charconv>
#include <cstring>

namespace
{

constexpr size_t kSignatureLength = sizeof(Md5HexDigits);
constexpr size_t kExpiryLength = 10;
constexpr size_t kShortestValue = kSignatureLength + kExpiryLength + 1; // a one-character name

// "00" to "99", each pair of digits side by side.
struct DigitPairs
{
    char text[200];
};
constexpr DigitPairs MakeDigitPairs()
{
    DigitPairs pairs{};
    for (int i = 0; i < 100; ++i)
    {
        pairs.text[2 * i] = static_cast<char>('0' + i / 10);
        pairs.text[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}
constexpr DigitPairs kDigitPairs = MakeDigitPairs();

void PutPair(char* out, uint32_t twoDigits)
{
    std::memcpy(out, kDigitPairs.text + 2 * twoDigits, 2);
}

// Room for the decimal text of any signed 64-bit number.
constexpr size_t kDecimalCapacity = 24;

// Writes the decimal text of a signed 64-bit number, without padding, and gives its length.
// Every expiry from 2001 to 2286 has ten digits: written two at a time without a loop.
size_t WriteDecimal(int64_t value, char* out)
{
    if (value >= 1000000000 && value <= 9999999999)
    {
        const uint64_t all = static_cast<uint64_t>(value);
        const auto low = static_cast<uint32_t>(all % 100000000);
        PutPair(out, static_cast<uint32_t>(all / 100000000));
        PutPair(out + 2, low / 1000000);
        PutPair(out + 4, low / 10000 % 100);
        PutPair(out + 6, low / 100 % 100);
        PutPair(out + 8, low % 100);
        return 10;
    }
    std::to_chars_result result = std::to_chars(out, out + kDecimalCapacity, value);
    return static_cast<size_t>(result.ptr - out);
}

// The signature of an expiry already written as text: md5(secret + md5(secret + expiry + name)),
// in lower-case hex.
bool SignExpiryText(const CMd5Prefix& secret, std::string_view expiryText, std::string_view user,
                    Md5HexDigits& signature, EDigestFailure* failure)
{
    return secret.NestedHex({expiryText, user}, signature, failure);
}

bool IsBlank(char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

// The expiry field read as a signed decimal number: leading white space skipped, an optional
// sign, then the digits up to the first other character. Ten characters hold at most ten
// digits, so the number cannot overflow.
int64_t ReadExpiry(std::string_view field)
{
    size_t i = 0;
    while (i < field.size() && IsBlank(field[i]))
        ++i;
    bool negative = false;
    if (i < field.size() && (field[i] == '+' || field[i] == '-'))
    {
        negative = field[i] == '-';
        ++i;
    }
    int64_t value = 0;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i)
        value = value * 10 + (field[i] - '0');
    return negative ? -value : value;
}

// A name with a control byte could not be handed on in a header.
bool HasControlByte(std::string_view text)
{
    for (char ch : text)
    {
        const unsigned char byte = static_cast<unsigned char>(ch);
        if (byte < 0x20 || byte == 0x7F)
            return true;
    }
    return false;
}

bool IsNameSafe(unsigned char ch)
{
    if ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'))
        return true;
    switch (ch)
    {
    case '-':
    case '_':
    case '.':
    case '!':
    case '*':
    case '\'':
    case '(':
    case ')':
    case ',':
    case '$':
        return true;
    default:
        return false;
    }
}

void AppendNameEncoded(std::string& out, std::string_view name)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : name)
    {
        unsigned char byte = static_cast<unsigned char>(ch);
        if (IsNameSafe(byte))
        {
            out += ch;
        }
        else
        {
            char escape[3] = {'%', kHex[byte >> 4], kHex[byte & 0x0F]};
            out.append(escape, 3);
        }
    }
}

} // namespace

namespace
{

// True when `signature` is the one that `secret` makes for (expiry, name), and the name can be
// handed on. Out of line: only a cookie that the current secret did not sign comes here.
[[gnu::noinline]] bool SignedWith(const CMd5Prefix& secret, std::string_view signature,
                                  int64_t expiry, std::string_view name, EDigestFailure& failure)
{
    Md5HexDigits expected;
    return MakeCookieSignature(secret, expiry, name, expected, &failure) &&
           ConstantTimeEquals(signature, std::string_view(expected, sizeof(expected))) &&
           !HasControlByte(name);
}

} // namespace

std::string_view FindCookieValue(std::string_view header, std::string_view name)
{
    size_t found = header.find(name);
    if (found == std::string_view::npos)
        return {};
    std::string_view rest = header.substr(found + name.size());
    size_t end = rest.find(';');
    if (end != std::string_view::npos)
        rest = rest.substr(0, end);
    return rest;
}

CSessionCookieReading ReadSessionCookie(std::string_view cookieHeader, const CMd5Prefix& secret,
                                        int64_t now, CUserName& user, const CMd5Prefix* previous)
{
    CSessionCookieReading reading;
    const std::string_view value = FindCookieValue(cookieHeader, kSessionCookieName);
    if (value.size() < kShortestValue)
        return reading; // kMissing
    reading.state = ESessionCookie::kInvalid;
    // Longer than any Cookie header a server hands over: no cookie the login pages minted, and
    // no room for its name.
    if (value.size() - (kSignatureLength + kExpiryLength) > CUserName::kCapacity)
        return reading;

    const std::string_view signature = value.substr(0, kSignatureLength);
    reading.expiry = ReadExpiry(value.substr(kSignatureLength, kExpiryLength));
    user.SetLength(UrlDecode(value.substr(kSignatureLength + kExpiryLength), user.Buffer()));
    const std::string_view name = user.View();

    Md5HexDigits expected;
    const bool made =
        MakeCookieSignature(secret, reading.expiry, name, expected, &reading.digestFailure);
    // A digest that cannot be made matches no signature. A name with a control byte could not be
    // handed on in a header, so it is no identity, whoever signed it.
    if (!made || !ConstantTimeEquals(signature, std::string_view(expected, sizeof(expected))) ||
        HasControlByte(name))
    {
        // During a rotation, the secret that signed the cookies still in circulation.
        if (made && previous != nullptr &&
            SignedWith(*previous, signature, reading.expiry, name, reading.digestFailure))
            reading.state = reading.expiry <= now ? ESessionCookie::kExpired
                                                  : ESessionCookie::kValidUnderPrevious;
        return reading;
    }

    reading.state = reading.expiry <= now ? ESessionCookie::kExpired : ESessionCookie::kValid;
    return reading;
}

bool MakeCookieSignature(const CMd5Prefix& secret, int64_t expiry, std::string_view user,
                         Md5HexDigits& signature, EDigestFailure* failure)
{
    char decimal[kDecimalCapacity];
    const std::string_view expiryText(decimal, WriteDecimal(expiry, decimal));
    return SignExpiryText(secret, expiryText, user, signature, failure);
}

void AppendCookieValue(std::string& out, const CMd5Prefix& secret, int64_t expiry,
                       std::string_view user)
{
    char decimal[kDecimalCapacity];
    const std::string_view expiryText(decimal, WriteDecimal(expiry, decimal));
    Md5HexDigits signature;
    const bool signed_ = SignExpiryText(secret, expiryText, user, signature, nullptr);
    out.reserve(out.size() + MintedValueCapacity(user.size()));
    if (signed_)
        out.append(signature, sizeof(signature));
    out.append(expiryText);
    AppendNameEncoded(out, user);
}

std::string MintCookieValue(std::string_view secret, int64_t expiry, std::string_view user)
{
    std::string value;
    AppendCookieValue(value, CMd5Prefix(secret), expiry, user);
    return value;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    // Every byte is looked at, eight at a time; the differences are gathered, never tested one
    // by one (the volatile gatherer keeps the compiler from adding an early exit).
    volatile uint64_t difference = 0;
    size_t i = 0;
    for (; i + 8 <= a.size(); i += 8)
    {
        uint64_t x;
        uint64_t y;
        std::memcpy(&x, a.data() + i, 8);
        std::memcpy(&y, b.data() + i, 8);
        difference = difference | (x ^ y);
    }
    for (; i < a.size(); ++i)
        difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}
