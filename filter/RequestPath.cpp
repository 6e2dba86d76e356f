#include "filter/RequestPath.h"

#include "platform/text/Ascii.h"
#include "platform/text/ByteCopy.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace
{

// Overlong UTF-8: a lead byte that can only start an overlong form, or a three- or four-byte
// lead followed by a continuation byte that makes the form overlong.
bool IsOverlongUtf8(unsigned char previous, unsigned char current)
{
    if (current == 0xC0 || current == 0xC1)
        return true;
    if (previous == 0xE0 && current >= 0x80 && current <= 0x9F)
        return true;
    return previous == 0xF0 && current >= 0x80 && current <= 0x8F;
}

// Step 1 and 2: cuts the query and fragment, decodes escapes once, reads every backslash as "/"
// and lower-cases. A path the server has decoded already is only copied: each "%" in it is one
// that survived decoding. Returns the decoded length.
size_t Decode(std::string_view url, char* out, uint32_t& flags, RequestPathInput input,
              bool backslashIsName)
{
    const bool decoded = input == RequestPathInput::kDecodedPath;
    size_t end = url.size();
    for (size_t i = 0; i < url.size() && !decoded; ++i)
    {
        if (url[i] == '?' || url[i] == '#')
        {
            end = i;
            break;
        }
    }

    size_t w = 0;
    unsigned char previous = 0;
    for (size_t i = 0; i < end; ++i)
    {
        char ch = url[i];
        if (ch == '%' && decoded)
        {
            flags |= kPathDoubleEncoded;
        }
        else if (ch == '%')
        {
            int high = i + 2 < end ? HexDigitValue(url[i + 1]) : -1;
            int low = i + 2 < end ? HexDigitValue(url[i + 2]) : -1;
            if (high >= 0 && low >= 0)
            {
                ch = static_cast<char>(high * 16 + low);
                i += 2;
                if (ch == '\0')
                    flags |= kPathEncodedNul;
                else if (ch == '/')
                    flags |= kPathEncodedSlash;
                else if (ch == '%')
                    flags |= kPathDoubleEncoded;
            }
            else
            {
                flags |= kPathBadEscape;
            }
        }
        if (ch == '\\')
        {
            flags |= kPathBackslash;
            if (!backslashIsName)
                ch = '/';
        }
        unsigned char current = static_cast<unsigned char>(ch);
        if (IsOverlongUtf8(previous, current))
            flags |= kPathOverlongUtf8;
        previous = current;
        out[w++] = AsciiToLower(ch);
    }
    return w;
}

bool IsDotSegment(const char* segment, size_t length)
{
    return (length == 1 && segment[0] == '.') ||
           (length == 2 && segment[0] == '.' && segment[1] == '.');
}

// Windows reads "name.", "name " and "name:stream" as "name": the length of the segment without
// that tail (possibly 0). Sets kPathWindowsName when there is a tail.
size_t WindowsNameLength(const char* segment, size_t length, uint32_t& flags)
{
    const void* colon = std::memchr(segment, ':', length);
    if (colon != nullptr)
    {
        flags |= kPathWindowsName;
        length = static_cast<size_t>(static_cast<const char*>(colon) - segment);
    }
    if (length > 0 && (segment[length - 1] == '.' || segment[length - 1] == ' '))
    {
        flags |= kPathWindowsName;
        while (length > 0 && (segment[length - 1] == '.' || segment[length - 1] == ' '))
            --length;
    }
    return length;
}

// Every step of the normalization, for a path that is not plain. Out of line, so that a plain
// path's reading keeps a small frame.
[[gnu::noinline]] RequestPathResult
NormalizeFully(std::string_view url, char* out, RequestPathInput input, RequestPathVariant variant)
{
    RequestPathResult result;
    uint32_t flags = 0;
    const size_t n = Decode(url, out, flags, input, variant.backslashIsName);

    // Step 3, in place: the write position never passes the read position, because every byte
    // written was read before at or after it.
    size_t r = 0;
    size_t w = 0;
    if (n > 0 && out[0] == '/')
    {
        w = 1;
        r = 1;
    }
    else
    {
        flags |= kPathNotAbsolute;
    }
    const size_t root = w;

    // A server that keeps an empty segment ("//") lets a ".." remove it instead of a named one:
    // at once, or once the segments after it are removed. `depth` counts the named segments of
    // the output; `emptyDepth` is the depth at which the last empty segment was read. Only the
    // last matters: an earlier one is reached only through it.
    size_t depth = 0;
    size_t emptyDepth = SIZE_MAX;
    bool first = true;
    while (r < n)
    {
        size_t slashes = 0;
        while (r < n && out[r] == '/')
        {
            ++r;
            ++slashes;
        }
        // Every "/" but the one that ends the previous segment (or the root) opens an empty one.
        const size_t ending = first ? 0u : 1u;
        if (slashes > ending)
        {
            emptyDepth = depth;
            // Written one for each read: the write position stays behind the read position.
            for (size_t k = ending; k < slashes && variant.keepsEmptySegments; ++k)
                out[w++] = '/';
        }
        first = false;
        if (r >= n)
            break;
        size_t start = r;
        while (r < n && out[r] != '/')
            ++r;
        size_t length = r - start;
        const bool slashFollows = r < n;

        // "..;x" is ".." to a servlet container, a name to other servers. The best-effort path of
        // a URL reads it as the servlet container does; a path the server has already resolved
        // keeps it as the name the server took it for.
        if (const void* semicolon = std::memchr(out + start, ';', length))
        {
            const size_t base =
                static_cast<size_t>(static_cast<const char*>(semicolon) - (out + start));
            if (IsDotSegment(out + start, base))
            {
                flags |= kPathDotParameter;
                if (input == RequestPathInput::kUrl)
                    length = base;
            }
        }

        if (!IsDotSegment(out + start, length))
        {
            // A segment that is nothing but its Windows tail stays a segment, now empty.
            length = WindowsNameLength(out + start, length, flags);
            ++depth;
        }
        else if (length == 1)
        {
            continue;
        }
        else
        {
            if (emptyDepth == depth)
                flags |= kPathEmptyBeforeDotDot;
            if (depth > 0)
                --depth;
            // The output ends with "/" (or is empty for a relative URL): drop its last segment.
            if (w == root)
            {
                flags |= kPathAboveRoot;
                continue;
            }
            size_t back = w - 1; // the "/" that ends the last segment
            while (back > root && out[back - 1] != '/')
                --back;
            w = back;
            continue;
        }

        std::memmove(out + w, out + start, length);
        w += length;
        if (slashFollows)
            out[w++] = '/';
    }

    result.length = w;
    result.flags = flags;
    return result;
}

#if defined(__SSE2__)
// Which of sixteen bytes end the plain reading, one bit a byte: a byte that only the full
// normalization reads ("%", "\\", ";", ":", " ", bytes from 0x80 on), one that may end the path
// ("?", "#"), or a "/" after "/" or "." (an empty segment, a dot segment or a name's Windows
// tail). `before` holds the byte before each. Some harmless bytes are taken too (control bytes,
// "!", '"', "$", "&", "'", ">"): the full normalization reads them alike, and grouping them costs
// fewer steps.
[[gnu::always_inline]] inline unsigned PlainStops(__m128i bytes, __m128i before)
{
    const auto set = [](int ch) { return _mm_set1_epi8(static_cast<char>(ch)); };
    // As signed bytes, those from 0x80 on are negative: below "(" with the control bytes and " "
    // to "'" (" ", "#" and "%").
    const __m128i low = _mm_cmplt_epi8(bytes, set('('));
    // ":", ";", ">" and "?": "?" with any of the bits 0x05 cleared.
    const __m128i colonQuery = _mm_cmpeq_epi8(_mm_or_si128(bytes, set(0x05)), set('?'));
    const __m128i backslash = _mm_cmpeq_epi8(bytes, set('\\'));
    // "." and "/" are "/" with the bit 0x01 set.
    const __m128i slashAfterBreak = _mm_and_si128(
        _mm_cmpeq_epi8(bytes, set('/')), _mm_cmpeq_epi8(_mm_or_si128(before, set(0x01)), set('/')));
    return static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_or_si128(low, colonQuery), _mm_or_si128(backslash, slashAfterBreak))));
}

// The stops of the sixteen bytes at `in` (and those before them), which go lower-cased to `out`.
[[gnu::always_inline]] inline unsigned CopyPlainBlock(const char* in, char* out)
{
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in - 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), AsciiToLowerSixteen(bytes));
    return PlainStops(bytes, before);
}

// Where a plain path ends: at its first stop when that is the start of a URL's query or fragment,
// else at its end. `stops` are those of the bytes from `first` on; none of the bytes before is one.
// Returns false when the path is not plain after all.
[[gnu::always_inline]] inline bool EndPlainPath(std::string_view url, size_t first, unsigned stops,
                                                RequestPathInput input, size_t& length)
{
    size_t end = url.size();
    if (stops != 0)
    {
        end = first + static_cast<unsigned>(__builtin_ctz(stops));
        if (input != RequestPathInput::kUrl || (url[end] != '?' && url[end] != '#'))
            return false;
    }
    // A last segment that ends in "." (a dot segment, or a name with a Windows tail).
    if (url[end - 1] == '.')
        return false;
    length = end;
    return true;
}

// Most request paths are plain: absolute, without escapes, backslashes, ";", ":", spaces,
// non-ASCII bytes or empty segments, and with no segment ending in "." (which covers "." and
// ".."). Normalizing such a path changes nothing but the case, so one pass both checks and copies
// it, sixteen bytes at a time from the second (each block with the byte before it), and the full
// normalization is left for the rest.

// A path of at most sixteen bytes, in a block of its own so that nothing past its ends is read or
// written; only the stops of its own bytes count. Out of line, so that its buffers leave the frame
// of the longer paths' reading empty.
[[gnu::noinline]] RequestPathResult NormalizeShortPath(std::string_view url, char* out,
                                                       size_t capacity, RequestPathInput input,
                                                       RequestPathVariant variant)
{
    RequestPathResult result;
    if (url.empty() || url[0] != '/')
        return NormalizeRequestPathFully(url, out, capacity, input, variant);
    char in[17] = {};
    char lowered[16];
    CopyBytes(in, url.data(), url.size());
    const unsigned stops = CopyPlainBlock(in + 1, lowered) & ((1u << (url.size() - 1)) - 1);
    out[0] = '/';
    CopyBytes(out + 1, lowered, url.size() - 1);
    if (EndPlainPath(url, 1, stops, input, result.length))
        return result;
    return NormalizeRequestPathFully(url, out, capacity, input, variant);
}

// A path of more than sixteen bytes, read where it lies; its last bytes are the sixteen that end
// it, overlapping bytes already taken, which are written again alike and whose stops (none) are
// left out. Returns false, with `out` partly written, when the path is not plain.
[[gnu::always_inline]] inline bool NormalizeLongPlainPath(std::string_view url, char* out,
                                                          RequestPathInput input, size_t& length)
{
    const char* in = url.data();
    const size_t size = url.size();
    if (in[0] != '/')
        return false;
    out[0] = '/';
    const size_t last = size - 16; // where the block of the last bytes begins
    size_t first = 1;
    unsigned stops = 0;
    for (; first <= last; first += 16)
    {
        stops = CopyPlainBlock(in + first, out + first);
        if (stops != 0)
            break;
    }
    if (stops == 0 && first != size)
    {
        const size_t taken = first;
        first = last;
        stops = CopyPlainBlock(in + first, out + first) >> (taken - first) << (taken - first);
    }
    return EndPlainPath(url, first, stops, input, length);
}
#endif

// What a URL longer than the output buffer reads as.
RequestPathResult TooLong()
{
    RequestPathResult result;
    result.flags = kPathTooLong;
    return result;
}

} // namespace

RequestPathResult NormalizeRequestPath(std::string_view url, char* out, size_t capacity,
                                       RequestPathInput input, RequestPathVariant variant)
{
    if (url.size() > capacity)
        return TooLong();
#if defined(__SSE2__)
    if (url.size() <= 16)
        return NormalizeShortPath(url, out, capacity, input, variant);
    RequestPathResult result;
    if (NormalizeLongPlainPath(url, out, input, result.length))
        return result;
#endif
    // Not plain, or no SSE2: every step. (It takes these very parameters, so that the call is a
    // plain jump.)
    return NormalizeRequestPathFully(url, out, capacity, input, variant);
}

RequestPathResult NormalizeRequestPathFully(std::string_view url, char* out, size_t capacity,
                                            RequestPathInput input, RequestPathVariant variant)
{
    if (url.size() > capacity)
        return TooLong();
    return NormalizeFully(url, out, input, variant);
}
