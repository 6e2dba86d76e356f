#include "filter/TextUtils.h"

#include "platform/base/DebugLog.h"
#include "platform/crypto/CryptFaults.h"
#include "platform/crypto/WinCrypt.h"
#include "platform/text/Ascii.h"
#include "platform/text/ByteCopy.h"

// The block transform of libcrypto's low-level MD5 interface: the digest from an absorbed
// prefix's chaining state costs its blocks and nothing else. (libcrypto 3 marks it deprecated in
// favour of EVP, whose contexts are allocated and reach the algorithm through a provider.)
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>
#include <string.h>

#include <bit>
#include <cstddef>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace
{

constexpr int kSecretLength = 64;
constexpr DWORD kRandomBatch = 64;
constexpr DWORD kMd5Size = 16;

#if defined(__SSE2__)
// Sixteen digest bytes as 32 lower-case hex digits at once: each nibble becomes '0' + n, plus
// 39 more from 10 up ('a' - '0' - 10).
void BytesToHex(__m128i bytes, char* hex)
{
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
}
#else
void ByteToHex(unsigned byte, char* hex)
{
    static constexpr char kLowerHex[] = "0123456789abcdef";
    hex[0] = kLowerHex[byte >> 4];
    hex[1] = kLowerHex[byte & 0x0F];
}
#endif

// A digest as 32 lower-case hex digits.
void DigestToHex(const BYTE (&digest)[kMd5Size], char* hex)
{
#if defined(__SSE2__)
    BytesToHex(_mm_loadu_si128(reinterpret_cast<const __m128i*>(digest)), hex);
#else
    for (DWORD i = 0; i < kMd5Size; ++i)
        ByteToHex(digest[i], hex + 2 * i);
#endif
}

// The digest that a chaining state holds, as hex: its four words, each least significant byte
// first (RFC 1321).
void StateToHex(const MD5_CTX& state, char* hex)
{
#if defined(__SSE2__)
    // The four words lie side by side, A first: on a little-endian machine their bytes are the
    // digest's in order.
    static_assert(offsetof(MD5_CTX, B) == offsetof(MD5_CTX, A) + 4 &&
                  offsetof(MD5_CTX, C) == offsetof(MD5_CTX, A) + 8 &&
                  offsetof(MD5_CTX, D) == offsetof(MD5_CTX, A) + 12);
    BytesToHex(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state.A)), hex);
#else
    const MD5_LONG words[4] = {state.A, state.B, state.C, state.D};
    for (int i = 0; i < 16; ++i)
        ByteToHex((words[i / 4] >> (8 * (i % 4))) & 0xFF, hex + 2 * i);
#endif
}

// Letters, digits and the unreserved characters $ - _ . + ! * ' ( ) , travel unchanged.
constexpr CPercentKept kUnreserved(true);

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
    const char* const next = WritePercentEncoded(out.data() + start, text, kUnreserved);
    out.resize(static_cast<size_t>(next - out.data()));
}

CString UrlEncode(const CString& text)
{
    std::string out;
    AppendUrlEncoded(out, text.view());
    return CString(std::move(out));
}

namespace
{

// Flags, in the top bit of its byte, the first byte of `word` (lowest address first) that
// decoding must look at: "+", "%" or NUL. (Each zero-byte test is exact up to its first flag;
// later flags may be false, and the lowest flag of the three together is a true one.)
uint64_t FirstSpecialByte(uint64_t word)
{
    constexpr uint64_t kOnes = 0x0101010101010101u;
    constexpr uint64_t kTops = 0x8080808080808080u;
    const auto zeroBytes = [](uint64_t x) { return (x - kOnes) & ~x & kTops; };
    return zeroBytes(word) | zeroBytes(word ^ ('+' * kOnes)) | zeroBytes(word ^ ('%' * kOnes));
}

} // namespace

size_t UrlDecode(std::string_view in, char* out)
{
    const size_t length = in.size();
    char* next = out;
    size_t i = 0;
    while (i < length)
    {
        if constexpr (std::endian::native == std::endian::little)
        {
            // Eight bytes at a time while none of them needs decoding. They are written whole:
            // the output is never ahead of the input, so they fit.
            if (length - i >= 8)
            {
                uint64_t word;
                std::memcpy(&word, in.data() + i, 8);
                std::memcpy(next, &word, 8);
                const uint64_t special = FirstSpecialByte(word);
                if (special == 0)
                {
                    next += 8;
                    i += 8;
                    continue;
                }
                const auto plain = static_cast<size_t>(std::countr_zero(special) / 8);
                next += plain;
                i += plain;
            }
        }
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
        ++i;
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

namespace
{

constexpr size_t kBlockSize = MD5_CBLOCK;
// The padding's least: its 0x80 byte and the message length in bits, eight bytes.
constexpr size_t kPaddingSize = 9;

// Starts a digest from the prefix's chaining state.
[[gnu::always_inline]] inline void Resume(const CMd5Prefix::Midstate& midstate, MD5_CTX& state)
{
    static_assert(offsetof(MD5_CTX, D) == offsetof(MD5_CTX, A) + 12);
    std::memcpy(&state.A, midstate.words, sizeof(midstate.words));
}

// Ends `block` (a message whose last bytes end at `end`, zeros after them) with MD5's padding:
// the 0x80 byte and the whole message's length in bits, least significant byte first.
[[gnu::always_inline]] inline void Pad(unsigned char* block, size_t end, uint64_t messageBytes)
{
    block[end] = 0x80;
    uint64_t bits = messageBytes * 8;
    if constexpr (std::endian::native == std::endian::little)
    {
        std::memcpy(block + kBlockSize - 8, &bits, 8);
    }
    else
    {
        for (size_t i = kBlockSize - 8; i < kBlockSize; ++i, bits >>= 8)
            block[i] = static_cast<unsigned char>(bits);
    }
}

// Clears a block that held secret-derived bytes, in a way the compiler may not drop as a dead
// store: the barrier tells it that the cleared memory is read.
void WipeBlock(unsigned char (&block)[kBlockSize])
{
    std::memset(block, 0, sizeof(block));
    __asm__ __volatile__("" : : "r"(block) : "memory");
}

// A digest whose message ends in one block, built in `block`: first the block's zeros and the
// prefix's last bytes (which the caller wipes once they are spent), after which its next bytes
// go from the offset returned.
[[gnu::always_inline]] inline size_t StartBlock(const CMd5Prefix::Midstate& midstate,
                                                unsigned char (&block)[kBlockSize])
{
    std::memset(block, 0, sizeof(block));
    if (midstate.tailLength != 0)
        std::memcpy(block, midstate.tail, midstate.tailLength);
    return midstate.tailLength;
}

// Then, with the message's bytes ending at `end`, the padding and the transform from the
// prefix's chaining state, which leaves the digest in `state`.
[[gnu::always_inline]] inline void FinishBlock(const CMd5Prefix::Midstate& midstate, size_t end,
                                               MD5_CTX& state, unsigned char (&block)[kBlockSize])
{
    Pad(block, end, midstate.absorbedBytes + end);
    Resume(midstate, state);
    MD5_Transform(&state, block);
}

// The digest of the prefix followed by `parts` (`length` bytes in all), left in `state`. When the
// prefix's last bytes, the parts and the padding fit in one block, that block is built in
// `block` and transformed; a longer message goes through libcrypto's buffering from the same
// chaining state, which wipes its buffer at the end.
[[gnu::always_inline]] inline void DigestParts(const CMd5Prefix::Midstate& midstate,
                                               std::initializer_list<std::string_view> parts,
                                               size_t length, MD5_CTX& state,
                                               unsigned char (&block)[kBlockSize])
{
    const size_t tail = midstate.tailLength;
    if (tail + length + kPaddingSize <= kBlockSize)
    {
        size_t end = StartBlock(midstate, block);
        for (std::string_view part : parts)
        {
            CopyBytes(block + end, part.data(), part.size());
            end += part.size();
        }
        FinishBlock(midstate, end, state, block);
        return;
    }
    Resume(midstate, state);
    const uint64_t bits = midstate.absorbedBytes * 8;
    state.Nl = static_cast<MD5_LONG>(bits & 0xFFFFFFFFu);
    state.Nh = static_cast<MD5_LONG>(bits >> 32);
    state.num = 0;
    MD5_Update(&state, midstate.tail, tail);
    for (std::string_view part : parts)
        MD5_Update(&state, part.data(), part.size());
    unsigned char digest[kMd5Size];
    MD5_Final(digest, &state);
    // The chaining words from the digest bytes, as the one-block path leaves them.
    MD5_LONG* const words[4] = {&state.A, &state.B, &state.C, &state.D};
    for (int i = 0; i < 4; ++i)
        *words[i] = static_cast<MD5_LONG>(digest[4 * i]) |
                    static_cast<MD5_LONG>(digest[4 * i + 1]) << 8 |
                    static_cast<MD5_LONG>(digest[4 * i + 2]) << 16 |
                    static_cast<MD5_LONG>(digest[4 * i + 3]) << 24;
    explicit_bzero(digest, sizeof(digest));
}

// The outer digest of a nested one, over the hex of the inner digest that `state` holds, left in
// `state`. `block` holds the prefix's last bytes at its start and zeros in every byte after them
// that the hex does not cover; the hex is written straight into it, which is then the only place
// that holds the inner digest (the outer transform overwrites the state), and it is wiped after
// the transform. `watch(hex)` makes the stand-in's calls while they are watched; its answer,
// false when one of them failed, is returned.
template <typename Watch>
[[gnu::always_inline]] inline bool DigestInnerHex(const CMd5Prefix::Midstate& midstate,
                                                  MD5_CTX& state,
                                                  unsigned char (&block)[kBlockSize], Watch watch)
{
    char* const innerHex = reinterpret_cast<char*>(block) + midstate.tailLength;
    StateToHex(state, innerHex);
    const bool made = watch(std::string_view(innerHex, sizeof(Md5HexDigits)));
    FinishBlock(midstate, midstate.tailLength + sizeof(Md5HexDigits), state, block);
    WipeBlock(block);
    return made;
}

[[gnu::always_inline]] inline size_t TotalLength(std::initializer_list<std::string_view> parts)
{
    size_t length = 0;
    for (std::string_view part : parts)
        length += part.size();
    return length;
}

} // namespace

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

    // The prefix's whole blocks compressed once; the bytes after them start every digest.
    MD5_CTX state;
    MD5_Init(&state);
    const auto* bytes = reinterpret_cast<const unsigned char*>(prefix.data());
    const size_t whole = prefix.size() - prefix.size() % kBlockSize;
    for (size_t at = 0; at < whole; at += kBlockSize)
        MD5_Transform(&state, bytes + at);
    m_midstate.words[0] = state.A;
    m_midstate.words[1] = state.B;
    m_midstate.words[2] = state.C;
    m_midstate.words[3] = state.D;
    m_midstate.absorbedBytes = whole;
    m_midstate.tailLength = prefix.size() - whole;
    if (m_midstate.tailLength != 0)
        std::memcpy(m_midstate.tail, bytes + whole, m_midstate.tailLength);
    explicit_bzero(&state, sizeof(state));
}

CMd5Prefix::~CMd5Prefix()
{
    // The chaining state stands for the secret: with it anyone could sign.
    explicit_bzero(&m_midstate, sizeof(m_midstate));
    if (m_hash != 0)
    {
        CryptDestroyHash(m_hash);
        CryptReleaseContext(m_context, 0);
    }
}

bool CMd5Prefix::WatchedCalls(std::initializer_list<std::string_view> parts,
                              EDigestFailure* failure) const
{
    HCRYPTHASH copy = 0;
    if (!CryptDuplicateHash(m_hash, nullptr, 0, &copy))
    {
        Fail(EDigestFailure::kDuplicateHash, failure);
        return false;
    }
    Md5HexDigits hex;
    const bool made = FinishHex(copy, parts, hex, failure);
    explicit_bzero(hex, sizeof(hex));
    return made;
}

bool CMd5Prefix::Hex(std::initializer_list<std::string_view> parts, Md5HexDigits& hex,
                     EDigestFailure* failure) const
{
    if (m_hash == 0)
        return false;
    if (CryptCallsWatched() && !WatchedCalls(parts, failure))
        return false;
    MD5_CTX state;
    unsigned char block[kBlockSize];
    DigestParts(m_midstate, parts, TotalLength(parts), state, block);
    if (m_midstate.tailLength != 0)
        explicit_bzero(block, m_midstate.tailLength);
    StateToHex(state, hex);
    return true;
}

bool CMd5Prefix::NestedHex(std::initializer_list<std::string_view> parts, Md5HexDigits& hex,
                           EDigestFailure* failure) const
{
    if (m_hash == 0)
        return false;
    const bool watched = CryptCallsWatched();
    if (watched && !WatchedCalls(parts, failure))
        return false;
    MD5_CTX state;
    unsigned char block[kBlockSize];
    DigestParts(m_midstate, parts, TotalLength(parts), state, block);

    // The outer digest: the prefix's last bytes and the inner digest's hex.
    const size_t tail = m_midstate.tailLength;
    const auto watch = [&](std::string_view innerHex)
    { return !watched || WatchedCalls({innerHex}, failure); };
    bool made = true;
    if (tail + sizeof(Md5HexDigits) + kPaddingSize <= kBlockSize)
    {
        StartBlock(m_midstate, block);
        made = DigestInnerHex(m_midstate, state, block, watch);
    }
    else
    {
        if (tail != 0)
            explicit_bzero(block, tail);
        Md5HexDigits inner;
        StateToHex(state, inner);
        const std::string_view innerText(inner, sizeof(inner));
        if (watched)
            made = WatchedCalls({innerText}, failure);
        DigestParts(m_midstate, {innerText}, sizeof(inner), state, block);
        explicit_bzero(inner, sizeof(inner));
        explicit_bzero(block, sizeof(block));
    }
    if (!made)
        return false;
    StateToHex(state, hex);
    return true;
}

bool CMd5Prefix::NestedHexInOneBlock(std::string_view first, std::string_view second,
                                     Md5HexDigits& hex, EDigestFailure* failure) const
{
    static_assert(kOneBlockEnd == kBlockSize - kPaddingSize);
    if (m_hash == 0)
        return false;
    // The stand-in's calls, while they are watched, as for any parts.
    const bool watched = CryptCallsWatched();
    if (watched && !WatchedCalls({first, second}, failure)) [[unlikely]]
        return false;

    alignas(16) unsigned char block[kBlockSize];
    MD5_CTX state;
    // The inner digest: the prefix's last bytes, the two parts, the padding.
    const size_t tail = StartBlock(m_midstate, block);
    CopyBytes(block + tail, first.data(), first.size());
    CopyBytes(block + tail + first.size(), second.data(), second.size());
    FinishBlock(m_midstate, tail + first.size() + second.size(), state, block);
    // The outer digest over the inner one's hex in the same block. (The hex covers the block's
    // first half from the prefix's last bytes on, which are at most 23 here and stay: only the
    // second half is cleared first.)
    std::memset(block + kBlockSize / 2, 0, kBlockSize / 2);
    const bool made = DigestInnerHex(m_midstate, state, block,
                                     [&](std::string_view innerHex)
                                     { return !watched || WatchedCalls({innerHex}, failure); });
    if (!made) [[unlikely]]
        return false;
    StateToHex(state, hex);
    return true;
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
