#include "filter/CookieMint.h"

#include "filter/TextUtils.h"

#include <cinttypes>
#include <cstdio>

namespace
{

// Decimal text of a signed 64-bit number, without padding.
std::string_view DecimalText(int64_t value, char (&buffer)[24])
{
    int n = std::snprintf(buffer, sizeof(buffer), "%" PRId64, value);
    return std::string_view(buffer, n > 0 ? static_cast<size_t>(n) : 0);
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

void AppendNameEncoded(CString& out, std::string_view name)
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

    CString inner;
    inner.Preallocate(secret.GetLength() + static_cast<int>(expiryText.size()) + user.GetLength());
    inner += secret;
    inner += expiryText;
    inner += user;
    CString digest = Md5Hex(inner);
    // A failed inner digest must not leave a signature of the secret alone.
    if (digest.IsEmpty())
        return CString();

    CString outer;
    outer.Preallocate(secret.GetLength() + digest.GetLength());
    outer += secret;
    outer += digest;
    return Md5Hex(outer);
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

void AppendSessionCookie(std::string& text, std::string_view value, bool secure)
{
    text.append(kSessionCookieName).append(value).append(kSessionCookieAttributes);
    if (secure)
        text.append(kSecureCookieAttribute);
}

bool ConstantTimeEquals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    // Every byte is looked at; the differences are gathered, never tested one by one.
    volatile unsigned char difference = 0;
    for (size_t i = 0; i < a.size(); ++i)
        difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}
