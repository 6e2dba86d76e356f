/*
 * Implements the comparing, cutting, searching and formatting part of the text class over one
 * std::string. The slicing methods build a new text, while the case, Format and Delete methods
 * change their own. Positions and counts come in signed, so each is tested or raised to 0 before
 * the cast to size_t, where a negative one would become huge. The printf-style methods all end in
 * one shared formatter.
 */
#include "platform/text/CString.h"

#include <algorithm>
#include <cstdio>

int CString::CompareNoCase(const char* text) const
{
    std::string_view other = text != nullptr ? text : "";
    size_t n = std::min(m_str.size(), other.size());
    for (size_t i = 0; i < n; ++i)
    {
        // Bytes compare as unsigned, so those from 0x80 up, as in UTF-8 letters, sort after ASCII
        // even where char is signed.
        unsigned char a = static_cast<unsigned char>(AsciiToLower(m_str[i]));
        unsigned char b = static_cast<unsigned char>(AsciiToLower(other[i]));
        if (a != b)
            return a < b ? -1 : 1;
    }
    // The texts agree up to the shorter length, so the shorter one sorts first: "Ab" against "abc"
    // gives -1.
    return m_str.size() == other.size() ? 0 : (m_str.size() < other.size() ? -1 : 1);
}

CString& CString::MakeLower()
{
    for (char& ch : m_str)
        ch = AsciiToLower(ch);
    return *this;
}

CString& CString::MakeUpper()
{
    for (char& ch : m_str)
        if (ch >= 'a' && ch <= 'z')
            ch = static_cast<char>(ch - 'a' + 'A');
    return *this;
}

CString CString::Left(int count) const
{
    if (count <= 0)
        return CString();
    return CString(m_str.substr(0, static_cast<size_t>(count)));
}

CString CString::Right(int count) const
{
    if (count <= 0)
        return CString();
    // Clamped because a count above the length would wrap the start position: Right(9) of "abc"
    // takes n = 3 and starts at 0.
    size_t n = std::min(m_str.size(), static_cast<size_t>(count));
    return CString(m_str.substr(m_str.size() - n));
}

CString CString::Mid(int first) const
{
    if (first < 0)
        first = 0;
    if (static_cast<size_t>(first) >= m_str.size())
        return CString();
    return CString(m_str.substr(static_cast<size_t>(first)));
}

CString CString::Mid(int first, int count) const
{
    if (first < 0)
        first = 0;
    if (count <= 0 || static_cast<size_t>(first) >= m_str.size())
        return CString();
    return CString(m_str.substr(static_cast<size_t>(first), static_cast<size_t>(count)));
}

int CString::Find(char ch, int start) const
{
    if (start < 0)
        start = 0;
    size_t pos = m_str.find(ch, static_cast<size_t>(start));
    return pos == std::string::npos ? -1 : static_cast<int>(pos);
}

int CString::Find(const char* text, int start) const
{
    if (start < 0)
        start = 0;
    if (static_cast<size_t>(start) > m_str.size())
        return -1;
    // An empty or null text matches at once, so the result is `start` itself, up to and including
    // the length.
    size_t pos = m_str.find(text != nullptr ? text : "", static_cast<size_t>(start));
    return pos == std::string::npos ? -1 : static_cast<int>(pos);
}

int CString::ReverseFind(char ch) const
{
    size_t pos = m_str.rfind(ch);
    return pos == std::string::npos ? -1 : static_cast<int>(pos);
}

void CString::Format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    FormatV(format, args);
    va_end(args);
}

void CString::AppendFormat(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    AppendFormatV(format, args);
    va_end(args);
}

namespace
{

// Formats into `out` (replacing or appending). The arguments may point into the text that
// receives the result (text.Format("%s", text)), so the text is changed only after formatting.
void FormatInto(std::string& out, bool append, const char* format, va_list args)
{
    char small[256];
    va_list copy;
    // vsnprintf uses up the list it is given, so the first call gets a copy and `args` stays fresh
    // for a second pass.
    va_copy(copy, args);
    int n = std::vsnprintf(small, sizeof(small), format, copy);
    va_end(copy);
    if (n < 0)
        return;
    // n leaves out the NUL: 255 bytes still fit the buffer, while 256 were cut and need the second
    // pass.
    if (static_cast<size_t>(n) < sizeof(small))
    {
        if (append)
            out.append(small, static_cast<size_t>(n));
        else
            out.assign(small, static_cast<size_t>(n));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), format, args);
    big.resize(static_cast<size_t>(n));
    if (append)
        out += big;
    else
        out.swap(big);
}

} // namespace

void CString::FormatV(const char* format, va_list args) { FormatInto(m_str, false, format, args); }

void CString::AppendFormatV(const char* format, va_list args)
{
    FormatInto(m_str, true, format, args);
}

int CString::Delete(int index, int count)
{
    // A negative index moves to 0 without shortening the count: Delete(-2, 3) removes the first
    // three bytes.
    if (index < 0)
        index = 0;
    if (count > 0 && static_cast<size_t>(index) < m_str.size())
        m_str.erase(static_cast<size_t>(index), static_cast<size_t>(count));
    return GetLength();
}
