#include "platform/base/DebugOutput.h"

extern "C" {
// Weak references: null unless the image that loaded us defines them (see DebugOutput.h).
int DebugListenerIsActive(void) __attribute__((weak));
void DebugListenerWrite(const char* text) __attribute__((weak));
}

bool IsDebugOutputListening()
{
    return DebugListenerIsActive != nullptr && DebugListenerWrite != nullptr && DebugListenerIsActive() != 0;
}

void OutputDebugStringA(LPCSTR text)
{
    if (text != nullptr && DebugListenerWrite != nullptr)
        DebugListenerWrite(text);
}
