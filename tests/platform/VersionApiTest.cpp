// Resources found by type and number in the calling image, version blocks read with
// VerQueryValueA (also when malformed), and the user's language identifier.
#include "platform/base/LastError.h"
#include "platform/base/ModuleFile.h"
#include "platform/version/Resources.h"
#include "platform/version/VersionBlock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

// Builds the block that the query tests share: one string table with keys and values of different
// lengths, one of them an empty value, and a single translation pair.
std::vector<BYTE> SampleBlock()
{
    CVersionBlockBuilder builder;
    builder.SetFileVersion(1, 2, 3, 4);
    builder.SetProductVersion(5, 6, 7, 8);
    builder.AddString("040904B0", "A", "first");
    builder.AddString("040904B0", "LongerKey", "x");
    builder.AddString("040904B0", "Empty", "");
    builder.AddTranslation(0x0409, 1200);
    return builder.Build();
}

std::string Text(const std::vector<BYTE>& block, const char* path)
{
    LPVOID value = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(block.data(), path, &value, &length))
        return "<none>";
    // The reported length includes the terminator, so 6 becomes the 5 characters of "first". The
    // test for 0 keeps the unsigned subtraction from wrapping round.
    return std::string(static_cast<const char*>(value), length ? length - 1 : 0);
}

} // namespace

TEST(Resources, FoundByTypeAndNumberInTheCallersImage)
{
    static const char data[] = "abc";
    EXPECT_EQ(FindResourceA(nullptr, MAKEINTRESOURCE(7), RT_VERSION), nullptr);
    // With no resource of this type registered, the type is reported as missing. Once the
    // registration below exists, asking for number 8 reports the name as missing instead.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_TYPE_NOT_FOUND));
    {
        // The registration lasts as long as this object, so the lookup after the closing brace
        // fails again. LockResource must return the address of data itself, not a copy.
        CResourceRegistration one(RT_VERSION, MAKEINTRESOURCE(7), data, 3);
        HRSRC found = FindResourceA(nullptr, MAKEINTRESOURCE(7), RT_VERSION);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(FindResourceA(GetCurrentModuleHandle(), MAKEINTRESOURCE(7), RT_VERSION), found);
        EXPECT_EQ(LockResource(LoadResource(nullptr, found)), data);
        EXPECT_EQ(SizeofResource(nullptr, found), 3u);
        EXPECT_EQ(FindResourceA(nullptr, MAKEINTRESOURCE(8), RT_VERSION), nullptr);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_NAME_NOT_FOUND));
        EXPECT_EQ(FindResourceA(nullptr, MAKEINTRESOURCE(7), RT_ICON), nullptr);
        EXPECT_EQ(FindResourceA(nullptr, "name", RT_VERSION), nullptr);
        // Another image's handle reaches nothing here.
        int elsewhere = 0;
        EXPECT_EQ(FindResourceA(&elsewhere, MAKEINTRESOURCE(7), RT_VERSION), nullptr);
        {
            // A registration with null data hides the earlier one of the same type and number.
            // When it goes out of scope, the earlier one is found again under the same handle.
            CResourceRegistration hidden(RT_VERSION, MAKEINTRESOURCE(7), nullptr, 0);
            EXPECT_EQ(FindResourceA(nullptr, MAKEINTRESOURCE(7), RT_VERSION), nullptr);
        }
        EXPECT_EQ(FindResourceA(nullptr, MAKEINTRESOURCE(7), RT_VERSION), found);
    }
    EXPECT_EQ(FindResourceA(nullptr, MAKEINTRESOURCE(7), RT_VERSION), nullptr);
}

TEST(VerQueryValue, PathsTable)
{
    std::vector<BYTE> block = SampleBlock();
    EXPECT_EQ(block.size() % 4, 0u);
    struct Row
    {
        const char* path;
        const char* text;
    } rows[] = {
        {"\\StringFileInfo\\040904B0\\A", "first"},
        {"\\StringFileInfo\\040904b0\\longerkey", "x"},
        {"\\StringFileInfo\\040904B0\\Empty", ""},
        {"\\StringFileInfo\\040904B0\\Missing", "<none>"},
        {"\\StringFileInfo\\040904E4\\A", "<none>"},
        {"\\StringFileInfo\\040904B0\\A\\deeper", "<none>"},
        {"\\Nothing", "<none>"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Text(block, row.path), row.text) << row.path;

    LPVOID value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", &value, &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    VS_FIXEDFILEINFO fixed;
    std::memcpy(&fixed, value, sizeof(fixed));
    EXPECT_EQ(fixed.dwFileVersionMS, 0x00010002u);
    EXPECT_EQ(fixed.dwFileVersionLS, 0x00030004u);
    EXPECT_EQ(fixed.dwProductVersionMS, 0x00050006u);
    EXPECT_EQ(fixed.dwProductVersionLS, 0x00070008u);
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &value, &length));
    // One translation is a pair of 16-bit words, language and code page, hence 4 bytes.
    EXPECT_EQ(length, 4u);
}

TEST(VerQueryValue, MalformedBlocksAreRefusedNotOverrun)
{
    std::vector<BYTE> good = SampleBlock();
    // Every cut of the block, with its root length left as it was, stays within the bytes that
    // the shortened lengths claim: shrink the root's length to the cut and query everything.
    for (size_t cut = 0; cut < good.size(); ++cut)
    {
        std::vector<BYTE> block(good.begin(), good.begin() + cut);
        // The block keeps at least 2 bytes so that the length word can be written even for cuts 0
        // and 1. In those cases the block claims to be shorter than its own length field.
        block.resize(std::max<size_t>(cut, 2));
        WORD length = static_cast<WORD>(cut);
        std::memcpy(block.data(), &length, 2);
        for (const char* path :
             {"\\", "\\StringFileInfo\\040904B0\\A", "\\VarFileInfo\\Translation"})
        {
            LPVOID value = nullptr;
            UINT size = 0;
            // A refused query is fine for any cut. Where a query succeeds, the value must end no
            // later than the cut, which is an address inside the vector.
            if (VerQueryValueA(block.data(), path, &value, &size))
            {
                const BYTE* p = static_cast<const BYTE*>(value);
                EXPECT_LE(p + size, block.data() + cut) << cut << " " << path;
            }
        }
    }
}

TEST(GetUserDefaultLangID, FromTheUsersLocale)
{
    struct Row
    {
        const char* lcAll;
        const char* lang;
        LANGID id;
    } rows[] = {
        {"", "de_DE.UTF-8", 0x0407},
        {"", "en_GB.UTF-8", 0x0809},
        {"fr_CA.UTF-8", "de_DE", 0x0C0C},
        {"", "pt_BR", 0x0416},
        {"", "de_LU.UTF-8", 0x0407},
        {"", "C", 0x0409},
        {"", "POSIX", 0x0409},
        {"", "", 0x0409},
        {"", "xx_YY", 0x0409},
        {"", "sv_SE.UTF-8@euro", 0x041D},
    };
    const char* saved[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    // The values are copied into strings because the pointers from getenv may not survive the
    // setenv calls below.
    std::vector<std::pair<std::string, std::string>> old;
    for (const char* name : saved)
        if (const char* v = std::getenv(name))
            old.emplace_back(name, v);
    // In the POSIX order LC_MESSAGES ranks between LC_ALL and LANG, so a value from the caller's
    // environment could override the rows.
    unsetenv("LC_MESSAGES");
    for (const Row& row : rows)
    {
        setenv("LC_ALL", row.lcAll, 1);
        setenv("LANG", row.lang, 1);
        EXPECT_EQ(GetUserDefaultLangID(), row.id) << row.lcAll << " " << row.lang;
    }
    // Clearing all three first means that a variable which was not set before the test is not set
    // after it; the loop below puts back just those that had a value.
    for (const char* name : saved)
        unsetenv(name);
    for (const auto& [name, value] : old)
        setenv(name.c_str(), value.c_str(), 1);
}
