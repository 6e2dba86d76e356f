// String resources addressed by number. Every image (program or shared object) that loads
// strings defines its own table with ModuleStringTable(); LoadStringA looks the number up in the
// table of the image it is asked for.
#pragma once

#include "platform/base/WinTypes.h"

#include <cstddef>

struct STRING_RESOURCE
{
    UINT id;
    const char* text;
};

// Defined once by each image that has string resources: its table and the number of entries.
const STRING_RESOURCE* ModuleStringTable(size_t* count);

// Copies string `id` of `module` into `buffer` (at most `bufferMax` - 1 bytes and a NUL) and
// returns the number of bytes copied; 0 when the module has no such string. Only the calling
// image's own table can be reached, as resources are linked into it.
int LoadStringA(HINSTANCE module, UINT id, LPSTR buffer, int bufferMax);
