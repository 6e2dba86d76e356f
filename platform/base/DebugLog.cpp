/*
 * Asks whether the host is listening before formatting, so an unheard message costs one check,
 * then formats on the stack.
 */
#include "platform/base/DebugLog.h"

#include "platform/base/DebugOutput.h"

#include <cstdarg>
#include <cstdio>

void DebugLog(const char* format, ...)
{
    if (!IsDebugOutputListening())
        return;
    char buffer[1024];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    if (n < 0)
        return;
    OutputDebugStringA(buffer);
}
