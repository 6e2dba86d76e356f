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

#if !defined(__SSE2__)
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
#endif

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
// The place of the lowest bit set in a mask of sixteen (not 0). (Through unsigned, so that the
// count is not sign-extended.)
size_t FirstBit(unsigned bits) { return static_cast<unsigned>(__builtin_ctz(bits)); }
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
        const size_t last = text.size() - m; // the last position where the name can begin
        const __m128i first = _mm_set1_epi8(name[0]);
        const __m128i final = _mm_set1_epi8(name[m - 1]);
        // The candidates among the sixteen positions from `at` on (both loads lie inside the
        // text while at + 15 <= last), and the first of them where the name is.
        const auto candidates = [&](size_t at)
        {
            return static_cast<unsigned>(
                _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(Load16(h + at), first),
                                                _mm_cmpeq_epi8(Load16(h + at + m - 1), final))));
        };
        const auto match = [&](size_t at, unsigned found) -> size_t
        {
            for (; found != 0; found &= found - 1)
            {
                const size_t p = at + FirstBit(found);
                if (std::memcmp(h + p, name.data(), m) == 0)
                    return p;
            }
            return std::string_view::npos;
        };
        size_t at = 0;
        for (; at + 15 <= last; at += 16)
        {
            const unsigned found = candidates(at);
            if (found == 0)
                continue;
            const size_t p = match(at, found);
            if (p != std::string_view::npos)
                return p;
        }
        if (at > last)
            return std::string_view::npos;
        if (last >= 15)
        {
            // The last sixteen positions, of which those before `at` were tried already.
            const size_t from = last - 15;
            const auto skip = static_cast<unsigned>(at - from);
            return match(from, candidates(from) >> skip << skip);
        }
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
            return at + FirstBit(found);
    }
    if (at == size)
        return size;
    if (size >= 16)
    {
        // The last sixteen bytes, of which those before `at` were looked at already.
        const size_t from = size - 16;
        const unsigned found = Mask16(Load16(h + from), ';') >> (at - from);
        return found != 0 ? at + FirstBit(found) : size;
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

// The field of a value's signature and expiry, before its name.
constexpr size_t kNameOffset = kSignatureLength + kExpiryLength;
// The longest value whose name fits a CUserName.
constexpr size_t kLongestValue = kNameOffset + CUserName::kCapacity;

// The expiry field when it is ten digits without a leading zero, as every expiry of our era is:
// then its decimal text is the field itself. False for any other field.
bool ReadTenDigits(const char* field, int64_t& value)
{
#if defined(__SSE2__)
    // The sixteen bytes that end with the field; the six before it are the signature's, and
    // count for nothing. Shifted by 70, '0' to '9' are the ten highest signed bytes, so one
    // compare checks each digit, and the first for not being '0'.
    static_assert(kExpiryLength == 10 && kSignatureLength >= 6);
    const __m128i bytes = Load16(field + kExpiryLength - 16);
    const __m128i lowest =
        _mm_setr_epi8(0, 0, 0, 0, 0, 0, '1' + 69, '0' + 69, '0' + 69, '0' + 69, '0' + 69, '0' + 69,
                      '0' + 69, '0' + 69, '0' + 69, '0' + 69);
    const auto digitLanes = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpgt_epi8(_mm_add_epi8(bytes, _mm_set1_epi8(70)), lowest)));
    if ((~digitLanes & 0xFFC0u) != 0)
        return false;
    const __m128i digits = _mm_sub_epi8(bytes, _mm_set1_epi8('0'));
    // Each 16-bit lane a + 256 b (a the earlier digit) times 0x0A01 holds 10 a + b in its high
    // byte: lanes 3 to 7 the field's five pairs; the signature's three lanes become 0.
    constexpr short kPair = 0x0A01;
    const __m128i pairs = _mm_srli_epi16(
        _mm_mullo_epi16(digits, _mm_setr_epi16(0, 0, 0, kPair, kPair, kPair, kPair, kPair)), 8);
    // 32-bit lanes: 0, digits 1-2, 3-6 and 7-10.
    const __m128i fours = _mm_madd_epi16(pairs, _mm_setr_epi16(0, 0, 0, 1, 100, 1, 100, 1));
    // Each below 10000, in 16 bits: digits 1-2, and 3-10 from its two fours.
    const __m128i eights =
        _mm_madd_epi16(_mm_packs_epi32(fours, fours), _mm_setr_epi16(1, 1, 10000, 1, 0, 0, 0, 0));
    const auto high = static_cast<uint32_t>(_mm_cvtsi128_si32(eights));
    const auto low = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(eights, 4)));
    value = static_cast<int64_t>(uint64_t{high} * 100000000u + low);
    return true;
#else
    if (field[0] == '0')
        return false;
    int64_t number = 0;
    for (size_t i = 0; i < kExpiryLength; ++i)
    {
        if (field[i] < '0' || field[i] > '9')
            return false;
        number = number * 10 + (field[i] - '0');
    }
    value = number;
    return true;
#endif
}

// Whether a ";" ends the value before its name's first byte: the first 43 bytes of `value`.
bool EndsBeforeName(const char* value)
{
#if defined(__SSE2__)
    static_assert(kShortestValue == 43);
    const __m128i semicolon = _mm_set1_epi8(';');
    const __m128i found =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(Load16(value), semicolon),
                                  _mm_cmpeq_epi8(Load16(value + 16), semicolon)),
                     _mm_cmpeq_epi8(Load16(value + kShortestValue - 16), semicolon));
    return _mm_movemask_epi8(found) != 0;
#else
    return std::memchr(value, ';', kShortestValue) != nullptr;
#endif
}

// A user name as a cookie value carries it, decoded.
struct CDecodedName
{
    size_t length;   // of the decoded name
    bool hasControl; // the decoded name holds a control byte (HasControlByte)
};

#if defined(__SSE2__)
// The value of each byte as a hex digit, -1 for the others.
struct HexValues
{
    int8_t of[256];
};
constexpr HexValues MakeHexValues()
{
    HexValues values{};
    for (int ch = 0; ch < 256; ++ch)
        values.of[ch] = static_cast<int8_t>(HexDigitValue(static_cast<char>(ch)));
    return values;
}
constexpr HexValues kHexValues = MakeHexValues();

// The bytes of sixteen that decoding or the control-byte test must look at, one bit each: "+",
// "%", ";" (the value's end), and the control bytes (below 0x20, NUL among them, and 0x7F).
unsigned SpecialNameBytes(__m128i bytes)
{
    const __m128i low = _mm_set1_epi8(0x1F);
    const __m128i control = _mm_or_si128(_mm_cmpeq_epi8(_mm_max_epu8(bytes, low), low),
                                         _mm_cmpeq_epi8(bytes, _mm_set1_epi8(0x7F)));
    // "+" (0x2B) and ";" (0x3B) differ only in their 0x10 bit.
    static_assert(('+' | 0x10) == ';');
    const __m128i plusOrEnd =
        _mm_cmpeq_epi8(_mm_or_si128(bytes, _mm_set1_epi8(0x10)), _mm_set1_epi8(';'));
    const __m128i marks = _mm_or_si128(plusOrEnd, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('%')));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, marks)));
}

// The special byte at `p` decoded to `q` as UrlDecode decodes it, both moved past it; `end` is
// where the text ends. False, with nothing written, where the name ends: at ";" (the end of the
// value), or at a byte that decodes to NUL.
[[gnu::always_inline]] inline bool DecodeSpecial(const char*& p, const char* end, char*& q,
                                                 bool& control)
{
    char ch = *p;
    if (ch == ';')
        return false;
    if (ch == '+')
    {
        ch = ' ';
    }
    else if (ch == '%' && end - p > 2)
    {
        // Negative unless both are hex digits. (";" is none: an escape never reaches past the
        // value.)
        const int decoded = kHexValues.of[static_cast<unsigned char>(p[1])] * 16 |
                            kHexValues.of[static_cast<unsigned char>(p[2])];
        if (decoded >= 0)
        {
            ch = static_cast<char>(decoded);
            p += 2;
        }
    }
    const auto byte = static_cast<unsigned char>(ch);
    if (byte == 0)
        return false;
    control |= byte < 0x20 || byte == 0x7F;
    *q++ = ch;
    ++p;
    return true;
}
#endif

// The name of a cookie value, from `in` to the value's end (the first ";") or the text's end
// (`in` + `length`, at most kCapacity bytes on), decoded into `out` (a CUserName's buffer) as
// UrlDecode decodes the value's name, and tested for control bytes as HasControlByte tests it:
// one pass of sixteen bytes at a time that stops only at "+", "%", ";" and control bytes. The
// sixteen bytes before `in` must be readable (the value's signature and expiry): they let the
// last sixteen of the text be read however short it is.
CDecodedName DecodeName(const char* in, size_t length, char* out)
{
#if defined(__SSE2__)
    static_assert(kNameOffset >= 16 && CUserName::kSlack >= 16);
    const char* p = in;
    const char* const end = in + length;
    // Never ahead of p, so that sixteen bytes stored at q end within the name's length and the
    // slack after it.
    char* q = out;
    bool control = false;
    while (end - p >= 16)
    {
        const __m128i bytes = Load16(p);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q), bytes);
        const unsigned special = SpecialNameBytes(bytes);
        if (special == 0)
        {
            p += 16;
            q += 16;
            continue;
        }
        const auto plain = FirstBit(special);
        p += plain;
        q += plain;
        if (!DecodeSpecial(p, end, q, control))
            return CDecodedName{static_cast<size_t>(q - out), control};
    }
    if (p != end)
    {
        // Fewer than sixteen bytes left: the sixteen that end the text are copied once, with
        // sixteen more after them, so that the bytes from any of them on are one load; their
        // special bytes are found once.
        const char* const from = end - 16;
        alignas(16) char last[32];
        const __m128i bytes = Load16(from);
        _mm_store_si128(reinterpret_cast<__m128i*>(last), bytes);
        _mm_store_si128(reinterpret_cast<__m128i*>(last + 16), _mm_setzero_si128());
        const unsigned special = SpecialNameBytes(bytes);
        for (;;)
        {
            const auto at = static_cast<unsigned>(p - from); // 1 to 16
            const unsigned ahead = special >> at;
            const size_t plain = ahead != 0 ? FirstBit(ahead) : static_cast<size_t>(end - p);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(q), Load16(last + at));
            p += plain;
            q += plain;
            if (p == end || !DecodeSpecial(p, end, q, control))
                break;
        }
    }
    return CDecodedName{static_cast<size_t>(q - out), control};
#else
    const std::string_view text(in, length);
    const size_t decoded = UrlDecode(text.substr(0, text.find(';')), out);
    return CDecodedName{decoded, HasControlByte(std::string_view(out, decoded))};
#endif
}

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

// The reading of a cookie that the current secret did not sign, or whose signature could not be
// made (`made` false): during a rotation, the previous secret may have signed it. Out of line,
// so that a valid cookie keeps few values across its one signature.
[[gnu::noinline]] CSessionCookieReading Unsigned(CSessionCookieReading reading, bool made,
                                                 const CMd5Prefix* previous, const char* signature,
                                                 const CUserName& user, int64_t now)
{
    if (!made || previous == nullptr)
        return reading;
    // The expiry's text as signed: the field itself when it was ten digits, which is also the
    // number written anew.
    char decimal[kDecimalCapacity];
    const std::string_view expiryText(decimal, WriteDecimal(reading.expiry, decimal));
    Md5HexDigits expected;
    if (SignExpiryText(*previous, expiryText, user.View(), expected, &reading.digestFailure) &&
        SignaturesEqual(signature, expected))
        reading.state =
            reading.expiry <= now ? ESessionCookie::kExpired : ESessionCookie::kValidUnderPrevious;
    return reading;
}

// The reading of a cookie whose name holds a control byte: no identity, whoever signed it. Its
// signatures are still made as for any other cookie, for the digest failures they tell of.
[[gnu::noinline]] CSessionCookieReading
WithControlByte(CSessionCookieReading reading, const CMd5Prefix& secret, const CMd5Prefix* previous,
                std::string_view expiryText, std::string_view name)
{
    Md5HexDigits expected;
    if (SignExpiryText(secret, expiryText, name, expected, &reading.digestFailure) &&
        previous != nullptr)
        SignExpiryText(*previous, expiryText, name, expected, &reading.digestFailure);
    return reading;
}

} // namespace

std::string_view FindCookieValue(std::string_view header, std::string_view name)
{
    const size_t found = FindName(header, name);
    if (found == std::string_view::npos)
        return {};
    const std::string_view rest = header.substr(found + name.size());
    return rest.substr(0, UpToSemicolon(rest));
}

CSessionCookieReading ReadSessionCookie(std::string_view cookieHeader, const CMd5Prefix& secret,
                                        int64_t now, CUserName& user, const CMd5Prefix* previous)
{
    constexpr std::string_view kName = kSessionCookieName;
    constexpr CSessionCookieReading kMissing = {};
    constexpr CSessionCookieReading kInvalid = {.state = ESessionCookie::kInvalid};
    const size_t found = FindName(cookieHeader, kName);
    if (found == std::string_view::npos)
        return kMissing;
    // The value runs to the first ";" or the header's end. The name's decoding below finds the
    // ";" after the name's first byte; only the bytes before are looked at here.
    const size_t start = found + kName.size(); // within the header: the name was found whole
    std::string_view rest(cookieHeader.data() + start, cookieHeader.size() - start);
    if (rest.size() > kLongestValue) [[unlikely]]
    {
        // Longer than any Cookie header a server hands over: cut at ";" first, so that the name
        // is known to fit its buffer. No cookie the login pages minted is longer.
        rest = rest.substr(0, UpToSemicolon(rest));
        if (rest.size() > kLongestValue)
            return kInvalid;
    }
    if (rest.size() < kShortestValue || EndsBeforeName(rest.data()))
        return kMissing; // too short to hold a signature, an expiry and a name

    const CDecodedName decoded =
        DecodeName(rest.data() + kNameOffset, rest.size() - kNameOffset, user.Buffer());
    user.SetLength(decoded.length);
    const std::string_view name = user.View();
    // The signature covers the expiry's decimal text: the field itself when it is ten digits
    // without a leading zero, else the number as read written anew.
    const char* const field = rest.data() + kSignatureLength;
    std::string_view expiryText(field, kExpiryLength);
    char decimal[kDecimalCapacity];
    int64_t expiry;
    if (!ReadTenDigits(field, expiry)) [[unlikely]]
    {
        expiry = ReadExpiry(expiryText);
        expiryText = std::string_view(decimal, WriteDecimal(expiry, decimal));
    }

    CSessionCookieReading reading = {.expiry = expiry, .state = ESessionCookie::kInvalid};
    // A name with a control byte could not be handed on in a header.
    if (decoded.hasControl) [[unlikely]]
        return WithControlByte(reading, secret, previous, expiryText, name);
    Md5HexDigits expected;
    const bool made = SignExpiryText(secret, expiryText, name, expected, &reading.digestFailure);
    // A digest that cannot be made matches no signature.
    if (!made || !SignaturesEqual(rest.data(), expected)) [[unlikely]]
        return Unsigned(reading, made, previous, rest.data(), user, now);
    reading.state = expiry <= now ? ESessionCookie::kExpired : ESessionCookie::kValid;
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
