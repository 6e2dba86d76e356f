/*
 * Turns an address inside a loaded image into its file path through the dynamic linker's link map,
 * using /proc/self/exe for the program itself.
 */
#include "platform/base/ModuleFile.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

namespace
{

std::string ProgramPath()
{
    char path[PATH_MAX];
    // readlink adds no NUL, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path));
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

std::string ModulePath(HMODULE module)
{
    if (module == nullptr)
        return ProgramPath();
    Dl_info info{};
    struct link_map* map = nullptr;
    if (dladdr1(module, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
        map == nullptr)
        return std::string();
    // The program itself has an empty name in the link map; dladdr's name for it is argv[0].
    if (map->l_name == nullptr || map->l_name[0] == '\0')
        return ProgramPath();
    char resolved[PATH_MAX];
    if (realpath(map->l_name, resolved) != nullptr)
        return resolved;
    // realpath fails when, for example, the file has since been removed; the linker's own name
    // then serves.
    return map->l_name;
}

} // namespace

DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size)
{
    if (buffer == nullptr || size == 0)
        return 0;
    std::string path = ModulePath(module);
    if (path.empty())
    {
        buffer[0] = '\0';
        return 0;
    }
    // The NUL needs a byte too: a 10-character path in a 10-byte buffer keeps 9 characters and
    // returns 10.
    if (path.size() >= size)
    {
        std::memcpy(buffer, path.data(), size - 1);
        buffer[size - 1] = '\0';
        return size;
    }
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return static_cast<DWORD>(path.size());
}
