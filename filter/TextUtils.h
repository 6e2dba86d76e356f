// Text and digest utilities of the filter: URL encoding for cookie values, MD5 digests for the
// session cookie's signature and random printable secrets.
#pragma once

#include "platform/crypto/WinCrypt.h"
#include "platform/text/CString.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

// 32 lower-case hex digits of an MD5 digest, without a terminator.
using Md5HexDigits = char[32];

// Percent-encodes every byte outside letters, digits and $ - _ . + ! * ' ( ) , (upper-case hex).
CString UrlEncode(const CString& text);
// "+" gives a space, %XX gives byte XX; malformed escapes stay; the result ends at a NUL.
CString UrlDecode(const CString& text);
// The same into `out`, which holds at least text.size() bytes; returns the decoded length.
size_t UrlDecode(std::string_view text, char* out);
// UrlEncode of `text` appended to `out`.
void AppendUrlEncoded(std::string& out, std::string_view text);

// The bytes that percent-encoding keeps as they are, a flag for each byte value: letters, digits
// and $ - _ . ! * ' ( ) , and, when `plus` is set, "+" (which UrlDecode reads as a space).
struct CPercentKept
{
    bool keep[256];
    constexpr explicit CPercentKept(bool plus) : keep()
    {
        constexpr std::string_view kMarks = "$-_.!*'(),";
        for (int byte = 0; byte < 256; ++byte)
        {
            const char ch = static_cast<char>(byte);
            keep[byte] = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') ||
                         (ch >= 'A' && ch <= 'Z') || kMarks.find(ch) != std::string_view::npos ||
                         (plus && ch == '+');
        }
    }
};
// Writes `text` to `out` with every byte that `kept` does not keep as %XX (upper-case hex), and
// returns the end; `out` holds at least 3 * text.size() bytes.
inline char* WritePercentEncoded(char* out, std::string_view text, const CPercentKept& kept)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : text)
    {
        const auto byte = static_cast<unsigned char>(ch);
        if (kept.keep[byte])
        {
            *out++ = ch;
        }
        else
        {
            out[0] = '%';
            out[1] = kHex[byte >> 4];
            out[2] = kHex[byte & 0x0F];
            out += 3;
        }
    }
    return out;
}
// MD5 of the text's bytes as 32 lower-case hex digits; empty (after a debug line) on failure.
CString Md5Hex(const CString& text);
// The same into the caller's buffer, over the parts joined (without building the joined text).
// False (after the same debug line) on failure; the buffer is then left undefined.
bool Md5Hex(std::initializer_list<std::string_view> parts, Md5HexDigits& hex);

// Which call of a digest failed, for callers that report it themselves.
enum class EDigestFailure : unsigned char
{
    kNone,
    kDuplicateHash, // "CryptDuplicateHash failed"
    kHashData,      // "CryptHashData failed"
    kGetHashParam,  // "CryptGetHashParam failed"
};
const char* DigestFailureText(EDigestFailure failure);

// An MD5 state that has absorbed a fixed prefix (a secret that starts every digest) once, at
// start-up: its whole 64-byte blocks are compressed then, and each digest of prefix + tail
// compresses only what follows them. A tail that fits in one block with the prefix's last bytes
// and the padding costs one block transform and no hash object. Any number of threads may
// digest with one object at once; it never changes after construction.
//
// The prefix is absorbed through the CryptoAPI stand-in as well, so that a provider failure
// there leaves the object not valid, as Md5Hex reports it. While a test watches the stand-in's
// calls (CryptFaults.h), every digest also makes the calls of a duplicated hash object (duplicate,
// hash, read, destroy), so that tests count them and make them fail as before; the digest itself
// always comes from the block transform.
class CMd5Prefix
{
public:
    // A failure is logged as Md5Hex logs it; the object is then not valid.
    explicit CMd5Prefix(std::string_view prefix);
    ~CMd5Prefix();
    CMd5Prefix(const CMd5Prefix&) = delete;
    CMd5Prefix& operator=(const CMd5Prefix&) = delete;

    bool IsValid() const { return m_hash != 0; }
    // MD5 of the prefix followed by the parts, as hex digits into `hex`. False on failure, or
    // when the object is not valid: the failed call is logged, or, when `failure` is given,
    // told there instead.
    bool Hex(std::initializer_list<std::string_view> parts, Md5HexDigits& hex,
             EDigestFailure* failure = nullptr) const;
    // Two digests nested: MD5 of the prefix followed by the hex digits of MD5 of the prefix
    // followed by the parts, md5hex(prefix + md5hex(prefix + parts)). The inner digest is
    // secret-derived: it never leaves the object's working memory, which is wiped. Failures as
    // for Hex.
    bool NestedHex(std::initializer_list<std::string_view> parts, Md5HexDigits& hex,
                   EDigestFailure* failure = nullptr) const;
    // The same for two parts (a cookie's signature: its expiry and its name), with nothing but
    // the two block transforms and the bytes they read when each digest's last bytes fit one
    // block with the padding.
    bool NestedHex(std::string_view first, std::string_view second, Md5HexDigits& hex,
                   EDigestFailure* failure = nullptr) const
    {
        const size_t tail = m_midstate.tailLength;
        if (tail + first.size() + second.size() <= kOneBlockEnd &&
            tail + sizeof(Md5HexDigits) <= kOneBlockEnd)
            return NestedHexInOneBlock(first, second, hex, failure);
        return NestedHex({first, second}, hex, failure);
    }

    // The chaining state after the prefix's whole blocks, and the bytes after them.
    struct Midstate
    {
        uint32_t words[4];
        uint64_t absorbedBytes; // in whole blocks
        unsigned char tail[64];
        size_t tailLength; // below 64
    };

private:
    // The most bytes of a message's last block before MD5's padding (the 0x80 byte and the
    // length, eight bytes).
    static constexpr size_t kOneBlockEnd = 64 - 9;

    // NestedHex of two parts whose digests take one block each.
    bool NestedHexInOneBlock(std::string_view first, std::string_view second, Md5HexDigits& hex,
                             EDigestFailure* failure) const;
    // The calls a digest of `parts` makes through the stand-in, while they are watched.
    bool WatchedCalls(std::initializer_list<std::string_view> parts, EDigestFailure* failure) const;

    HCRYPTPROV m_context = 0;
    HCRYPTHASH m_hash = 0; // the absorbed prefix, in the stand-in
    Midstate m_midstate = {};
};

// 64 random characters from 32 to 126; shorter (after a debug line) when the source fails.
CString RandomPrintableString();
