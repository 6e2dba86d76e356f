// Builds a version block (layout: VersionInfo.h), for the build step that embeds a program's
// version resource and for tests.
#pragma once

#include "platform/version/VersionInfo.h"

#include <string>
#include <utility>
#include <vector>

class CVersionBlockBuilder
{
public:
    // Versions as their four parts, most significant first.
    void SetFileVersion(WORD a, WORD b, WORD c, WORD d);
    void SetProductVersion(WORD a, WORD b, WORD c, WORD d);
    void SetFileType(DWORD type) { m_fixed.dwFileType = type; }
    // Adds `key` = `value` to the string table `table` (8 hexadecimal digits), made on first use.
    void AddString(const std::string& table, const std::string& key, const std::string& value);
    // Appends a language and code page pair to "\VarFileInfo\Translation".
    void AddTranslation(WORD language, WORD codePage);

    // The whole block. Throws std::length_error when a node outgrows its 16-bit length.
    std::vector<BYTE> Build() const;

private:
    VS_FIXEDFILEINFO m_fixed{VS_FFI_SIGNATURE,
                             VS_FFI_STRUCVERSION,
                             0,
                             0,
                             0,
                             0,
                             VS_FFI_FILEFLAGSMASK,
                             0,
                             VOS__WINDOWS32,
                             VFT_APP,
                             0,
                             0,
                             0};
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> m_tables;
    std::vector<std::pair<WORD, WORD>> m_translations;
};
