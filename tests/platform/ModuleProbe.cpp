// A shared object that reports the directory of its own file and computes a digest, as the
// filter module does.
#include "filter/TextUtils.h"
#include "settings/ModuleDirectory.h"

#include <string>

namespace
{
std::string g_result;
} // namespace

extern "C" __attribute__((visibility("default"))) const char* ProbeModuleDirectory()
{
    g_result = GetModuleDirectory().str();
    return g_result.c_str();
}

extern "C" __attribute__((visibility("default"))) const char* ProbeMd5Hex(const char* text)
{
    g_result = Md5Hex(text).str();
    return g_result.c_str();
}
