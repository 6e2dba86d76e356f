#include "filter/SessionCookie.h"

#include "platform/text/Ascii.h"
#include "platform/text/ByteCopy.h"

#include <bit>
#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
    return secret.NestedHex(expiryText, user, signature, failure);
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

// The expiry field when it is ten digits without a leading zero, as every expiry of our era is:
// then its decimal text is the field itself. Eight digits are checked and added up at once
// (the first digit in the lowest byte), then the last two. False for any other field.
bool ReadTenDigits(std::string_view field, int64_t& value)
{
    if constexpr (std::endian::native != std::endian::little)
        return false;
    static_assert(kExpiryLength == 10);
    uint64_t eight;
    std::memcpy(&eight, field.data(), 8);
    const auto ninth = static_cast<unsigned char>(field[8] - '0');
    const auto tenth = static_cast<unsigned char>(field[9] - '0');
    constexpr uint64_t kHighNibbles = 0xF0F0F0F0F0F0F0F0u;
    constexpr uint64_t kZeros = 0x3030303030303030u;
    // Every byte 0x30 to 0x3F, and none past 0x39 once 6 is added; the first not '0'.
    if ((eight & kHighNibbles) != kZeros ||
        ((eight + 0x0606060606060606u) & kHighNibbles) != kZeros || (eight & 0xFF) == '0' ||
        ninth > 9 || tenth > 9)
        return false;
    uint64_t digits = eight - kZeros;
    digits = (digits * 10 + (digits >> 8)) & 0x00FF00FF00FF00FFu;     // pairs
    digits = (digits * 100 + (digits >> 16)) & 0x0000FFFF0000FFFFu;   // fours
    digits = (digits * 10000 + (digits >> 32)) & 0x00000000FFFFFFFFu; // eight
    value = static_cast<int64_t>(digits * 100 + ninth * 10u + tenth);
    return true;
}

// Whether any byte of `word` is below 0x20 or is 0x7F. (A byte below 0x20 borrows in the
// subtraction while its own top bit is clear; 0x7F becomes a zero byte, found the same way.
// Flags after a true one may be false, which "any" does not mind.)
bool WordHasControlByte(uint64_t word)
{
    constexpr uint64_t kOnes = 0x0101010101010101u;
    constexpr uint64_t kTops = 0x8080808080808080u;
    const uint64_t del = word ^ (0x7F * kOnes);
    return (((word - 0x20 * kOnes) & ~word) | ((del - kOnes) & ~del)) & kTops;
}

// A name with a control byte could not be handed on in a header. Eight bytes at a time, the
// last eight overlapping the ones before.
bool HasControlByte(std::string_view text)
{
    const size_t length = text.size();
    if (length < 8)
    {
        for (char ch : text)
        {
            const unsigned char byte = static_cast<unsigned char>(ch);
            if (byte < 0x20 || byte == 0x7F)
                return true;
        }
        return false;
    }
    uint64_t word;
    for (size_t i = 0; i + 8 < length; i += 8)
    {
        std::memcpy(&word, text.data() + i, 8);
        if (WordHasControlByte(word))
            return true;
    }
    std::memcpy(&word, text.data() + length - 8, 8);
    return WordHasControlByte(word);
}

// The bytes of a name that a cookie value carries as they are: "+" is escaped, as UrlDecode
// would read it as a space.
constexpr CPercentKept kNameSafe(false);

#if defined(__SSE2__)
__m128i Load16(const char* bytes)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
}
unsigned Mask16(__m128i bytes, char ch)
{
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(ch))));
}
#endif

// Where `name` first occurs in `text` (npos when nowhere). Sixteen starting positions at a time:
// a position is tried only when its byte is the name's first and the byte where the name would
// end is its last; only those are compared whole. Nothing is read outside `text`.
[[gnu::always_inline]] inline size_t FindName(std::string_view text, std::string_view name)
{
#if defined(__SSE2__)
    const size_t m = name.size();
    if (m >= 2 && text.size() >= m)
    {
        const char* const h = text.data();
        const size_t size = text.size();
        const size_t last = size - m; // the last position where the name can begin
        // The candidates among the sixteen positions from `at` on, `skip` of them already tried.
        const auto tryBlock = [&](size_t at, unsigned skip) -> size_t
        {
            unsigned candidates =
                (Mask16(Load16(h + at), name[0]) & Mask16(Load16(h + at + m - 1), name[m - 1])) >>
                skip << skip;
            for (; candidates != 0; candidates &= candidates - 1)
            {
                const size_t p = at + static_cast<size_t>(__builtin_ctz(candidates));
                if (std::memcmp(h + p, name.data(), m) == 0)
                    return p;
            }
            return std::string_view::npos;
        };
        size_t at = 0;
        // Two blocks a step while they lie inside the text (both loads of a block do while
        // at + 15 <= last), one test for both; then one.
        for (; at + 31 <= last; at += 32)
        {
            const __m128i first = _mm_set1_epi8(name[0]);
            const __m128i lastByte = _mm_set1_epi8(name[m - 1]);
            const __m128i both =
                _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(Load16(h + at), first),
                                           _mm_cmpeq_epi8(Load16(h + at + m - 1), lastByte)),
                             _mm_and_si128(_mm_cmpeq_epi8(Load16(h + at + 16), first),
                                           _mm_cmpeq_epi8(Load16(h + at + 16 + m - 1), lastByte)));
            if (_mm_movemask_epi8(both) == 0)
                continue;
            for (const size_t block : {at, at + 16})
            {
                const size_t found = tryBlock(block, 0);
                if (found != std::string_view::npos)
                    return found;
            }
        }
        for (; at + 15 <= last; at += 16)
        {
            const size_t found = tryBlock(at, 0);
            if (found != std::string_view::npos)
                return found;
        }
        if (at > last)
            return std::string_view::npos;
        if (last >= 15)
            return tryBlock(last - 15, static_cast<unsigned>(at - (last - 15)));
        // A text too short for one block: its few positions one by one.
        for (; at <= last; ++at)
        {
            if (h[at] == name[0] && std::memcmp(h + at, name.data(), m) == 0)
                return at;
        }
        return std::string_view::npos;
    }
#endif
    return text.find(name);
}

// The length of `text` up to its first ";", sixteen bytes at a time.
[[gnu::always_inline]] inline size_t UpToSemicolon(std::string_view text)
{
#if defined(__SSE2__)
    const char* const h = text.data();
    const size_t size = text.size();
    size_t at = 0;
    for (; at + 16 <= size; at += 16)
    {
        const unsigned found = Mask16(Load16(h + at), ';');
        if (found != 0)
            return at + static_cast<size_t>(__builtin_ctz(found));
    }
    if (at == size)
        return size;
    if (size >= 16)
    {
        // The last sixteen bytes, of which those before `at` were looked at already.
        const size_t from = size - 16;
        const unsigned found = Mask16(Load16(h + from), ';') >> (at - from);
        return found != 0 ? at + static_cast<size_t>(__builtin_ctz(found)) : size;
    }
    for (; at < size && h[at] != ';'; ++at)
    {
    }
    return at;
#else
    const size_t end = text.find(';');
    return end == std::string_view::npos ? text.size() : end;
#endif
}

[[gnu::always_inline]] inline std::string_view FindValue(std::string_view header,
                                                         std::string_view name)
{
    const size_t found = FindName(header, name);
    if (found == std::string_view::npos)
        return {};
    const std::string_view rest = header.substr(found + name.size());
    return rest.substr(0, UpToSemicolon(rest));
}

// A user name as a cookie value carries it, decoded.
struct CDecodedName
{
    size_t length;   // of the decoded name
    bool hasControl; // the decoded name holds a control byte (HasControlByte)
};

#if defined(__SSE2__)
// The bytes of sixteen that decoding or the control-byte test must look at, one bit each: "+",
// "%", and the control bytes (below 0x20, NUL among them, and 0x7F).
unsigned SpecialNameBytes(__m128i bytes)
{
    const __m128i low = _mm_set1_epi8(0x1F);
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(bytes, low), low);
    const __m128i marks = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('+')),
                                       _mm_cmpeq_epi8(bytes, _mm_set1_epi8('%')));
    const __m128i del = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(0x7F));
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(control, marks), del)));
}
#endif

// The name of a cookie value (its bytes from `offset` on, after the signature and the expiry)
// decoded into `out` as UrlDecode decodes it, and tested for control bytes as HasControlByte
// tests it, in one pass of sixteen bytes at a time that stops only at "+", "%" and control
// bytes. The value's bytes before the name make the sixteen that end the name readable however
// short it is.
CDecodedName DecodeName(std::string_view value, size_t offset, char* out)
{
#if defined(__SSE2__)
    static_assert(kSignatureLength + kExpiryLength >= 16);
    const char* const in = value.data() + offset;
    const size_t n = value.size() - offset;
    size_t i = 0;
    size_t w = 0; // never ahead of i
    bool control = false;
    while (i < n)
    {
        const size_t left = n - i;
        if (left >= 16)
        {
            const __m128i bytes = Load16(in + i);
            const unsigned special = SpecialNameBytes(bytes);
            // Stored whole: w + 16 <= i + 16 <= n, inside the output.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + w), bytes);
            if (special == 0)
            {
                i += 16;
                w += 16;
                continue;
            }
            const auto plain = static_cast<size_t>(__builtin_ctz(special));
            i += plain;
            w += plain;
        }
        else
        {
            const unsigned special =
                SpecialNameBytes(Load16(in + n - 16)) >> static_cast<unsigned>(16 - left);
            const size_t plain = special == 0 ? left : static_cast<size_t>(__builtin_ctz(special));
            CopyBytes(out + w, in + i, plain);
            i += plain;
            w += plain;
            if (i == n)
                break;
        }
        char ch = in[i];
        if (ch == '+')
        {
            ch = ' ';
        }
        else if (ch == '%' && i + 2 < n)
        {
            const int high = HexDigitValue(in[i + 1]);
            const int low = HexDigitValue(in[i + 2]);
            if (high >= 0 && low >= 0)
            {
                ch = static_cast<char>(high * 16 + low);
                i += 2;
            }
        }
        const auto byte = static_cast<unsigned char>(ch);
        if (byte == 0)
            break; // the decoded name ends at its first NUL
        control |= byte < 0x20 || byte == 0x7F;
        out[w++] = ch;
        ++i;
    }
    return CDecodedName{w, control};
#else
    const size_t length = UrlDecode(value.substr(offset), out);
    return CDecodedName{length, HasControlByte(std::string_view(out, length))};
#endif
}

} // namespace

namespace
{

// ConstantTimeEquals of two signatures' 32 digits.
[[gnu::always_inline]] inline bool SignaturesEqual(const char* a, const char* b)
{
#if defined(__SSE2__)
    // In two registers: the differences gathered, then tested once.
    const __m128i difference = _mm_or_si128(_mm_xor_si128(Load16(a), Load16(b)),
                                            _mm_xor_si128(Load16(a + 16), Load16(b + 16)));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(difference, _mm_setzero_si128())) == 0xFFFF;
#else
    return ConstantTimeEquals(std::string_view(a, kSignatureLength),
                              std::string_view(b, kSignatureLength));
#endif
}

// True when `signature` is the one that `secret` makes for (expiry, name), and the name can be
// handed on. Out of line: only a cookie that the current secret did not sign comes here.
[[gnu::noinline]] bool SignedWith(const CMd5Prefix& secret, std::string_view signature,
                                  std::string_view expiryText, std::string_view name,
                                  EDigestFailure& failure)
{
    Md5HexDigits expected;
    return SignExpiryText(secret, expiryText, name, expected, &failure) &&
           SignaturesEqual(signature.data(), expected) && !HasControlByte(name);
}

} // namespace

std::string_view FindCookieValue(std::string_view header, std::string_view name)
{
    return FindValue(header, name);
}

CSessionCookieReading ReadSessionCookie(std::string_view cookieHeader, const CMd5Prefix& secret,
                                        int64_t now, CUserName& user, const CMd5Prefix* previous)
{
    CSessionCookieReading reading;
    const std::string_view value = FindValue(cookieHeader, kSessionCookieName);
    if (value.size() < kShortestValue)
        return reading; // kMissing
    reading.state = ESessionCookie::kInvalid;
    // Longer than any Cookie header a server hands over: no cookie the login pages minted, and
    // no room for its name.
    if (value.size() - (kSignatureLength + kExpiryLength) > CUserName::kCapacity)
        return reading;

    const std::string_view signature = value.substr(0, kSignatureLength);
    // The signature covers the expiry's decimal text: the field itself when it is ten digits
    // without a leading zero, else the number as read written anew.
    std::string_view expiryText = value.substr(kSignatureLength, kExpiryLength);
    char decimal[kDecimalCapacity];
    if (!ReadTenDigits(expiryText, reading.expiry))
    {
        reading.expiry = ReadExpiry(expiryText);
        expiryText = std::string_view(decimal, WriteDecimal(reading.expiry, decimal));
    }
    const CDecodedName decoded = DecodeName(value, kSignatureLength + kExpiryLength, user.Buffer());
    user.SetLength(decoded.length);
    const std::string_view name = user.View();

    Md5HexDigits expected;
    const bool made = SignExpiryText(secret, expiryText, name, expected, &reading.digestFailure);
    // A digest that cannot be made matches no signature. A name with a control byte could not be
    // handed on in a header, so it is no identity, whoever signed it.
    if (!made || !SignaturesEqual(signature.data(), expected) || decoded.hasControl)
    {
        // During a rotation, the secret that signed the cookies still in circulation.
        if (made && previous != nullptr &&
            SignedWith(*previous, signature, expiryText, name, reading.digestFailure))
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

char* WriteCookieValue(char* out, const CMd5Prefix& secret, int64_t expiry, std::string_view user)
{
    // The expiry is written where it goes, after the signature's place; the signature covers it.
    char* const expiryText = out + kSignatureLength;
    const size_t expiryLength = WriteDecimal(expiry, expiryText);
    Md5HexDigits signature;
    char* end = out;
    if (SignExpiryText(secret, std::string_view(expiryText, expiryLength), user, signature,
                       nullptr))
    {
        std::memcpy(out, signature, kSignatureLength);
        end += kSignatureLength + expiryLength;
    }
    else
    {
        // No signature: the expiry moves to the front.
        std::memmove(out, expiryText, expiryLength);
        end += expiryLength;
    }
    return WritePercentEncoded(end, user, kNameSafe);
}

void AppendCookieValue(std::string& out, const CMd5Prefix& secret, int64_t expiry,
                       std::string_view user)
{
    const size_t start = out.size();
    out.resize(start + MintedValueCapacity(user.size()));
    char* const end = WriteCookieValue(out.data() + start, secret, expiry, user);
    out.resize(static_cast<size_t>(end - out.data()));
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
#if defined(__SSE2__)
    if (a.size() == sizeof(Md5HexDigits))
        return SignaturesEqual(a.data(), b.data());
#endif
    // Every byte is looked at, eight at a time; the differences are gathered, never tested one
    // by one. The empty assembly statement hides the gathered value from the compiler after
    // each step, so that it cannot add an early exit once a difference is found.
    uint64_t difference = 0;
    size_t i = 0;
    for (; i + 8 <= a.size(); i += 8)
    {
        uint64_t x;
        uint64_t y;
        std::memcpy(&x, a.data() + i, 8);
        std::memcpy(&y, b.data() + i, 8);
        difference |= x ^ y;
        __asm__("" : "+r"(difference));
    }
    for (; i < a.size(); ++i)
    {
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
        __asm__("" : "+r"(difference));
    }
    return difference == 0;
}
