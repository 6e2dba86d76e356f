// The state machine of ngx_http_parse_complex_uri (nginx 1.22, src/http/ngx_http_parse.c,
// Copyright (C) Igor Sysoev, Copyright (C) Nginx, Inc., under nginx's two-clause BSD licence),
// rewritten over a string for the tests; the states and what each byte does in each are nginx's,
// the Windows-only branches left out. What every path state does alike (copy a usual byte, begin
// an escape) is written once before each state's own bytes.
#include "tests/support/nginx/NginxPathReading.h"

#include "platform/text/Ascii.h"

#include <cstdint>

namespace nginx_reading
{
namespace
{

// Bytes that nginx copies without a second look in every state: every printable byte but
// "/", ".", "%", "?" and "#" (control bytes, the blank and the bytes above 0x7F fall through to
// the same copying by default, so the table only saves nginx time).
bool Usual(unsigned char ch)
{
    if (ch <= 0x20 || ch >= 0x7F)
        return false;
    return ch != '/' && ch != '.' && ch != '%' && ch != '?' && ch != '#' && ch != '+';
}

enum class State
{
    kUsual,
    kSlash,
    kDot,
    kDotDot,
    kQuoted,
    kQuotedSecond,
};

// Removes the segment before a ".." whose last dot was just written: nginx steps back over
// "/.." and then to the slash before. False when that leaves the root.
bool PopSegment(std::string& u)
{
    // u ends with "/..": step back four bytes from the end, as nginx does with its pointer.
    if (u.size() < 4)
        return false;
    std::size_t i = u.size() - 4;
    for (;;)
    {
        if (u[i] == '/')
        {
            u.resize(i + 1);
            return true;
        }
        if (i == 0)
            return false;
        --i;
    }
}

bool IsAlpha(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }
bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }

// A host name as nginx accepts it in the request line and then validates it: letters, digits,
// "." and "-", not empty once one trailing dot is cut, no ".." in it.
bool ValidHost(std::string_view host)
{
    for (char ch : host)
        if (!IsAlpha(ch) && !IsDigit(ch) && ch != '.' && ch != '-')
            return false;
    if (host.find("..") != std::string_view::npos)
        return false;
    if (!host.empty() && host.back() == '.')
        host.remove_suffix(1);
    return !host.empty();
}

// An IP literal "[...]" as nginx's request-line parser takes it.
bool ValidIpLiteral(std::string_view literal)
{
    for (char ch : literal)
        if (!IsAlpha(ch) && !IsDigit(ch) &&
            std::string_view(":-._~!$&'()*+,;=").find(ch) == std::string_view::npos)
            return false;
    return true;
}

// The path part of an absolute-form target ("http://host:port/p?q" -> "/p?q"), an empty path
// when it has none (then `emptyPath` is set when a query follows); nothing when nginx refuses
// the target.
std::optional<std::string_view> AbsolutePath(std::string_view target, bool& emptyPath)
{
    std::size_t i = 0;
    if (target.empty() || !IsAlpha(target[0]))
        return std::nullopt;
    while (i < target.size() && (IsAlpha(target[i]) || IsDigit(target[i]) || target[i] == '+' ||
                                 target[i] == '-' || target[i] == '.'))
        ++i;
    if (target.substr(i, 3) != "://")
        return std::nullopt;
    std::string_view rest = target.substr(i + 3);
    std::size_t hostEnd;
    if (!rest.empty() && rest.front() == '[')
    {
        hostEnd = rest.find(']');
        if (hostEnd == std::string_view::npos || !ValidIpLiteral(rest.substr(1, hostEnd - 1)))
            return std::nullopt;
        ++hostEnd;
    }
    else
    {
        hostEnd = rest.find_first_of(":/?");
        if (!ValidHost(rest.substr(0, hostEnd)))
            return std::nullopt;
    }
    rest.remove_prefix(hostEnd == std::string_view::npos ? rest.size() : hostEnd);
    if (!rest.empty() && rest.front() == ':')
    {
        std::size_t port = 1;
        while (port < rest.size() && IsDigit(rest[port]))
            ++port;
        rest.remove_prefix(port);
    }
    if (rest.empty())
        return std::string_view(); // "http://host": the path is "/"
    if (rest.front() == '?')
    {
        emptyPath = true;
        return rest;
    }
    if (rest.front() != '/')
        return std::nullopt;
    return rest;
}

} // namespace

std::optional<std::string> ServedPath(std::string_view target, bool mergeSlashes)
{
    // The request line ends the target at a blank or a line end; a zero byte is refused there.
    for (char ch : target)
        if (ch == '\0' || ch == ' ' || ch == '\r' || ch == '\n')
            return std::nullopt;
    bool emptyPath = false;
    std::string_view uri = target;
    if (uri.empty())
        return std::nullopt;
    if (uri.front() != '/')
    {
        const std::optional<std::string_view> path = AbsolutePath(target, emptyPath);
        if (!path)
            return std::nullopt;
        if (path->empty())
            return std::string("/");
        uri = *path;
    }

    std::string u;
    u.reserve(uri.size() + 1);
    if (emptyPath)
        u += '/';

    State state = State::kUsual;
    State quotedState = State::kUsual;
    unsigned char decoded = 0;
    std::size_t p = 0;
    // nginx reads one byte past the target (the line end) before it stops: that byte is never
    // acted on, so a past-the-end read here gives a byte that leads nowhere.
    auto next = [&]() -> unsigned char
    { return p < uri.size() ? static_cast<unsigned char>(uri[p++]) : (p++, '\n'); };
    unsigned char ch = next();

    while (p <= uri.size())
    {
        if (state == State::kQuoted || state == State::kQuotedSecond)
        {
            const int digit = HexDigitValue(static_cast<char>(ch));
            if (digit < 0)
                return std::nullopt;
            if (state == State::kQuoted)
            {
                decoded = static_cast<unsigned char>(digit);
                state = State::kQuotedSecond;
                ch = next();
                continue;
            }
            ch = static_cast<unsigned char>((decoded << 4) + digit);
            if (ch == '\0')
                return std::nullopt;
            if (ch == '%' || ch == '#' || ch == '?')
            {
                state = State::kUsual;
                u += static_cast<char>(ch);
                ch = next();
                continue;
            }
            // The decoded byte is read again in the state before the escape.
            state = quotedState;
            continue;
        }

        // What every state of the path does alike: a usual byte is copied and leads to kUsual,
        // an escape begins.
        if (Usual(ch))
        {
            state = State::kUsual;
            u += static_cast<char>(ch);
            ch = next();
            continue;
        }
        if (ch == '%')
        {
            quotedState = state;
            state = State::kQuoted;
            ch = next();
            continue;
        }

        switch (state)
        {
        case State::kUsual:
            if (ch == '/')
            {
                state = State::kSlash;
                u += '/';
            }
            else if (ch == '?' || ch == '#')
                return u;
            else // "." and "+" too
                u += static_cast<char>(ch);
            break;

        case State::kSlash:
            if (ch == '/')
            {
                if (!mergeSlashes)
                    u += '/';
            }
            else if (ch == '.')
            {
                state = State::kDot;
                u += '.';
            }
            else if (ch == '?' || ch == '#')
                return u;
            else
            {
                state = State::kUsual;
                u += static_cast<char>(ch);
            }
            break;

        case State::kDot:
            if (ch == '/')
            {
                state = State::kSlash;
                u.pop_back();
            }
            else if (ch == '.')
            {
                state = State::kDotDot;
                u += '.';
            }
            else if (ch == '?' || ch == '#')
            {
                u.pop_back();
                return u;
            }
            else
            {
                state = State::kUsual;
                u += static_cast<char>(ch);
            }
            break;

        case State::kDotDot:
            if (ch == '/' || ch == '?' || ch == '#')
            {
                if (!PopSegment(u))
                    return std::nullopt;
                if (ch != '/')
                    return u;
                state = State::kSlash;
            }
            else
            {
                state = State::kUsual;
                u += static_cast<char>(ch);
            }
            break;

        case State::kQuoted:
        case State::kQuotedSecond:
            break; // read above
        }
        ch = next();
    }

    if (state == State::kQuoted || state == State::kQuotedSecond)
        return std::nullopt;
    if (state == State::kDot)
        u.pop_back();
    else if (state == State::kDotDot && !PopSegment(u))
        return std::nullopt;
    return u;
}

} // namespace nginx_reading
