/*
 * Gives the settings tests real files to work on, a recorder for debug output and a way to make
 * one file operation fail. The recorder and the fault keep their state in file-wide variables,
 * because the C hooks and the replaced operations are plain functions that carry no object. A
 * constructor switches each of them on and the matching destructor switches it off, so scope
 * decides how long they act. The helpers that read, write or stat a file throw on failure, which
 * ends a test at the cause and not at a later comparison.
 */
#include "tests/settings/SettingsTestSupport.h"

#include "platform/base/DebugListener.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace
{
std::mutex g_mutex;
std::vector<std::string> g_lines;
// A count and not a flag, so that with nested captures the listener stays active until the last
// one ends.
std::atomic<int> g_capturing{0};
} // namespace

extern "C"
{
    int DebugListenerIsActive(void) { return g_capturing.load() > 0 ? 1 : 0; }
    void DebugListenerWrite(const char* text)
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_lines.emplace_back(text);
    }
}

DebugCapture::DebugCapture()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Nested captures share this one list, so starting an inner one also drops what the outer one
    // has gathered.
    g_lines.clear();
    ++g_capturing;
}

DebugCapture::~DebugCapture() { --g_capturing; }

std::vector<std::string> DebugCapture::Lines() const
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lines;
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    // For an empty file this inserts nothing and sets the fail bit of `text`, yet str() still
    // gives an empty string.
    text << in.rdbuf();
    return text.str();
}

bool FileExists(const std::string& path)
{
    struct stat st;
    // lstat does not follow links, so a link that points to nothing still counts as existing.
    // StatFile does follow them.
    return ::lstat(path.c_str(), &st) == 0;
}

struct stat StatFile(const std::string& path)
{
    struct stat st
    {
    };
    if (::stat(path.c_str(), &st) != 0)
        throw std::runtime_error("cannot stat " + path);
    return st;
}

std::vector<std::string> ListDirectory(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    return names;
}

std::string ConfigWith(const std::string& properties)
{
    // The text goes in as it is, so the caller escapes special characters in values and ends the
    // last line.
    return "<?xml version=\"1.0\"?>\n<configuration>\n  <Corvane>\n" + properties +
           "  </Corvane>\n</configuration>\n";
}

const std::vector<std::string> kKeysInSaveOrder = []
{
    std::vector<std::string> keys;
    for (const SettingKey& key : kSettingKeys)
    {
        // An optional key is written only once it is set.
        if (!IsOptionalKey(key))
            keys.emplace_back(key.name);
    }
    return keys;
}();

std::vector<std::pair<std::string, std::string>> PropertiesInFile(const std::string& path)
{
    pugi::xml_document doc;
    pugi::xml_parse_result result = doc.load_file(path.c_str());
    if (!result)
        throw std::runtime_error("not well-formed: " + path + ": " + result.description());
    std::vector<std::pair<std::string, std::string>> properties;
    // pugixml gives an empty handle for a missing element, so a file without these elements yields
    // an empty list and no error.
    for (pugi::xml_node node : doc.child("configuration").child("Corvane").children("property"))
    {
        properties.emplace_back(node.attribute("name").value(), node.attribute("value").value());
    }
    return properties;
}

#include "platform/xml/AtomicFile.h"

#include <cerrno>
#include <unistd.h>

namespace
{
FileStep g_step;
int g_error;
FileOps g_faulty;

template <FileStep step>
bool Failing()
{
    if (g_step != step)
        return false;
    errno = g_error;
    return true;
}
} // namespace

FileFault::FileFault(FileStep step, int error)
{
    g_step = step;
    g_error = error;
    // Starting from a copy of the real table keeps the operations that are not replaced below
    // working.
    g_faulty = SystemFileOps();
    g_faulty.create = [](const char* t)
    { return Failing<FileStep::Create>() ? -1 : SystemFileOps().create(t); };
    g_faulty.write = [](int fd, const void* d, size_t n) -> ssize_t
    {
        // Of 20 bytes, 10 reach the file. errno is set after the real write, so that call cannot
        // overwrite the chosen value.
        if (g_step == FileStep::Write && n > 1)
        {
            // Part of the content reaches the file before the failure, like a disk filling up.
            SystemFileOps().write(fd, d, n / 2);
            errno = g_error;
            return -1;
        }
        return SystemFileOps().write(fd, d, n);
    };
    g_faulty.fchmod = [](int fd, mode_t m)
    { return Failing<FileStep::Fchmod>() ? -1 : SystemFileOps().fchmod(fd, m); };
    g_faulty.fchown = [](int fd, uid_t u, gid_t g)
    { return Failing<FileStep::Fchown>() ? -1 : SystemFileOps().fchown(fd, u, g); };
    g_faulty.fsync = [](int fd)
    { return Failing<FileStep::Fsync>() ? -1 : SystemFileOps().fsync(fd); };
    g_faulty.close = [](int fd)
    {
        int r = SystemFileOps().close(fd); // the descriptor goes either way
        // Failing sets errno here, after the real close, for the same reason as in the write step.
        return Failing<FileStep::Close>() ? -1 : r;
    };
    g_faulty.rename = [](const char* a, const char* b)
    { return Failing<FileStep::Rename>() ? -1 : SystemFileOps().rename(a, b); };
    SetFileOpsForTesting(&g_faulty);
}

FileFault::~FileFault() { SetFileOpsForTesting(nullptr); }

const char* StepName(FileStep step)
{
    switch (step)
    {
    case FileStep::Create:
        return "mkstemp";
    case FileStep::Write:
        return "write";
    case FileStep::Fchmod:
        return "fchmod";
    case FileStep::Fchown:
        return "fchown";
    case FileStep::Fsync:
        return "fsync";
    case FileStep::Close:
        return "close";
    case FileStep::Rename:
        return "rename";
    }
    return "?";
}
