// 8-bit text with value semantics (UTF-8 is this platform's 8-bit code page). Lengths and
// positions count bytes. Every copy owns its bytes, so a copy handed to another thread is
// independent of the original.
#pragma once

#include "platform/base/WinTypes.h"
#include "platform/text/Ascii.h"

#include <cstdarg>
#include <string>
#include <string_view>

class CString
{
public:
    CString() = default;
    CString(const char* text) : m_str(text != nullptr ? text : "") {}
    CString(const char* text, int length) : m_str(text, static_cast<size_t>(length)) {}
    CString(std::string_view text) : m_str(text) {}
    CString(std::string text) : m_str(std::move(text)) {}
    CString(char ch, int repeat = 1) : m_str(static_cast<size_t>(repeat), ch) {}

    int GetLength() const { return static_cast<int>(m_str.size()); }
    bool IsEmpty() const { return m_str.empty(); }
    void Empty() { m_str.clear(); }
    LPCSTR GetString() const { return m_str.c_str(); }
    operator LPCSTR() const { return m_str.c_str(); }
    char GetAt(int index) const { return m_str.at(static_cast<size_t>(index)); }
    char operator[](int index) const { return GetAt(index); }
    void SetAt(int index, char ch) { m_str.at(static_cast<size_t>(index)) = ch; }

    const std::string& str() const { return m_str; }
    std::string_view view() const { return m_str; }

    CString& operator=(const char* text)
    {
        m_str = text != nullptr ? text : "";
        return *this;
    }
    CString& operator+=(const CString& text)
    {
        m_str += text.m_str;
        return *this;
    }
    CString& operator+=(const char* text)
    {
        if (text != nullptr)
            m_str += text;
        return *this;
    }
    CString& operator+=(std::string_view text)
    {
        m_str += text;
        return *this;
    }
    CString& operator+=(char ch)
    {
        m_str += ch;
        return *this;
    }
    void Append(const char* text, int length) { m_str.append(text, static_cast<size_t>(length)); }
    void Preallocate(int length) { m_str.reserve(static_cast<size_t>(length)); }

    // Exact byte comparison: <0, 0 or >0.
    int Compare(const char* text) const { return m_str.compare(text != nullptr ? text : ""); }
    // Comparison after lower-casing A-Z on both sides; other bytes compare as they are.
    int CompareNoCase(const char* text) const;

    // Lower-cases (upper-cases) the letters A-Z (a-z); every other byte stays as it is.
    CString& MakeLower();
    CString& MakeUpper();

    CString Left(int count) const;
    CString Right(int count) const;
    CString Mid(int first) const;
    CString Mid(int first, int count) const;

    // Position of the first occurrence at or after `start`, or -1.
    int Find(char ch, int start = 0) const;
    int Find(const char* text, int start = 0) const;
    // Position of the last occurrence of `ch`, or -1.
    int ReverseFind(char ch) const;

    // printf formatting; the result replaces (appends to) the text.
    void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void AppendFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void FormatV(const char* format, va_list args);
    void AppendFormatV(const char* format, va_list args);

    // Removes `count` bytes from `index` on (fewer at the end); returns the new length.
    int Delete(int index, int count = 1);

    friend bool operator==(const CString& a, const CString& b) { return a.m_str == b.m_str; }
    friend bool operator==(const CString& a, const char* b)
    {
        return a.m_str == (b != nullptr ? b : "");
    }
    friend bool operator<(const CString& a, const CString& b) { return a.m_str < b.m_str; }
    friend CString operator+(const CString& a, const CString& b)
    {
        return CString(a.m_str + b.m_str);
    }
    friend CString operator+(const CString& a, const char* b)
    {
        CString r(a);
        r += b;
        return r;
    }
    friend CString operator+(const char* a, const CString& b)
    {
        CString r(a);
        r += b;
        return r;
    }
    friend CString operator+(const CString& a, char b)
    {
        CString r(a);
        r += b;
        return r;
    }

private:
    std::string m_str;
};
