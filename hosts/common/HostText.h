// Text rules of the filter hosts that depend on no web server: header names and lines, the
// request URL, the cookie header, and the raw responses that a filter writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace isapi_host
{

// True for a non-empty HTTP token (the characters allowed in a header name).
bool IsHeaderName(std::string_view name);

// The number of token characters (those of IsHeaderName) that `text` begins with, counting no
// further than `limit`: a name is checked and measured in one pass.
size_t TokenLength(const char* text, size_t limit);

// True for "Cookie" in any case. Each byte is compared with its letter after setting bit 0x20,
// which only the letter's two cases give.
inline bool IsCookieName(std::string_view name)
{
    if (name.size() != 6)
        return false;
    uint32_t head;
    uint16_t tail;
    uint32_t cook;
    uint16_t ie;
    std::memcpy(&head, name.data(), 4);
    std::memcpy(&tail, name.data() + 4, 2);
    std::memcpy(&cook, "cook", 4);
    std::memcpy(&ie, "ie", 2);
    return ((head | 0x20202020u) ^ cook) == 0 && ((tail | 0x2020u) ^ ie) == 0;
}

// The same for a server table's key, a zero-terminated text: byte by byte, each read only when
// those before it matched (a letter, never the key's NUL).
inline bool KeyIsCookie(const char* key)
{
    return (key[0] | 0x20) == 'c' && (key[1] | 0x20) == 'o' && (key[2] | 0x20) == 'o' &&
           (key[3] | 0x20) == 'k' && (key[4] | 0x20) == 'i' && (key[5] | 0x20) == 'e' &&
           key[6] == '\0';
}

// True when text holds a carriage return or a line feed.
bool HasLineBreak(std::string_view text);

// Header names that a backend may map to one variable: equal ignoring case, with "-" and "_"
// counted as the same character.
bool HeaderNamesMatch(std::string_view a, std::string_view b);

// Equal ignoring ASCII case.
bool EqualsNoCase(std::string_view a, std::string_view b);

// The same two tests for a server table's key, a zero-terminated text, without measuring it:
// most keys of a request differ from the name in their first byte, which is compared here
// inline (bytes equal ignoring case differ at most in bit 0x20).
bool KeyEqualsNoCaseFrom(const char* key, std::string_view name);
bool KeyMatchesHeaderNameFrom(const char* key, std::string_view name);

inline bool KeyEqualsNoCase(const char* key, std::string_view name)
{
    if (name.empty())
        return key[0] == '\0';
    const unsigned char k = static_cast<unsigned char>(key[0]);
    const unsigned char n = static_cast<unsigned char>(name[0]);
    if (((k ^ n) & 0xDF) != 0)
        return false;
    // The same first byte (not NUL): the rest decides. Bytes that differ in bit 0x20 alone go to
    // the whole comparison, which tells letters from other bytes.
    if (k == n && k != 0)
        return KeyEqualsNoCaseFrom(key + 1, name.substr(1));
    return KeyEqualsNoCaseFrom(key, name);
}

inline bool KeyMatchesHeaderName(const char* key, std::string_view name)
{
    if (!name.empty())
    {
        const unsigned char k = key[0] == '_' ? '-' : static_cast<unsigned char>(key[0]);
        const unsigned char n = name[0] == '_' ? '-' : static_cast<unsigned char>(name[0]);
        if (((k ^ n) & 0xDF) != 0)
            return false;
    }
    return KeyMatchesHeaderNameFrom(key, name);
}

struct HeaderLine
{
    std::string_view name;
    std::string_view value; // blanks around it removed
};

// Splits "Name: value\r\n" lines (a last line may lack its line end). Returns false, with
// lines left incomplete, when a line is not a header line (no colon, a name that is not a
// token, a lone carriage return or a folded line); empty input gives no lines and true.
bool ParseHeaderLines(std::string_view text, std::vector<HeaderLine>& lines);

// One step of ParseHeaderLines: cuts the next header line off `text` (blank lines are skipped).
enum class HeaderLineStep
{
    kLine,      // `line` holds it
    kEnd,       // no more lines
    kMalformed, // a line that is not a header line
};
HeaderLineStep NextHeaderLine(std::string_view& text, HeaderLine& line);

// The lines of ParseHeaderLines without a heap allocation: every line is checked first, then
// each(line) is called for each, in order. False, with no call made, when a line is not a header
// line.
template <class Each>
bool ForEachHeaderLine(std::string_view text, Each&& each)
{
    constexpr size_t kHeld = 8;
    // Left unset until a line is held: most responses hold one line.
    union Held
    {
        Held() {}
        HeaderLine line;
    };
    Held held[kHeld];
    size_t count = 0;
    std::string_view rest = text;
    HeaderLine line;
    for (HeaderLineStep step; (step = NextHeaderLine(rest, line)) != HeaderLineStep::kEnd;)
    {
        if (step == HeaderLineStep::kMalformed)
            return false;
        if (count < kHeld)
            held[count].line = line;
        ++count;
    }
    if (count <= kHeld)
    {
        for (size_t i = 0; i < count; ++i)
            each(held[i].line);
        return true;
    }
    rest = text; // more lines than held here: cut them once more
    while (NextHeaderLine(rest, line) == HeaderLineStep::kLine)
        each(line);
    return true;
}

// The request URL as the client sent it in its request line: the origin form as it is, and for
// the absolute form ("http://host/path?query", also "http:/path" without an authority) only its
// path and query ("/" when the path is empty). The authority form and "*" are given as they are.
std::string_view RequestLineUrl(std::string_view uri);

// True when Apache reads the request path `path` (zero-terminated, without its query) as it is:
// it begins with "/" and holds no "%" (nothing to decode), no "." or ".." segment (nothing to
// resolve) and, when slashes are merged (MergeSlashes On), no "//" (nothing to merge), so that
// every step of Apache's normalization (ap_normalize_path, ap_unescape_url_ex, under any
// AllowEncodedSlashes) leaves it unchanged. Sets `length` to its length then. False for any
// other path, which may still read as itself: it is one scan with no copy, not that reading.
bool PathReadAsSent(const char* path, bool mergeSlashes, size_t& length);

// Appends pieces of a value to a caller's buffer of `size` bytes while counting the whole
// length, so that a value that does not fit is detected without any allocation.
class BoundedWriter
{
public:
    BoundedWriter(char* buffer, size_t size) : m_buffer(buffer), m_size(size) {}
    // (Inline: every value read is written with it.)
    void Append(std::string_view piece)
    {
        if (m_length < m_size && !piece.empty())
        {
            const size_t room = m_size - m_length;
            std::memcpy(m_buffer + m_length, piece.data(),
                        piece.size() < room ? piece.size() : room);
        }
        m_length += piece.size();
    }
    // Appends a Cookie header value (zero-terminated), writing "; " for every ", " between the
    // cookies of separate Cookie header lines that the server has already joined with ", ".
    // Most cookie headers hold no comma: the value is then read once before it is copied.
    void AppendCookies(const char* value)
    {
        const char* comma = strchrnul(value, ',');
        if (*comma == '\0') [[likely]]
            Append(std::string_view(value, static_cast<size_t>(comma - value)));
        else
            AppendCookiesFrom(value, comma);
    }
    // The length of the whole value and its terminating zero byte.
    size_t Needed() const { return m_length + 1; }
    // Terminates the value; false when it did not fit (value and zero byte).
    bool Finish();

private:
    // AppendCookies from the first comma of `value` on.
    void AppendCookiesFrom(const char* value, const char* comma);

    char* m_buffer;
    size_t m_size;
    size_t m_length = 0;
};

// A complete raw HTTP/1.x response as a filter writes it.
struct RawResponse
{
    int status = 0;
    std::string_view reason;
    std::vector<HeaderLine> headers;
    std::string_view body;
};

// Parses "HTTP/1.x NNN reason", header lines and the empty line (CRLF or LF line ends), the
// rest being the body. False when the text is not such a response.
bool ParseRawResponse(std::string_view text, RawResponse& response);

// Reads only the status code of a raw response; 0 when there is none.
int RawResponseStatus(std::string_view text);

// Headers of a raw response that describe the HTTP/1 connection or framing and so cannot be
// carried over to another protocol.
bool IsConnectionHeader(std::string_view name);

} // namespace isapi_host
