// The values that the filter interface's callbacks hand over and keep: the filter's buffer for a
// value read, a request header's values joined, the bytes a filter writes, and the names it
// gives.
#pragma once

#include "hosts/common/FilterModule.h"
#include "hosts/common/HostText.h"
#include "platform/isapi/HttpFilter.h"
#include "platform/text/ByteCopy.h"

#include <cstddef>
#include <cstring>
#include <limits>
#include <string_view>

namespace isapi_host
{

// The filter's buffer for one value: the size it offers and, once the value is given, the size
// the value took (its zero byte included) or needs.
class ValueBuffer
{
public:
    ValueBuffer(LPVOID buffer, LPDWORD size) : m_text(static_cast<char*>(buffer)), m_size(size) {}

    // The whole value with its zero byte; FALSE, with the size it needs, when it does not fit.
    BOOL Put(std::string_view value)
    {
        // A value that fits, with its zero byte, in one copy; one that does not as the writer
        // leaves it.
        if (value.size() < *m_size)
        {
            std::memcpy(m_text, value.data(), value.size());
            m_text[value.size()] = '\0';
            *m_size = static_cast<DWORD>(value.size() + 1);
            return TRUE;
        }
        BoundedWriter writer = Writer();
        writer.Append(value);
        return Finish(writer);
    }

    // A value made of pieces: written with Writer() and handed over with Finish().
    BoundedWriter Writer() const { return BoundedWriter(m_text, *m_size); }
    BOOL Finish(BoundedWriter& writer) { return Deliver(writer, m_size); }

private:
    char* m_text;
    LPDWORD m_size;
};

// Every value of one request header, joined as a filter reads them: ", " between the values,
// "; " between those of Cookie. FALSE from Finish when the client sent none.
class JoinedValues
{
public:
    JoinedValues(ValueBuffer& buffer, std::string_view name)
        : m_buffer(buffer), m_writer(buffer.Writer()), m_cookies(IsCookieName(name))
    {
    }

    void Add(std::string_view value)
    {
        Separate();
        m_writer.Append(value);
    }
    // A value (zero-terminated) the server may have merged from several header lines with ", "
    // (Apache merges repeated Cookie lines so): its cookies are separated with "; " again.
    void AddMerged(const char* value)
    {
        Separate();
        if (m_cookies)
            m_writer.AppendCookies(value);
        else
            m_writer.Append(value);
    }
    BOOL Finish() { return m_found != 0 ? m_buffer.Finish(m_writer) : FALSE; }
    // Whether these are the values of Cookie (IsCookieName).
    bool OfCookies() const { return m_cookies; }

private:
    void Separate()
    {
        if (m_found++ != 0)
            m_writer.Append(m_cookies ? "; " : ", ");
    }

    ValueBuffer& m_buffer;
    BoundedWriter m_writer;
    bool m_cookies;
    int m_found = 0;
};

// The bytes a filter wrote (WriteClient), kept until its verdict: they go out only when it
// finishes the request. Grown in memory that the request frees.
struct WrittenBytes
{
    char* data = nullptr;
    size_t size = 0;
    size_t capacity = 0;

    std::string_view View() const { return std::string_view(data, size); }

    // Bytes the host writes itself (its own page): kept where they are.
    void Refer(std::string_view bytes)
    {
        data = const_cast<char*>(bytes.data());
        size = bytes.size();
        capacity = 0;
    }

    template <class Allocate>
    bool Append(const void* bytes, size_t count, Allocate&& allocate)
    {
        if (count == 0)
            return true;
        if (size + count > capacity)
        {
            size_t grown = capacity != 0 ? capacity : 512;
            while (grown < size + count)
                grown *= 2;
            auto* block = static_cast<char*>(allocate(grown));
            if (block == nullptr)
                return false;
            if (size != 0)
                std::memcpy(block, data, size);
            data = block;
            capacity = grown;
        }
        std::memcpy(data + size, bytes, count);
        size += count;
        return true;
    }
};

// A header's name and value copied into `block` (room for both and their zero bytes), each with
// its zero byte; returns where the value's copy begins.
inline char* CopyNameAndValue(char* block, std::string_view name, std::string_view value)
{
    // Both short as a rule (a header name, a user name): copied without a library call.
    CopyBytes(block, name.data(), name.size());
    block[name.size()] = '\0';
    char* text = block + name.size() + 1;
    CopyBytes(text, value.data(), value.size());
    text[value.size()] = '\0';
    return text;
}

// "URL", byte by byte (each read only when those before it matched, so none after the end).
inline bool IsUrlName(const char* name)
{
    return name[0] == 'U' && name[1] == 'R' && name[2] == 'L' && name[3] == '\0';
}

// "Cookie:" in the same way: a filter asks for it on most requests, spelled so.
inline bool IsCookieHeaderName(const char* name)
{
    return name[0] == 'C' && name[1] == 'o' && name[2] == 'o' && name[3] == 'k' && name[4] == 'i' &&
           name[5] == 'e' && name[6] == ':' && name[7] == '\0';
}

// GetHeader reads request headers whose names are shorter than this.
constexpr size_t kMaxHeaderName = 256;

// The header name of SetHeader or AddHeader ("Name:"), without its colon; empty when invalid.
inline std::string_view RequestHeaderName(const char* name)
{
    // Checked and measured in one pass: a token, then at most its colon.
    const size_t length = TokenLength(name, std::numeric_limits<size_t>::max());
    const char* end = name + length;
    if (length == 0 || (*end == ':' ? end[1] != '\0' : *end != '\0'))
        return {};
    return std::string_view(name, length);
}

} // namespace isapi_host
