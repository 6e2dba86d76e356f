#include "signin/Log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace signin
{

namespace
{

// One write per line, so that lines of several threads do not mix.
void Write(const char* prefix, const char* format, va_list args)
{
    char text[2048];
    std::vsnprintf(text, sizeof(text), format, args);
    std::string line = prefix;
    line += text;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

} // namespace

void LogInfo(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Write("<6>", format, args);
    va_end(args);
}

void LogError(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Write("<3>", format, args);
    va_end(args);
}

} // namespace signin
