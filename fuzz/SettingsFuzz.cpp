// Load on arbitrary config.xml bytes; then, as a round trip, a Save of what was read must load
// again without complaint and give back the same settings; a file that Load could not read must
// be refused by Save and stay byte for byte.
#include "settings/CLocalSettings.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace
{
int g_lines = 0;

const std::string& Directory()
{
    static const std::string dir = []
    {
        // Memory-backed when possible: every round trip flushes the file.
        const char* base = access("/dev/shm", W_OK) == 0
                               ? "/dev/shm"
                               : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
        std::string templ = std::string(base) + "/settings-fuzz-XXXXXX";
        if (mkdtemp(templ.data()) == nullptr)
            std::abort();
        return templ;
    }();
    return dir;
}

void WriteConfig(const uint8_t* data, size_t size)
{
    std::string path = Directory() + "/config.xml";
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        std::abort();
    while (size > 0)
    {
        ssize_t n = write(fd, data, size);
        if (n <= 0)
            std::abort();
        data += n;
        size -= static_cast<size_t>(n);
    }
    close(fd);
}

std::string ReadConfig()
{
    std::string path = Directory() + "/config.xml";
    std::string bytes;
    if (FILE* in = std::fopen(path.c_str(), "rb"))
    {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0)
            bytes.append(buffer, n);
        std::fclose(in);
    }
    return bytes;
}

void Check(bool condition, const char* what)
{
    if (!condition)
    {
        std::fprintf(stderr, "round trip changed %s\n", what);
        std::abort();
    }
}

// Every key through its getter. List items read from a file are never empty and hold no ";",
// so the joined text of two lists is equal only when the lists are.
void ExpectSame(CSettings& a, CSettings& b)
{
    for (const SettingKey& key : kSettingKeys)
        Check(GetSettingText(a, key) == GetSettingText(b, key), key.name);
    Check(a.GetCheckUserPath() == b.GetCheckUserPath(), "path helpers");
}
} // namespace

extern "C" int DebugListenerIsActive(void) { return 1; }
extern "C" void DebugListenerWrite(const char*) { ++g_lines; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    WriteConfig(data, size);
    CLocalSettings settings{CString(Directory())};
    g_lines = 0;
    if (!settings.Load() || g_lines > 1)
        std::abort();

    // Every key is written, so the file afterwards holds what was read (and the changed ones).
    settings.SetServer("fuzz <&> \"server\"");
    settings.SetIdleTime(settings.GetIdleTime() ^ 1);
    const bool unreadable = settings.GetLoadOutcome() == CLocalSettings::LoadOutcome::Unreadable;
    try
    {
        settings.Save();
    }
    catch (const CComError& e)
    {
        // Only a file that Load could not read refuses the keys, and it stays as it was.
        if (!unreadable || e.Error() != E_FAIL || ReadConfig() != std::string(data, data + size))
            std::abort();
        return 0;
    }
    if (unreadable)
    {
        std::fprintf(stderr, "a file that could not be read was written over\n");
        std::abort();
    }
    CLocalSettings reread{CString(Directory())};
    g_lines = 0;
    if (!reread.Load())
        std::abort();
    if (g_lines != 0)
    {
        std::fprintf(stderr, "a saved file did not load again\n");
        std::abort();
    }
    ExpectSame(settings, reread);
    return 0;
}
