#include "filter/RequestPath.h"

#include "platform/text/Ascii.h"
#include "platform/text/ByteCopy.h"

#include <algorithm>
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

#if defined(__SSE2__)
// What one block of sixteen bytes of a path holds, one bit a byte.
struct CPlainBlock
{
    unsigned other;  // a byte that only the full normalization reads: "%", "\\", ";", ":", 0x80+
    unsigned slash;  // "/"
    unsigned breaks; // "/", "." or " ": a "/" after one of them makes an empty or dot segment
    unsigned query;  // "?" or "#"
};

// Classifies the sixteen bytes at `in` and writes them lower-cased to `out`.
[[gnu::always_inline]] inline CPlainBlock CopyPlainBlock(const char* in, char* out)
{
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const auto equal = [&](__m128i x, char ch) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(ch)); };
    // With its lowest bit set, ":" is ";" and "." is "/".
    const __m128i odd = _mm_or_si128(v, _mm_set1_epi8(1));
    const __m128i slash = equal(v, '/');
    CPlainBlock block;
    // A byte from 0x80 on has its top bit set already.
    block.other = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
        _mm_or_si128(v, equal(odd, ';')), _mm_or_si128(equal(v, '%'), equal(v, '\\')))));
    block.slash = static_cast<unsigned>(_mm_movemask_epi8(slash));
    block.breaks =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(equal(odd, '/'), equal(v, ' '))));
    block.query =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(equal(v, '?'), equal(v, '#'))));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), AsciiToLowerSixteen(v));
    return block;
}

// Most request paths are plain: absolute, without escapes, backslashes, ";" or ":", non-ASCII
// bytes or empty segments, and with no segment ending in "." or " " (which covers "." and "..").
// Normalizing such a path changes nothing but the case, so one pass both checks and copies it,
// sixteen bytes at a time. Returns false, with `out` partly written, when the path is not plain.
// (`out` holds at least url.size() bytes.)
[[gnu::always_inline]] inline bool NormalizePlainPath(std::string_view url, char* out,
                                                      RequestPathInput input, size_t& length)
{
    const size_t size = url.size();
    if (size == 0 || url[0] != '/')
        return false;
    // A URL's path ends at its query or fragment; a decoded path has none.
    const unsigned queryBits = input == RequestPathInput::kUrl ? 0xFFFFu : 0u;
    size_t i = 0;
    // Whether the byte before the block is "/", "." or " " (a "/" may not follow it).
    unsigned afterBreak = 0;
    for (;;)
    {
        CPlainBlock block;
        size_t first;    // the position of the block's first byte
        unsigned within; // the bits of the path's bytes in the block not taken before
        if (size - i >= 16)
        {
            first = i;
            block = CopyPlainBlock(url.data() + i, out + i);
            within = 0xFFFFu;
        }
        else if (size >= 16)
        {
            // The last bytes of a longer path: the sixteen that end it, overlapping bytes already
            // taken, which are written again alike (none began a query, or the block before would
            // have ended the path). Only the new ones count; the byte before the first of them is
            // in the block.
            first = size - 16;
            block = CopyPlainBlock(url.data() + first, out + first);
            within = (0xFFFFu << (i - first)) & 0xFFFFu;
        }
        else
        {
            // A short path, in a block of its own: neither read nor written past the ends.
            char in[16] = {};
            char lowered[16];
            CopyBytes(in, url.data(), size);
            first = 0;
            block = CopyPlainBlock(in, lowered);
            within = (1u << size) - 1;
            CopyBytes(out, lowered, size);
        }
        const unsigned query = block.query & queryBits & within;
        if (query != 0)
            within &= (query & (0u - query)) - 1; // the bytes before the first
        const unsigned previousBreak = (block.breaks << 1) | afterBreak;
        if (((block.other | (block.slash & previousBreak)) & within) != 0)
            return false;
        if (query != 0)
        {
            i = first + static_cast<size_t>(__builtin_ctz(query));
            break;
        }
        i = std::min(first + 16, size);
        if (i == size)
            break;
        afterBreak = (block.breaks >> 15) & 1u;
    }
    const char last = out[i - 1];
    if (last == '.' || last == ' ')
        return false;
    length = i;
    return true;
}
#else
// Without SSE2 every path takes the full normalization.
bool NormalizePlainPath(std::string_view, char*, RequestPathInput, size_t&) { return false; }
#endif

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

} // namespace

RequestPathResult NormalizeRequestPath(std::string_view url, char* out, size_t capacity,
                                       RequestPathInput input, RequestPathVariant variant)
{
    RequestPathResult result;
    if (url.size() > capacity)
    {
        result.flags = kPathTooLong;
        return result;
    }
    if (NormalizePlainPath(url, out, input, result.length))
        return result;
    return NormalizeFully(url, out, input, variant);
}
