#include "settings/ModuleDirectory.h"

#include "platform/base/ModuleFile.h"

#include <vector>

CString GetModuleDirectory()
{
    // Grow the buffer until the whole path fits: a cut path would name another directory.
    std::vector<char> buffer(MAX_PATH);
    for (;;)
    {
        DWORD n = GetModuleFileNameA(GetCurrentModuleHandle(), buffer.data(),
                                     static_cast<DWORD>(buffer.size()));
        if (n == 0)
            return CString();
        if (n < buffer.size())
        {
            CString path(buffer.data(), static_cast<int>(n));
            int slash = path.ReverseFind('/');
            return slash < 0 ? CString() : path.Left(slash);
        }
        buffer.resize(buffer.size() * 4);
    }
}
