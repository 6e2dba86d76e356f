#include "platform/base/DebugOutput.h"

#include "platform/base/DebugListener.h"

extern "C"
{
    // Weak references: null unless the image that loaded us defines them (see DebugOutput.h). The
    // declarations in DebugListener.h give them default visibility, so a shared object leaves them
    // for the dynamic linker instead of binding them to null at link time.
    int DebugListenerIsActive(void) __attribute__((weak));
    void DebugListenerWrite(const char* text) __attribute__((weak));
}

bool IsDebugOutputListening()
{
    return DebugListenerIsActive != nullptr && DebugListenerWrite != nullptr &&
           DebugListenerIsActive() != 0;
}

void OutputDebugStringA(LPCSTR text)
{
    if (text != nullptr && DebugListenerWrite != nullptr)
        DebugListenerWrite(text);
}
