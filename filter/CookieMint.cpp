/*
 * Makes the session cookie's text and finds it again in a Cookie header. The expiry becomes
 * decimal text, two nested digests give the signature, and the value is signature, expiry and name
 * run together without separators. One set of functions takes the whole secret and returns
 * CString; the other starts from a secret already absorbed and can append to a std::string. Both
 * share the helpers for decimal text and name encoding.
 */
#include "filter/CookieMint.h"

#include "filter/TextUtils.h"

#include <charconv>
#include <cstring>

namespace
{

// Decimal text of a signed 64-bit number, without padding.
std::string_view DecimalText(int64_t value, char (&buffer)[24])
{
    // The longest input, -9223372036854775808, takes 20 characters, so 24 are enough and the
    // conversion cannot fail. The returned view points into the caller's buffer, which must
    // outlive it.
    std::to_chars_result result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    return std::string_view(buffer, static_cast<size_t>(result.ptr - buffer));
}

bool IsNameSafe(unsigned char ch)
{
    // Plain ASCII ranges keep the answer independent of the locale; bytes from 0x80 up end in the
    // default case and get escaped.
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

template <typename Text>
void AppendNameEncoded(Text& out, std::string_view name)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : name)
    {
        // Unsigned before the shift below, since a negative char would give a negative index into
        // kHex. For ";", 0x3B, the digits are 3 and B, so "%3B" is appended.
        unsigned char byte = static_cast<unsigned char>(ch);
        if (IsNameSafe(byte))
        {
            out += ch;
        }
        else
        {
            char escape[3] = {'%', kHex[byte >> 4], kHex[byte & 0x0F]};
            out += std::string_view(escape, 3);
        }
    }
}

// Signature, decimal expiry and room for the name, in one allocation.
CString StartValue(const CString& secret, int64_t expiry, const CString& user,
                   std::string_view expiryText, int nameRoom)
{
    CString signature = MakeCookieSignature(secret, expiry, user);
    CString value;
    value.Preallocate(signature.GetLength() + static_cast<int>(expiryText.size()) + nameRoom);
    value += signature;
    value += expiryText;
    return value;
}

} // namespace

CString MakeCookieSignature(const CString& secret, int64_t expiry, const CString& user)
{
    char decimal[24];
    std::string_view expiryText = DecimalText(expiry, decimal);

    Md5HexDigits inner;
    // A failed inner digest must not leave a signature of the secret alone.
    if (!Md5Hex({secret.view(), expiryText, user.view()}, inner))
        return CString();
    Md5HexDigits outer;
    // The second digest covers the inner one's hex digits, not its raw bytes; their length comes
    // from the array, not from a terminator.
    if (!Md5Hex({secret.view(), std::string_view(inner, sizeof(inner))}, outer))
        return CString();
    return CString(outer, static_cast<int>(sizeof(outer)));
}

bool MakeCookieSignature(const CMd5Prefix& secret, int64_t expiry, std::string_view user,
                         Md5HexDigits& signature, EDigestFailure* failure)
{
    char decimal[24];
    std::string_view expiryText = DecimalText(expiry, decimal);

    Md5HexDigits inner;
    // The && skips the outer digest when the inner one failed, so unfilled digits are not hashed.
    return secret.Hex({expiryText, user}, inner, failure) &&
           secret.Hex({std::string_view(inner, sizeof(inner))}, signature, failure);
}

CString MakeCookieValue(const CString& secret, int64_t expiry, const CString& user)
{
    char decimal[24];
    std::string_view expiryText = DecimalText(expiry, decimal);
    CString value = StartValue(secret, expiry, user, expiryText, user.GetLength());
    value += user;
    return value;
}

CString CookieNameEncode(const CString& name)
{
    CString encoded;
    // An escaped byte takes three characters, so this is enough even when the whole name is
    // escaped.
    encoded.Preallocate(3 * name.GetLength());
    AppendNameEncoded(encoded, name.view());
    return encoded;
}

CString MintCookieValue(const CString& secret, int64_t expiry, const CString& user)
{
    char decimal[24];
    std::string_view expiryText = DecimalText(expiry, decimal);
    CString value = StartValue(secret, expiry, user, expiryText, 3 * user.GetLength());
    AppendNameEncoded(value, user.view());
    return value;
}

void AppendMintedCookieValue(std::string& out, const CMd5Prefix& secret, int64_t expiry,
                             std::string_view user)
{
    char decimal[24];
    std::string_view expiryText = DecimalText(expiry, decimal);
    Md5HexDigits signature;
    const bool signed_ = MakeCookieSignature(secret, expiry, user, signature);
    out.reserve(out.size() + sizeof(signature) + expiryText.size() + 3 * user.size());
    if (signed_)
        out.append(signature, sizeof(signature));
    out.append(expiryText);
    AppendNameEncoded(out, user);
}

std::string_view FindCookieValue(std::string_view header, std::string_view name)
{
    size_t found = header.find(name);
    if (found == std::string_view::npos)
        return {};
    // The result is a view into `header` and lives no longer than that text. "a=1; CORVANE=xyz;
    // b=2" searched for "CORVANE=" gives "xyz"; a cookie set to nothing looks the same as a
    // missing one.
    std::string_view rest = header.substr(found + name.size());
    size_t end = rest.find(';');
    if (end != std::string_view::npos)
        rest = rest.substr(0, end);
    return rest;
}

void AppendSessionCookie(std::string& text, std::string_view value, bool secure)
{
    text.append(kSessionCookieName).append(value);
    AppendSessionCookieAttributes(text, secure);
}

void AppendSessionCookieAttributes(std::string& text, bool secure)
{
    text.append(kSessionCookieAttributes);
    if (secure)
        text.append(kSecureCookieAttribute);
}

bool ConstantTimeEquals(std::string_view a, std::string_view b)
{
    // Also guards the loops below, which index both texts by the size of `a`.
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
        // memcpy may read from any alignment, which a cast pointer may not. A 32-digit signature
        // takes four rounds and leaves no tail for the loop below.
        std::memcpy(&x, a.data() + i, 8);
        std::memcpy(&y, b.data() + i, 8);
        difference = difference | (x ^ y);
    }
    for (; i < a.size(); ++i)
        difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}
