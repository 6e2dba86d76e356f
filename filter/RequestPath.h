// The request path that the gate's path rules test: the path the web server will actually serve
// for a request URL, not the URL as the client spelled it.
//
// Normalization of a URL:
//   1. the query (from the first "?") and any fragment (from the first "#") are left out;
//   2. percent-escapes are decoded once ("+" stays "+": it means a space only in a query);
//   3. runs of "/" are merged and "." and ".." segments are resolved as RFC 3986 5.2.4 does;
//   4. the letters A-Z are lower-cased; every other byte stays as it is.
//
// A path that the web server has already decoded and resolved itself (its own reading of the
// request) goes through the same steps without 1 and 2: a "?", "#" or "%" in it is a character
// of the path, and a "%" makes it unsafe, as one left after decoding does in a URL.
//
// Some URLs cannot be normalized without guessing how the server will read them. Normalization
// then still produces a best-effort path (backslashes and encoded slashes read as "/", ".." kept
// at the root, Windows name tails dropped) so that the blocked path can be tested, but it reports
// the URL as unsafe, and an unsafe URL is never exempt from the session check. Unsafe are:
//   - a URL that does not begin with "/";
//   - a ".." that climbs above the root;
//   - an escape that decodes to NUL or "/";
//   - a "%" that survives decoding: an escape that decodes to "%" (double encoding, which a
//     server that decodes twice reads differently), a malformed escape, or a "%u" escape that
//     some servers decode as a UTF-16 unit;
//   - any backslash, literal or encoded: one server reads it as "/", another as a name
//     character, and only refusing it is safe under both readings;
//   - a segment that ends in "." or " " or holds ":" (Windows drops the tail, or reads a file
//     stream): "owaauth.dll." would otherwise be served as owaauth.dll. The best-effort path
//     drops the tail but keeps the segment, even when nothing is left of it ("...", " ", ":x"),
//     so that a ".." after it removes it, as a server that takes it for a name does;
//   - an empty segment ("//") anywhere before a "..": a server that does not merge slashes
//     removes the empty segment, at once or once the segments after it are gone, where this
//     reading removes a named one ("/a//b/../../c" is "/a/c" there, "/c" here);
//   - a segment that is "." or ".." once its ";parameters" are removed ("..;x"): servlet
//     containers read it as the dot segment, other servers as a name. The best-effort path of
//     a URL resolves it as the dot segment; that of a decoded path keeps it as a name;
//   - an overlong UTF-8 form (bytes C0, C1, E0 80-9F, F0 80-8F), which old servers decode to
//     "/", "." or "\";
//   - a URL longer than the output buffer.
//
// Some servers read the same path differently from the reading above: a backslash as a name
// character, or "//" as an empty segment that a following ".." removes. A variant reading gives
// the path as such a server serves it; the blocked path is tested under it too. It changes
// nothing for a path without backslashes or a "//" before "..".
//
// The function is pure and allocates nothing; the output never exceeds the length of the input.
#pragma once

#include "filter/ServerBuffer.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// Why a URL is unsafe to normalize; a bit set. Zero: the normalized path is exact.
enum RequestPathFlags : uint32_t
{
    kPathSafe = 0,
    kPathNotAbsolute = 1u << 0,
    kPathAboveRoot = 1u << 1,
    kPathEncodedNul = 1u << 2,
    kPathEncodedSlash = 1u << 3,
    kPathBackslash = 1u << 4,
    kPathDoubleEncoded = 1u << 5,
    kPathBadEscape = 1u << 6,
    kPathWindowsName = 1u << 7,
    kPathOverlongUtf8 = 1u << 8,
    kPathTooLong = 1u << 9,
    kPathEmptyBeforeDotDot = 1u << 10,
    kPathDotParameter = 1u << 11,
};

// What the text to normalize is.
enum class RequestPathInput
{
    kUrl,         // a request URL as the client sent it: query cut, escapes decoded
    kDecodedPath, // a path the server has already decoded: taken byte for byte
};

// How a server that reads separators otherwise reads a path; the default is the reading above.
struct RequestPathVariant
{
    bool backslashIsName = false;    // "\\" is a character of a name, not a separator
    bool keepsEmptySegments = false; // "//" is kept, and ".." after it removes the empty segment
};

struct RequestPathResult
{
    size_t length = 0;  // bytes written to the output (no terminator is written)
    uint32_t flags = 0; // RequestPathFlags; 0 when safe

    bool IsSafe() const { return flags == kPathSafe; }
};

// Normalizes `url` into `out` (capacity `capacity` bytes). When `url` is longer than the
// capacity nothing is written and kPathTooLong is set. `out` may not overlap `url`.
RequestPathResult NormalizeRequestPath(std::string_view url, char* out, size_t capacity,
                                       RequestPathInput input = RequestPathInput::kUrl,
                                       RequestPathVariant variant = {});

// The same normalization without the shortcut that reads a plain path in one pass: every step is
// taken for every URL. The results are the same; tests compare the two.
RequestPathResult NormalizeRequestPathFully(std::string_view url, char* out, size_t capacity,
                                            RequestPathInput input = RequestPathInput::kUrl,
                                            RequestPathVariant variant = {});

// A normalized path in its own fixed buffer, for use on the stack: no heap allocation.
class CRequestPath
{
public:
    // Large enough for every URL the server hands over in its read buffer.
    static constexpr size_t kCapacity = kServerBufferSize;

    explicit CRequestPath(std::string_view url, RequestPathInput input = RequestPathInput::kUrl,
                          RequestPathVariant variant = {})
        : m_result(NormalizeRequestPath(url, m_buffer, kCapacity, input, variant))
    {
    }
    CRequestPath(const CRequestPath&) = delete;
    CRequestPath& operator=(const CRequestPath&) = delete;

    // The normalized (or, when unsafe, best-effort) lower-cased path.
    std::string_view View() const { return std::string_view(m_buffer, m_result.length); }
    bool IsSafe() const { return m_result.IsSafe(); }
    uint32_t Flags() const { return m_result.flags; }

private:
    RequestPathResult m_result;
    char m_buffer[kCapacity];
};
