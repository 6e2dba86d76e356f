// The filter module must load into a web server that has no window system: none of the
// libraries it needs (DT_NEEDED in its dynamic section) may be Qt, which only the configuration
// program links.
#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

// Reads an ELF file whole into memory and walks its section headers to the dynamic section,
// collecting the names of the libraries it needs. At() checks the bounds of each structure read
// from that image, and malformed input ends in an exception that fails the test. One test applies
// the reader to the filter module, the other to a program that does link Qt.
std::vector<char> ReadAll(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error(std::string("cannot read ") + path);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

template <typename T>
T At(const std::vector<char>& image, size_t offset)
{
    if (offset + sizeof(T) > image.size())
        throw std::runtime_error("truncated ELF file");
    T value;
    // Copied rather than cast, since an offset in the byte buffer need not be aligned for T.
    std::memcpy(&value, image.data() + offset, sizeof(T));
    return value;
}

// The DT_NEEDED names of a 64-bit ELF shared object, read from its section headers.
std::vector<std::string> NeededLibraries(const char* path)
{
    std::vector<char> image = ReadAll(path);
    auto header = At<Elf64_Ehdr>(image, 0);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
        throw std::runtime_error("not a 64-bit ELF file");
    std::vector<std::string> needed;
    for (int i = 0; i < header.e_shnum; ++i)
    {
        auto section = At<Elf64_Shdr>(image, header.e_shoff + size_t(i) * header.e_shentsize);
        if (section.sh_type != SHT_DYNAMIC)
            continue;
        // For a dynamic section, sh_link is the index of the section holding its string table.
        auto strings = At<Elf64_Shdr>(image, header.e_shoff + section.sh_link * header.e_shentsize);
        for (size_t off = 0; off + sizeof(Elf64_Dyn) <= section.sh_size; off += sizeof(Elf64_Dyn))
        {
            auto entry = At<Elf64_Dyn>(image, section.sh_offset + off);
            // DT_NULL ends the table even when the section has room for more entries.
            if (entry.d_tag == DT_NULL)
                break;
            if (entry.d_tag == DT_NEEDED)
            {
                // d_val counts from the start of the string table, so the table's own file offset
                // is added.
                size_t at = strings.sh_offset + entry.d_un.d_val;
                if (at >= image.size())
                    throw std::runtime_error("bad string offset");
                needed.emplace_back(image.data() + at);
            }
        }
    }
    return needed;
}

TEST(FilterModule, NeedsNoQt)
{
    std::vector<std::string> needed = NeededLibraries(FILTER_MODULE_PATH);
    ASSERT_FALSE(needed.empty()) << "no dynamic section read";
    bool hasCxxRuntime = false;
    for (const std::string& name : needed)
    {
        EXPECT_EQ(name.find("Qt"), std::string::npos) << name;
        EXPECT_EQ(name.find("qt"), std::string::npos) << name;
        // rfind with position 0 matches only a prefix.
        hasCxxRuntime = hasCxxRuntime || name.rfind("libstdc++", 0) == 0;
    }
    EXPECT_TRUE(hasCxxRuntime) << "the reader found the needed libraries";
}

TEST(FilterModule, TheReaderSeesQtWhereItIs)
{
    // Guards the test above: a reader that missed Qt names would pass there but fail here.
    std::vector<std::string> needed = NeededLibraries(QT_PROGRAM_PATH);
    bool hasQt = false;
    for (const std::string& name : needed)
        hasQt = hasQt || name.rfind("libQt6", 0) == 0;
    EXPECT_TRUE(hasQt) << "a program linking the dialog layer needs Qt";
}

} // namespace
