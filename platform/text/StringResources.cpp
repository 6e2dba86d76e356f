/*
 * Finds a string by number in a linear scan of the image's table, where the first matching entry
 * wins.
 */
#include "platform/text/StringResources.h"

#include "platform/base/ModuleFile.h"

#include <cstring>

int LoadStringA(HINSTANCE module, UINT id, LPSTR buffer, int bufferMax)
{
    if (buffer == nullptr || bufferMax <= 0)
        return 0;
    // Set first, so that a failed lookup leaves a terminated empty text.
    buffer[0] = '\0';
    if (module != nullptr && module != GetCurrentModuleHandle())
        return 0;
    size_t count = 0;
    const STRING_RESOURCE* table = ModuleStringTable(&count);
    for (size_t i = 0; i < count; ++i)
    {
        if (table[i].id != id)
            continue;
        // With bufferMax 4, "hello" becomes "hel" and 3 is returned; the cut counts bytes, not
        // characters.
        size_t length = std::strlen(table[i].text);
        if (length > static_cast<size_t>(bufferMax) - 1)
            length = static_cast<size_t>(bufferMax) - 1;
        std::memcpy(buffer, table[i].text, length);
        buffer[length] = '\0';
        return static_cast<int>(length);
    }
    return 0;
}
