/*
 * Makes and checks the sign-in form's token. A random cookie value goes through HMAC under the
 * site's secret, and the check computes the same token again, so no token is stored. A failure on
 * the way gives an empty string, which the check refuses.
 */
#include "signin/Csrf.h"

#include "filter/SessionCookie.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace signin
{

namespace
{

constexpr char kHex[] = "0123456789abcdef";

std::string Hex(const unsigned char* bytes, size_t length)
{
    std::string text;
    text.reserve(2 * length);
    for (size_t i = 0; i < length; ++i)
    {
        // High half first: 0x4f gives "4f". IsPreSignInValue accepts lower case only, so kHex must
        // stay lower case.
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 15];
    }
    return text;
}

// Keeps the token apart from any other use of the secret.
constexpr std::string_view kPurpose = "ostra-signin-form-token:";

} // namespace

std::string NewPreSignInValue()
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1)
        return std::string();
    return Hex(bytes, sizeof(bytes));
}

bool IsPreSignInValue(std::string_view value)
{
    // Two digits for each of the 16 bytes in NewPreSignInValue.
    if (value.size() != 32)
        return false;
    for (char ch : value)
    {
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')))
            return false;
    }
    return true;
}

std::string FormToken(std::string_view secret, std::string_view preValue)
{
    if (secret.empty() || !IsPreSignInValue(preValue))
        return std::string();
    std::string message(kPurpose);
    message += preValue;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest,
             &length) == nullptr)
        return std::string();
    return Hex(digest, length);
}

bool CheckFormToken(std::string_view secret, std::string_view preValue, std::string_view token)
{
    const std::string expected = FormToken(secret, preValue);
    // Without the empty test, a failed HMAC would match an empty posted token.
    return !expected.empty() && ConstantTimeEquals(expected, token);
}

} // namespace signin
