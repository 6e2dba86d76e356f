// A shared object that reports the directory of its own file.
#include "settings/ModuleDirectory.h"

#include <string>

extern "C" __attribute__((visibility("default"))) const char* ProbeModuleDirectory()
{
    static std::string directory;
    directory = GetModuleDirectory().str();
    return directory.c_str();
}
