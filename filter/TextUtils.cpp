#include "filter/TextUtils.h"

#include "platform/base/DebugLog.h"
#include "platform/crypto/WinCrypt.h"
#include "platform/text/Ascii.h"

#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace
{

const char kUpperHex[] = "0123456789ABCDEF";
constexpr int kSecretLength = 64;
constexpr DWORD kRandomBatch = 64;
constexpr DWORD kMd5Size = 16;

// A digest as 32 lower-case hex digits. Sixteen bytes at once where the processor has SSE2:
// each nibble becomes '0' + n, plus 39 more from 10 up ('a' - '0' - 10).
void DigestToHex(const BYTE (&digest)[kMd5Size], Md5HexDigits& hex)
{
#if defined(__SSE2__)
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(digest));
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), nibble);
    const __m128i low = _mm_and_si128(bytes, nibble);
    const auto toAscii = [](__m128i n)
    {
        const __m128i letters =
            _mm_and_si128(_mm_cmpgt_epi8(n, _mm_set1_epi8(9)), _mm_set1_epi8('a' - '0' - 10));
        return _mm_add_epi8(_mm_add_epi8(n, _mm_set1_epi8('0')), letters);
    };
    const __m128i highText = toAscii(high);
    const __m128i lowText = toAscii(low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(hex), _mm_unpacklo_epi8(highText, lowText));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(hex + 16), _mm_unpackhi_epi8(highText, lowText));
#else
    static constexpr char kLowerHex[] = "0123456789abcdef";
    for (DWORD i = 0; i < kMd5Size; ++i)
    {
        hex[2 * i] = kLowerHex[digest[i] >> 4];
        hex[2 * i + 1] = kLowerHex[digest[i] & 0x0F];
    }
#endif
}

// Letters, digits and the unreserved characters $ - _ . + ! * ' ( ) , travel unchanged.
constexpr bool IsUnreserved(unsigned char ch)
{
    if ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'))
        return true;
    switch (ch)
    {
    case '$':
    case '-':
    case '_':
    case '.':
    case '+':
    case '!':
    case '*':
    case '\'':
    case '(':
    case ')':
    case ',':
        return true;
    default:
        return false;
    }
}

struct UnreservedTable
{
    bool keep[256];
    constexpr UnreservedTable() : keep()
    {
        for (int byte = 0; byte < 256; ++byte)
            keep[byte] = IsUnreserved(static_cast<unsigned char>(byte));
    }
};
constexpr UnreservedTable kUnreserved;

bool AcquireContext(HCRYPTPROV* context)
{
    if (CryptAcquireContextA(context, nullptr, nullptr, PROV_RSA_FULL,
                             CRYPT_VERIFYCONTEXT | CRYPT_MACHINE_KEYSET))
        return true;
    DebugLog("CryptAcquireContext failed");
    return false;
}

} // namespace

void AppendUrlEncoded(std::string& out, std::string_view text)
{
    // Room for the case where every byte is escaped; written through a pointer, then cut.
    const size_t start = out.size();
    out.resize(start + 3 * text.size());
    char* next = out.data() + start;
    for (char ch : text)
    {
        unsigned char byte = static_cast<unsigned char>(ch);
        if (kUnreserved.keep[byte])
        {
            *next++ = ch;
        }
        else
        {
            next[0] = '%';
            next[1] = kUpperHex[byte >> 4];
            next[2] = kUpperHex[byte & 0x0F];
            next += 3;
        }
    }
    out.resize(static_cast<size_t>(next - out.data()));
}

CString UrlEncode(const CString& text)
{
    std::string out;
    AppendUrlEncoded(out, text.view());
    return CString(std::move(out));
}

size_t UrlDecode(std::string_view in, char* out)
{
    const size_t length = in.size();
    char* next = out;
    for (size_t i = 0; i < length; ++i)
    {
        char ch = in[i];
        if (ch == '+')
        {
            ch = ' ';
        }
        else if (ch == '%' && i + 2 < length)
        {
            int high = HexDigitValue(in[i + 1]);
            int low = HexDigitValue(in[i + 2]);
            if (high >= 0 && low >= 0)
            {
                ch = static_cast<char>(high * 16 + low);
                i += 2;
            }
        }
        if (ch == '\0')
            break; // the decoded text ends at its first NUL
        *next++ = ch;
    }
    return static_cast<size_t>(next - out);
}

CString UrlDecode(const CString& text)
{
    std::string out(static_cast<size_t>(text.GetLength()), '\0');
    out.resize(UrlDecode(text.view(), out.data()));
    return CString(std::move(out));
}

namespace
{

// Logs a failure, or tells it to a caller that reports it itself.
void Fail(EDigestFailure what, EDigestFailure* failure)
{
    if (failure != nullptr)
        *failure = what;
    else
        DebugLog("%s", DigestFailureText(what));
}

// Feeds the parts, reads the digest as hex and destroys the hash; the first failure is logged
// (or told through `failure`).
bool FinishHex(HCRYPTHASH hash, std::initializer_list<std::string_view> parts, Md5HexDigits& hex,
               EDigestFailure* failure = nullptr)
{
    bool ok = true;
    for (std::string_view part : parts)
    {
        if (!CryptHashData(hash, reinterpret_cast<const BYTE*>(part.data()),
                           static_cast<DWORD>(part.size()), 0))
        {
            Fail(EDigestFailure::kHashData, failure);
            ok = false;
            break;
        }
    }
    if (ok)
    {
        BYTE digest[kMd5Size];
        DWORD size = sizeof(digest);
        if (!CryptGetHashParam(hash, HP_HASHVAL, digest, &size, 0))
        {
            Fail(EDigestFailure::kGetHashParam, failure);
            ok = false;
        }
        else
        {
            DigestToHex(digest, hex);
        }
    }
    CryptDestroyHash(hash);
    return ok;
}

} // namespace

bool Md5Hex(std::initializer_list<std::string_view> parts, Md5HexDigits& hex)
{
    HCRYPTPROV context = 0;
    if (!AcquireContext(&context))
        return false;
    bool ok = false;
    HCRYPTHASH hash = 0;
    if (!CryptCreateHash(context, CALG_MD5, 0, 0, &hash))
        DebugLog("CryptCreateHash failed");
    else
        ok = FinishHex(hash, parts, hex);
    CryptReleaseContext(context, 0);
    return ok;
}

CString Md5Hex(const CString& text)
{
    Md5HexDigits hex;
    if (!Md5Hex({text.view()}, hex))
        return CString();
    return CString(hex, static_cast<int>(sizeof(hex)));
}

CMd5Prefix::CMd5Prefix(std::string_view prefix)
{
    HCRYPTPROV context = 0;
    if (!AcquireContext(&context))
        return;
    HCRYPTHASH hash = 0;
    if (!CryptCreateHash(context, CALG_MD5, 0, 0, &hash))
    {
        DebugLog("CryptCreateHash failed");
        CryptReleaseContext(context, 0);
        return;
    }
    if (!CryptHashData(hash, reinterpret_cast<const BYTE*>(prefix.data()),
                       static_cast<DWORD>(prefix.size()), 0))
    {
        DebugLog("CryptHashData failed");
        CryptDestroyHash(hash);
        CryptReleaseContext(context, 0);
        return;
    }
    m_context = context;
    m_hash = hash;
}

CMd5Prefix::~CMd5Prefix()
{
    if (m_hash != 0)
    {
        CryptDestroyHash(m_hash);
        CryptReleaseContext(m_context, 0);
    }
}

bool CMd5Prefix::Hex(std::initializer_list<std::string_view> parts, Md5HexDigits& hex,
                     EDigestFailure* failure) const
{
    if (m_hash == 0)
        return false;
    HCRYPTHASH copy = 0;
    if (!CryptDuplicateHash(m_hash, nullptr, 0, &copy))
    {
        Fail(EDigestFailure::kDuplicateHash, failure);
        return false;
    }
    return FinishHex(copy, parts, hex, failure);
}

const char* DigestFailureText(EDigestFailure failure)
{
    switch (failure)
    {
    case EDigestFailure::kNone:
        return "";
    case EDigestFailure::kDuplicateHash:
        return "CryptDuplicateHash failed";
    case EDigestFailure::kHashData:
        return "CryptHashData failed";
    case EDigestFailure::kGetHashParam:
        return "CryptGetHashParam failed";
    }
    return "";
}

CString RandomPrintableString()
{
    HCRYPTPROV context = 0;
    if (!AcquireContext(&context))
        return CString();

    CString result;
    result.Preallocate(kSecretLength);
    while (result.GetLength() < kSecretLength)
    {
        BYTE batch[kRandomBatch];
        if (!CryptGenRandom(context, sizeof(batch), batch))
        {
            DebugLog("CryptGenRandom failed");
            break;
        }
        // Bytes outside space..tilde are dropped, not mapped, so every kept character is
        // equally likely.
        for (DWORD i = 0; i < kRandomBatch && result.GetLength() < kSecretLength; ++i)
            if (batch[i] >= 32 && batch[i] <= 126)
                result += static_cast<char>(batch[i]);
    }
    CryptReleaseContext(context, 0);
    return result;
}
