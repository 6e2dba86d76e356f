/*
 * Finds a string in the program's version resource and rewrites a version written with commas into
 * one with dots. GetProductVersion joins the two steps: GetVersionString looks up the text,
 * FormatVersion tidies it, and the object keeps the result. A failed lookup gives an empty string,
 * which also serves as the mark for "not read yet".
 */
#include "configtool/CVersionInfo.h"

#include "platform/base/ModuleFile.h"
#include "platform/version/Resources.h"
#include "platform/version/VersionInfo.h"

#include <cstring>
#include <string>
#include <vector>

namespace
{

bool IsSpace(char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
}

std::string TrimRight(std::string text)
{
    while (!text.empty() && IsSpace(text.back()))
        text.pop_back();
    return text;
}

std::string TrimLeft(std::string text)
{
    size_t first = 0;
    while (first < text.size() && IsSpace(text[first]))
        ++first;
    return text.substr(first);
}

} // namespace

CString CVersionInfo::GetProductVersion()
{
    if (m_strProductVersion.IsEmpty())
        m_strProductVersion = FormatVersion(GetVersionString("ProductVersion"));
    return m_strProductVersion;
}

CString CVersionInfo::GetVersionString(const CString& key)
{
    // The program's resources are linked into its own image.
    HMODULE module = GetCurrentModuleHandle();
    HRSRC resource = FindResource(module, MAKEINTRESOURCE(1), RT_VERSION);
    if (resource == nullptr)
        return CString();
    HGLOBAL loaded = LoadResource(module, resource);
    if (loaded == nullptr)
        return CString();
    LPVOID block = LockResource(loaded);
    if (block == nullptr)
        return CString();

    LPVOID value = nullptr;
    UINT length = 0;
    CString path;
    // Four bytes are exactly one pair of language and code page. A longer table, or none, leads to
    // the branch that uses the user's default language.
    if (VerQueryValue(block, "\\VarFileInfo\\Translation", &value, &length) && length == 4)
    {
        DWORD translation;
        std::memcpy(&translation, value, sizeof(translation));
        unsigned language = translation & 0xFFFF;
        unsigned codePage = translation >> 16;
        // The low word is the language and the high word the code page, each printed high byte
        // first: 0x04B00409 gives "040904B0".
        path.Format("\\StringFileInfo\\%02X%02X%02X%02X\\%s", language >> 8, language & 0xFF,
                    codePage >> 8, codePage & 0xFF, key.GetString());
    }
    else
    {
        path.Format("\\StringFileInfo\\%04X04B0\\%s", unsigned(GetUserDefaultLangID()),
                    key.GetString());
    }
    if (!VerQueryValue(block, path, &value, &length))
        return CString();
    const char* text = static_cast<const char*>(value);
    // Copies up to the first null character, or length characters when there is none.
    return CString(text, static_cast<int>(strnlen(text, length)));
}

CString CVersionInfo::FormatVersion(const CString& version)
{
    if (version.IsEmpty())
        return CString();
    std::string text = TrimRight(version.str());
    if (text.find(',') == std::string::npos)
        return CString(text);
    text = TrimLeft(text);
    std::string dotted;
    size_t start = 0;
    for (;;)
    {
        size_t comma = text.find(',', start);
        // "1, 2" yields the pieces "1" and " 2", which are trimmed and joined as "1.2". For the
        // last piece comma is npos, and the very large count makes substr take the rest of the
        // text.
        dotted += TrimLeft(TrimRight(text.substr(start, comma - start)));
        if (comma == std::string::npos)
            break;
        dotted += '.';
        start = comma + 1;
    }
    return CString(dotted);
}
