// What a host defines to receive the debug output of the modules it loads (see DebugOutput.h).
// Both functions may be called from any thread at any time and must be thread-safe.
#pragma once

#ifdef __cplusplus
extern "C"
{
#endif

    // Nonzero when the host currently records debug output.
    __attribute__((visibility("default"))) int DebugListenerIsActive(void);

    // One message, NUL-terminated, exactly as the module produced it (no newline added).
    __attribute__((visibility("default"))) void DebugListenerWrite(const char* text);

#ifdef __cplusplus
}
#endif
