// The product version from the program's own version resource, and blocks of other shapes put
// in its place for a while.
#include "configtool/CVersionInfo.h"
#include "platform/version/Resources.h"
#include "platform/version/VersionBlock.h"
#include "tests/support/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{

// A version block standing in for the program's resource 1 while the object lives.
class CVersionResource
{
public:
    explicit CVersionResource(const CVersionBlockBuilder& builder)
        : m_block(builder.Build()), m_registration(RT_VERSION, MAKEINTRESOURCE(1), m_block.data(),
                                                   static_cast<DWORD>(m_block.size()))
    {
    }

private:
    // Declared before the registration because members are initialised in declaration order: the
    // registration takes this buffer's address and size, so the block must be built by then.
    // Destruction runs the other way, so the registration goes first and the bytes outlive it.
    std::vector<BYTE> m_block;
    CResourceRegistration m_registration;
};

} // namespace

TEST(CVersionInfo, TheProgramsOwnResourceGivesItsProductVersion)
{
    CVersionInfo info;
    EXPECT_EQ(info.GetProductVersion(), "1.2.0.1");
    EXPECT_EQ(info.GetVersionString("ProductVersion"), "1.2.0.1");
    // The raw text keeps the commas and blanks of the resource; FormatVersion turns them into the
    // dotted form.
    EXPECT_EQ(info.GetVersionString("FileVersion"), "1, 2, 0, 1");
    EXPECT_EQ(info.FormatVersion(info.GetVersionString("FileVersion")), "1.2.0.1");
    EXPECT_EQ(info.GetVersionString("Comments"), "");

    // The fixed part and the one translation entry, as the block carries them.
    HRSRC resource = FindResource(nullptr, MAKEINTRESOURCE(1), RT_VERSION);
    // An assertion that ends the test, since the calls below work on what this handle leads to.
    ASSERT_NE(resource, nullptr);
    LPVOID block = LockResource(LoadResource(nullptr, resource));
    LPVOID value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValue(block, "\\", &value, &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    EXPECT_EQ(fixed->dwSignature, VS_FFI_SIGNATURE);
    // Each DWORD packs two parts, the high word first: 0x00010002 is 1.2 and 0x00000001 is 0.1,
    // together 1.2.0.1.
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010002u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x00000001u);
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010002u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00000001u);
    ASSERT_TRUE(VerQueryValue(block, "\\VarFileInfo\\Translation", &value, &length));
    ASSERT_EQ(length, 4u);
    DWORD translation;
    // The entry is two WORDs, language then code page. Read as one little-endian DWORD, the
    // language 0x0800 lands in the low half and the code page 0x04E4 (1252) in the high half.
    std::memcpy(&translation, value, 4);
    EXPECT_EQ(translation, 0x04E40800u);
}

TEST(CVersionInfo, StringTableChosenByTheTranslationTable)
{
    struct Row
    {
        const char* what;
        // Language and code page; as eight hex digits they name a string table, so 0x0407 with
        // 1252 (0x04E4) means "040704E4".
        std::vector<std::pair<WORD, WORD>> translations;
        const char* locale;
        const char* expected;
    } rows[] = {
        {"one pair: its table", {{0x0407, 1252}}, "en_US.UTF-8", "4.4.4.4"},
        {"one pair, names compare without case", {{0x040C, 0x04E4}}, "en_US", "12.0"},
        {"two pairs: the user's language with 04B0",
         {{0x0407, 1252}, {0x0409, 1200}},
         "en_US.UTF-8",
         "3.0.0.7"},
        {"two pairs, another user", {{0x0407, 1252}, {0x0409, 1200}}, "de_DE.UTF-8", "4.1"},
        {"two pairs, no table for the user's language",
         {{0x0407, 1252}, {0x0409, 1200}},
         "fr_FR",
         ""},
        {"no translation entry", {}, "en_GB", "5.0.0.8"},
        {"no translation entry, C locale is English (US)", {}, "C", "3.0.0.7"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        CVersionBlockBuilder builder;
        // Every table holds a different version, so the result tells which one was chosen. With
        // two pairs, de_DE gets "4,1" from 040704B0 although 0x0407 is listed with 1252, and fr_FR
        // gets nothing although 040c04e4 exists, as there is no 040C04B0.
        builder.AddString("040704E4", "ProductVersion", "4.4.4.4");
        builder.AddString("040c04e4", "ProductVersion", "12, 0");
        builder.AddString("040904B0", "ProductVersion", "3, 0, 0, 7");
        builder.AddString("040704B0", "ProductVersion", "4,1");
        builder.AddString("080904B0", "ProductVersion", "5,0,0,8");
        for (const auto& [language, codePage] : row.translations)
            builder.AddTranslation(language, codePage);
        CVersionResource resource(builder);
        CScopedEnvironment locale("LC_ALL", row.locale); // the user's language
        // A new object for each row, because one that has read a version keeps it. The block and
        // the locale must be in place before the version is asked for.
        CVersionInfo info;
        EXPECT_EQ(info.GetProductVersion(), row.expected);
    }
}

TEST(CVersionInfo, MissingKeyOrResourceGivesEmptyAndIsReadAgain)
{
    // No resource at all.
    CVersionInfo info;
    {
        // Null data of size 0 hides the program's own resource until the scope ends.
        CResourceRegistration absent(RT_VERSION, MAKEINTRESOURCE(1), nullptr, 0);
        EXPECT_EQ(info.GetVersionString("ProductVersion"), "");
        EXPECT_EQ(info.GetProductVersion(), "");
    }
    // The second call reads again and finds the program's version.
    EXPECT_EQ(info.GetProductVersion(), "1.2.0.1");

    // A resource without the key.
    CVersionInfo other;
    {
        CVersionBlockBuilder builder;
        builder.AddTranslation(0x0800, 1252);
        // The translation entry leads to this table, so only the key is missing, not the table.
        builder.AddString("080004E4", "FileVersion", "1, 2, 0, 1");
        CVersionResource resource(builder);
        EXPECT_EQ(other.GetProductVersion(), "");
    }
    EXPECT_EQ(other.GetProductVersion(), "1.2.0.1");

    // Once read, the version is kept: a changed resource is not read again.
    CVersionBlockBuilder builder;
    builder.AddTranslation(0x0800, 1252);
    builder.AddString("080004E4", "ProductVersion", "7.7.7.7");
    CVersionResource resource(builder);
    EXPECT_EQ(other.GetProductVersion(), "1.2.0.1");
    // A fresh object does see the replaced block, so the unchanged answer above comes from the
    // kept value.
    EXPECT_EQ(CVersionInfo().GetProductVersion(), "7.7.7.7");
}

TEST(CVersionInfo, FormatVersionTable)
{
    // Without a comma only trailing white space goes, and leading blanks stay. With a comma, all
    // white space goes and each comma becomes a dot, even where a part is empty: "1,,2" gives
    // "1..2".
    struct Row
    {
        const char* in;
        const char* out;
    } rows[] = {
        {"", ""},
        {"1.2.0.1", "1.2.0.1"},
        {"  1.2.0.1 \t ", "  1.2.0.1"},
        {"1, 2, 0, 1", "1.2.0.1"},
        {"1,2,0,1", "1.2.0.1"},
        {"  1 ,2 ,  0,1  ", "1.2.0.1"},
        {"1,\t2,\r\n0,1", "1.2.0.1"},
        {"1, 2,", "1.2."},
        {"1,,2", "1..2"},
        {",", "."},
        {"   ", ""},
    };
    CVersionInfo info;
    for (const Row& row : rows)
        EXPECT_EQ(info.FormatVersion(row.in), row.out) << '"' << row.in << '"';
}
