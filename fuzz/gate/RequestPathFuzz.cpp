// The path normalizer on arbitrary URLs, checked against a plain reference written with
// strings and a segment stack, and against the properties every safe path must have.
#include "FuzzProperty.h"

#include "filter/RequestPath.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace
{

int Hex(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

struct Reference
{
    std::string path;
    uint32_t flags = 0;
};

// `decodedInput`: the text is a path the server has decoded already (nothing cut or decoded).
Reference Normalize(const std::string& url, bool decodedInput = false)
{
    Reference r;
    std::string cut = decodedInput ? url : url.substr(0, url.find_first_of("?#"));

    std::string decoded;
    for (size_t i = 0; i < cut.size(); ++i)
    {
        char ch = cut[i];
        if (ch == '%' && decodedInput)
        {
            r.flags |= kPathDoubleEncoded;
        }
        else if (ch == '%')
        {
            if (i + 2 < cut.size() && Hex(cut[i + 1]) >= 0 && Hex(cut[i + 2]) >= 0)
            {
                ch = static_cast<char>(Hex(cut[i + 1]) * 16 + Hex(cut[i + 2]));
                i += 2;
                if (ch == '\0')
                    r.flags |= kPathEncodedNul;
                if (ch == '/')
                    r.flags |= kPathEncodedSlash;
                if (ch == '%')
                    r.flags |= kPathDoubleEncoded;
            }
            else
            {
                r.flags |= kPathBadEscape;
            }
        }
        decoded += ch;
    }
    for (size_t i = 0; i < decoded.size(); ++i)
    {
        unsigned char b = static_cast<unsigned char>(decoded[i]);
        unsigned char prev = i > 0 ? static_cast<unsigned char>(decoded[i - 1]) : 0;
        if (b == 0xC0 || b == 0xC1 || (prev == 0xE0 && b >= 0x80 && b <= 0x9F) ||
            (prev == 0xF0 && b >= 0x80 && b <= 0x8F))
            r.flags |= kPathOverlongUtf8;
    }
    for (char& ch : decoded)
    {
        if (ch == '\\')
        {
            r.flags |= kPathBackslash;
            ch = '/';
        }
        if (ch >= 'A' && ch <= 'Z')
            ch = static_cast<char>(ch - 'A' + 'a');
    }

    const bool absolute = !decoded.empty() && decoded[0] == '/';
    if (!absolute)
        r.flags |= kPathNotAbsolute;

    // Segments with the position of the "/" that follows each (npos at the end).
    std::vector<std::string> stack;
    bool endsWithSlash = false;
    // The segments as a server that keeps empty ones has them (true: empty): a ".." that
    // removes an empty one there removes a named one here.
    std::vector<bool> kept;
    size_t pos = absolute ? 1 : 0;
    while (pos <= decoded.size())
    {
        size_t slash = decoded.find('/', pos);
        std::string token =
            decoded.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        pos = slash == std::string::npos ? decoded.size() + 1 : slash + 1;
        if (token.empty())
        {
            kept.push_back(true);
            continue;
        }
        const size_t semicolon = token.find(';');
        if (semicolon != std::string::npos &&
            (token.substr(0, semicolon) == "." || token.substr(0, semicolon) == ".."))
        {
            r.flags |= kPathDotParameter;
            if (!decodedInput)
                token.resize(semicolon);
        }
        if (token == ".." && !kept.empty())
        {
            if (kept.back())
                r.flags |= kPathEmptyBeforeDotDot;
            kept.pop_back();
        }
        else if (token != "." && token != "..")
        {
            kept.push_back(false);
        }
        if (token != "." && token != "..")
        {
            size_t colon = token.find(':');
            if (colon != std::string::npos)
            {
                r.flags |= kPathWindowsName;
                token.resize(colon);
            }
            if (!token.empty() && (token.back() == '.' || token.back() == ' '))
            {
                r.flags |= kPathWindowsName;
                while (!token.empty() && (token.back() == '.' || token.back() == ' '))
                    token.pop_back();
            }
            // Kept even when nothing is left: a ".." after it removes this one.
        }
        if (token == ".")
        {
            endsWithSlash = true;
        }
        else if (token == "..")
        {
            if (stack.empty())
                r.flags |= kPathAboveRoot;
            else
                stack.pop_back();
            endsWithSlash = true;
        }
        else
        {
            stack.push_back(token);
            endsWithSlash = slash != std::string::npos;
        }
    }

    r.path = absolute ? "/" : "";
    for (size_t i = 0; i < stack.size(); ++i)
    {
        r.path += stack[i];
        if (i + 1 < stack.size() || endsWithSlash)
            r.path += '/';
    }
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string url(reinterpret_cast<const char*>(data), size);
    // The input where libFuzzer keeps it, in a buffer of exactly its size: any read past it is
    // caught (a std::string has its terminator after it).
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // An output buffer of exactly the input's size: any write past it is caught.
    std::vector<char> out(size);
    RequestPathResult result = NormalizeRequestPath(input, out.data(), out.size());
    Check(result.length <= size, "output longer than input");
    const std::string path(out.data(), result.length);

    const Reference ref = Normalize(url);
    Check(path == ref.path, "path differs from the reference");
    Check(result.flags == ref.flags, "flags differ from the reference");

    // The same text as a path the server has decoded already.
    {
        std::vector<char> decodedOut(size);
        RequestPathResult decoded = NormalizeRequestPath(
            input, decodedOut.data(), decodedOut.size(), RequestPathInput::kDecodedPath);
        const Reference decodedRef = Normalize(url, true);
        Check(std::string(decodedOut.data(), decoded.length) == decodedRef.path,
              "decoded path differs from the reference");
        Check(decoded.flags == decodedRef.flags, "decoded path flags differ from the reference");
    }

    if (result.IsSafe())
    {
        Check(!path.empty() && path[0] == '/', "safe path not absolute");
        Check(path.find("//") == std::string::npos, "safe path with a slash run");
        Check(path.find("/./") == std::string::npos && path.find("/../") == std::string::npos,
              "dot segment left");
        Check(path != "/." && path != "/.." &&
                  (path.size() < 2 || path.compare(path.size() - 2, 2, "/.") != 0) &&
                  (path.size() < 3 || path.compare(path.size() - 3, 3, "/..") != 0),
              "trailing dot segment left");
        Check(path.find('\\') == std::string::npos, "backslash in a safe path");
        for (char ch : path)
            Check(!(ch >= 'A' && ch <= 'Z'), "upper case in a safe path");
        // Without characters that a second pass reads again, normalizing is stable.
        if (path.find_first_of("?#%") == std::string::npos)
        {
            std::vector<char> again(path.size());
            RequestPathResult second = NormalizeRequestPath(path, again.data(), again.size());
            Check(second.IsSafe() && std::string(again.data(), second.length) == path,
                  "not stable");
        }
    }

    // A buffer one byte too small is refused without a write.
    if (size > 0)
    {
        std::vector<char> small(size - 1);
        RequestPathResult refused = NormalizeRequestPath(url, small.data(), small.size());
        Check(refused.flags == kPathTooLong && refused.length == 0, "too long not refused");
    }
    return 0;
}
