// Module handles and the file of a loaded module.
#pragma once

#include "platform/base/WinTypes.h"

extern "C"
{
    // Defined by the C runtime once in every image (program or shared object), never exported, so
    // its address identifies the image that this code was linked into.
    extern void* __dso_handle;
}

// The handle of the image that contains the caller's code.
inline HMODULE GetCurrentModuleHandle() { return &__dso_handle; }

// Writes the full path of the file of module `module` (null: the program) into `buffer`, cut to
// `size` - 1 bytes and NUL-terminated, and returns the number of bytes written without the NUL;
// 0 on failure. A path that does not fit is cut and `size` is returned, as on Windows.
DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);
