#include "hosts/common/HostText.h"

#include "platform/text/Ascii.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace isapi_host
{
namespace
{

// Character classes by table: a header name is checked and compared on every request.
struct CharTables
{
    char lower[256];
    bool token[256];
};

constexpr CharTables MakeCharTables()
{
    CharTables t{};
    for (int c = 0; c < 256; ++c)
    {
        t.lower[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        // tchar of RFC 9110: visible ASCII except the separators.
        t.token[c] = c > 32 && c < 127;
    }
    for (const char* s = "()<>@,;:\\\"/[]?={}"; *s != '\0'; ++s)
        t.token[static_cast<unsigned char>(*s)] = false;
    return t;
}

constexpr CharTables kChars = MakeCharTables();

char Lower(char c) { return kChars.lower[static_cast<unsigned char>(c)]; }

bool IsTokenChar(unsigned char c) { return kChars.token[c]; }

// Cuts the next line off text; the line end ("\r\n" or "\n") is not part of the line. False
// when text holds no line end (the rest is then the line).
bool NextLine(std::string_view& text, std::string_view& line)
{
    size_t lf = text.find('\n');
    if (lf == std::string_view::npos)
    {
        line = text;
        text = {};
        return false;
    }
    line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    text.remove_prefix(lf + 1);
    return true;
}

bool ParseOneHeader(std::string_view line, HeaderLine& header)
{
    size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return false;
    header.name = line.substr(0, colon);
    header.value = TrimBlanks(line.substr(colon + 1));
    // A line never holds a line feed (NextLine cuts at each): only a lone carriage return can
    // be left in it.
    return IsHeaderName(header.name) &&
           (header.value.empty() ||
            std::memchr(header.value.data(), '\r', header.value.size()) == nullptr);
}

} // namespace

bool IsHeaderName(std::string_view name)
{
    if (name.empty())
        return false;
    for (char c : name)
        if (!IsTokenChar(static_cast<unsigned char>(c)))
            return false;
    return true;
}

size_t TokenLength(const char* text, size_t limit)
{
    // Four bytes a step, ending at the first byte that is no token character (the zero byte is
    // none, so no byte after the text is read), then one at a time.
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t length = 0;
    for (; limit - length >= 4; length += 4)
    {
        if (!IsTokenChar(bytes[length]))
            return length;
        if (!IsTokenChar(bytes[length + 1]))
            return length + 1;
        if (!IsTokenChar(bytes[length + 2]))
            return length + 2;
        if (!IsTokenChar(bytes[length + 3]))
            return length + 3;
    }
    while (length < limit && IsTokenChar(bytes[length]))
        ++length;
    return length;
}

bool HasLineBreak(std::string_view text)
{
    return !text.empty() && (std::memchr(text.data(), '\r', text.size()) != nullptr ||
                             std::memchr(text.data(), '\n', text.size()) != nullptr);
}

bool EqualsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i]))
            return false;
    return true;
}

bool HeaderNamesMatch(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
    {
        char x = a[i] == '_' ? '-' : Lower(a[i]);
        char y = b[i] == '_' ? '-' : Lower(b[i]);
        if (x != y)
            return false;
    }
    return true;
}

bool KeyEqualsNoCaseFrom(const char* key, std::string_view name)
{
    for (size_t i = 0; i < name.size(); ++i)
    {
        if (key[i] == '\0' || Lower(key[i]) != Lower(name[i]))
            return false;
    }
    return key[name.size()] == '\0';
}

bool KeyMatchesHeaderNameFrom(const char* key, std::string_view name)
{
    for (size_t i = 0; i < name.size(); ++i)
    {
        if (key[i] == '\0')
            return false;
        char x = key[i] == '_' ? '-' : Lower(key[i]);
        char y = name[i] == '_' ? '-' : Lower(name[i]);
        if (x != y)
            return false;
    }
    return key[name.size()] == '\0';
}

HeaderLineStep NextHeaderLine(std::string_view& text, HeaderLine& header)
{
    while (!text.empty())
    {
        std::string_view line;
        NextLine(text, line);
        if (line.empty())
            continue; // a blank line between or after the header lines carries nothing
        if (line.front() == ' ' || line.front() == '\t')
            return HeaderLineStep::kMalformed; // folded continuation lines are obsolete and refused
        return ParseOneHeader(line, header) ? HeaderLineStep::kLine : HeaderLineStep::kMalformed;
    }
    return HeaderLineStep::kEnd;
}

bool ParseHeaderLines(std::string_view text, std::vector<HeaderLine>& lines)
{
    HeaderLine header;
    for (HeaderLineStep step; (step = NextHeaderLine(text, header)) != HeaderLineStep::kEnd;)
    {
        if (step == HeaderLineStep::kMalformed)
            return false;
        lines.push_back(header);
    }
    return true;
}

std::string_view RequestLineUrl(std::string_view uri)
{
    if (uri.empty() || uri.front() == '/')
        return uri;
    size_t scheme = uri.find(':');
    if (scheme == std::string_view::npos || scheme == 0)
        return uri; // "*" or the authority form
    for (size_t i = 0; i < scheme; ++i)
    {
        char c = uri[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!ok)
            return uri;
    }
    std::string_view afterScheme = uri.substr(scheme + 1);
    if (afterScheme.substr(0, 2) != "//")
    {
        // "http:/path": an absolute URL without an authority, whose path the server serves.
        return afterScheme.substr(0, 1) == "/" ? afterScheme : uri;
    }
    std::string_view rest = afterScheme.substr(2);
    size_t pathStart = rest.find_first_of("/?#");
    if (pathStart == std::string_view::npos || rest[pathStart] != '/')
        return "/"; // "http://host" or "http://host?q": the path is empty
    return rest.substr(pathStart);
}

namespace
{

// What follows the "/" at `slash` keeps Apache's reading from leaving the path as it is: a "."
// or ".." segment, or (slashes merged) a second "/".
bool SlashChangesReading(const char* slash, bool mergeSlashes)
{
    const char next = slash[1];
    if (next == '/' && mergeSlashes)
        return true;
    if (next == '.')
    {
        const char after = slash[2];
        if (after == '/' || after == '\0' ||
            (after == '.' && (slash[3] == '/' || slash[3] == '\0')))
            return true;
    }
    return false;
}

#if !defined(__SSE2__)
bool PathReadAsSentBySlashes(const char* path, size_t size, bool mergeSlashes)
{
    if (std::memchr(path, '%', size) != nullptr)
        return false;
    // From slash to slash: what follows each one (the path ends with its zero byte).
    const char* const end = path + size;
    for (const char* p = path; p != nullptr;
         p = static_cast<const char*>(std::memchr(p + 1, '/', static_cast<size_t>(end - p - 1))))
    {
        if (SlashChangesReading(p, mergeSlashes))
            return false;
    }
    return true;
}
#endif

#if defined(__SSE2__)
// Sixteen bytes of a path from `at`, with the byte after them readable: false when one of them
// keeps Apache's reading from leaving the path as it is.
[[gnu::always_inline]] inline bool BlockReadAsSent(const char* at, bool mergeSlashes)
{
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1));
    const unsigned slashes =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8('/'))));
    // "%" anywhere, or "//" when slashes are merged: not read as sent.
    unsigned refused =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8('%'))));
    if (mergeSlashes)
        refused |= slashes & static_cast<unsigned>(
                                 _mm_movemask_epi8(_mm_cmpeq_epi8(next, _mm_set1_epi8('/'))));
    if (refused != 0)
        return false;
    // "/." (rare): the segment decides.
    for (unsigned dots = slashes & static_cast<unsigned>(
                                       _mm_movemask_epi8(_mm_cmpeq_epi8(next, _mm_set1_epi8('.'))));
         dots != 0; dots &= dots - 1)
    {
        if (SlashChangesReading(at + __builtin_ctz(dots), mergeSlashes))
            return false;
    }
    return true;
}

// Sixteen bytes at a time: in place while a whole block and the byte after it (at most the
// zero byte) lie within the path, the last bytes in a copy followed by zeros.
bool PathReadAsSentByBlocks(const char* path, size_t size, bool mergeSlashes)
{
    size_t i = 0;
    for (; size - i >= 16; i += 16)
    {
        if (!BlockReadAsSent(path + i, mergeSlashes))
            return false;
    }
    if (i == size)
        return true;
    // The sixteen bytes that end a longer path, overlapping bytes already passed (they pass
    // again: the bytes around each are the same); the byte after them is the zero byte.
    if (i != 0)
        return BlockReadAsSent(path + size - 16, mergeSlashes);
    char tail[32] = {};
    std::memcpy(tail, path + i, size - i);
    return BlockReadAsSent(tail, mergeSlashes);
}
#endif

} // namespace

bool PathReadAsSent(const char* path, bool mergeSlashes, size_t& length)
{
    if (path[0] != '/')
        return false;
    const size_t size = std::strlen(path);
#if defined(__SSE2__)
    const bool asSent = PathReadAsSentByBlocks(path, size, mergeSlashes);
#else
    const bool asSent = PathReadAsSentBySlashes(path, size, mergeSlashes);
#endif
    if (!asSent)
        return false;
    length = size;
    return true;
}

void BoundedWriter::AppendCookiesFrom(const char* value, const char* comma)
{
    // From comma to comma, the value's end found in the same scan.
    for (const char* from = value;; comma = strchrnul(from, ','))
    {
        if (*comma == '\0')
        {
            Append(std::string_view(value, static_cast<size_t>(comma - value)));
            return;
        }
        if (comma[1] == ' ')
        {
            Append(std::string_view(value, static_cast<size_t>(comma - value)));
            Append("; ");
            value = comma + 2;
            from = value;
        }
        else
        {
            from = comma + 1;
        }
    }
}

bool BoundedWriter::Finish()
{
    if (Needed() > m_size)
        return false;
    m_buffer[m_length] = '\0';
    return true;
}

int RawResponseStatus(std::string_view text)
{
    if (text.size() < 12 || text.substr(0, 7) != "HTTP/1." || text[7] < '0' || text[7] > '9' ||
        text[8] != ' ')
        return 0;
    int status = 0;
    for (size_t i = 9; i < 12; ++i)
    {
        if (text[i] < '0' || text[i] > '9')
            return 0;
        status = status * 10 + (text[i] - '0');
    }
    if (text.size() > 12 && text[12] != ' ' && text[12] != '\r' && text[12] != '\n')
        return 0;
    return status >= 100 ? status : 0;
}

bool ParseRawResponse(std::string_view text, RawResponse& response)
{
    response = RawResponse{};
    response.status = RawResponseStatus(text);
    if (response.status == 0)
        return false;
    std::string_view line;
    if (!NextLine(text, line))
        return false;
    response.reason = line.size() > 13 ? line.substr(13) : std::string_view{};
    for (;;)
    {
        if (!NextLine(text, line))
            return false; // the header block never ended
        if (line.empty())
            break;
        HeaderLine header;
        if (line.front() == ' ' || line.front() == '\t' || !ParseOneHeader(line, header))
            return false;
        response.headers.push_back(header);
    }
    response.body = text;
    return true;
}

bool IsConnectionHeader(std::string_view name)
{
    static constexpr std::string_view kNames[] = {
        "Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding",
        "Upgrade",    "TE",         "Content-Length"};
    for (std::string_view n : kNames)
        if (EqualsNoCase(name, n))
            return true;
    return false;
}

} // namespace isapi_host
