// GetModuleFileNameA and GetModuleDirectory for the program and for a shared object loaded
// from a temporary directory.
#include "platform/base/ModuleFile.h"
#include "settings/ModuleDirectory.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

#ifndef MODULE_PROBE_PATH
#error "MODULE_PROBE_PATH names the probe shared object"
#endif

namespace fs = std::filesystem;

namespace
{

std::string ProgramPath()
{
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path));
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

TEST(ModuleFile, ProgramPathForNullAndForTheProgramsOwnHandle)
{
    std::string expected = ProgramPath();
    ASSERT_FALSE(expected.empty());
    for (HMODULE module : {static_cast<HMODULE>(nullptr), GetCurrentModuleHandle()})
    {
        char buffer[PATH_MAX];
        DWORD n = GetModuleFileNameA(module, buffer, sizeof(buffer));
        EXPECT_EQ(n, expected.size());
        EXPECT_EQ(std::string(buffer), expected);
    }
    EXPECT_EQ(std::string(GetModuleDirectory().GetString()),
              fs::path(expected).parent_path().string());
}

TEST(ModuleFile, PathThatDoesNotFitIsCutAndReportsTheBufferSize)
{
    std::string expected = ProgramPath();
    ASSERT_GT(expected.size(), 5u);
    char buffer[6];
    EXPECT_EQ(GetModuleFileNameA(nullptr, buffer, sizeof(buffer)), 6u);
    EXPECT_EQ(std::string(buffer), expected.substr(0, 5));
    EXPECT_EQ(GetModuleFileNameA(nullptr, buffer, 0), 0u);
}

// The test directory, with `suffix` as a subdirectory where the module is copied.
class TempDir : public CTempDirectory
{
public:
    explicit TempDir(const std::string& suffix)
        : CTempDirectory("modfile"), m_path(fs::path(Path()) / suffix)
    {
        fs::create_directories(m_path);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

using ProbeFn = const char* (*)();

// Copies the probe into `dir`, loads it from there and returns what it says its directory is.
std::string ProbeDirectory(const fs::path& dir)
{
    fs::path copy = dir / "probe.so";
    fs::copy_file(MODULE_PROBE_PATH, copy, fs::copy_options::overwrite_existing);
    void* handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle, nullptr) << dlerror();
    if (handle == nullptr)
        return "<not loaded>";
    auto probe = reinterpret_cast<ProbeFn>(dlsym(handle, "ProbeModuleDirectory"));
    std::string result = probe != nullptr ? probe() : "<no probe>";
    dlclose(handle);
    return result;
}

TEST(ModuleDirectory, SharedObjectLoadedFromTemporaryDirectoryKnowsItsOwnDirectory)
{
    // The second directory makes the path longer than 259 characters: it is not cut short.
    const std::string longName =
        "d" + std::string(120, 'x') + "/" + std::string(120, 'y') + "/" + std::string(40, 'z');
    for (const std::string& suffix : {std::string("plain"), std::string("with space"), longName})
    {
        TempDir dir(suffix);
        ASSERT_FALSE(dir.path().empty());
        std::string expected = fs::canonical(dir.path()).string();
        EXPECT_EQ(ProbeDirectory(dir.path()), expected) << suffix;
        // The program's own directory is a different one.
        EXPECT_NE(std::string(GetModuleDirectory().GetString()), expected);
    }
}

TEST(ModuleDirectory, ModuleThatHashedCanStillBeUnloaded)
{
    TempDir dir("unload");
    ASSERT_FALSE(dir.path().empty());
    fs::path copy = dir.path() / "probe.so";
    fs::copy_file(MODULE_PROBE_PATH, copy);
    void* handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto md5 = reinterpret_cast<const char* (*)(const char*)>(dlsym(handle, "ProbeMd5Hex"));
    ASSERT_NE(md5, nullptr);
    EXPECT_STREQ(md5("abc"), "900150983cd24fb0d6963f7d28e17f72");
    dlclose(handle);
    // Nothing the module did on this (still running) thread keeps it loaded.
    void* still = dlopen(copy.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(still, nullptr);
    if (still != nullptr)
        dlclose(still);
}

} // namespace
