/*
 * Finds dialog templates, icons and strings by numeric id. Templates and icons are returned as
 * pointers into tables, so an icon handle is the address of its entry and the caller has nothing
 * to free.
 */
#include "platform/dialogs/CException.h"
#include "platform/dialogs/DialogResources.h"

#include "platform/base/ModuleFile.h"
#include "platform/text/StringResources.h"

#include <vector>

namespace
{

// The system icons have no image here; the window system draws its own for them.
const ICON_RESOURCE kSystemIcons[] = {
    {32512, 0, 0, nullptr, 0, nullptr}, {32513, 0, 0, nullptr, 0, nullptr},
    {32514, 0, 0, nullptr, 0, nullptr}, {32515, 0, 0, nullptr, 0, nullptr},
    {32516, 0, 0, nullptr, 0, nullptr},
};

} // namespace

// Scans in table order, so the first of two entries with the same id wins; an unknown id gives
// null.
const DIALOG_RESOURCE* FindDialogTemplate(UINT id)
{
    size_t count = 0;
    const DIALOG_RESOURCE* table = ModuleDialogTable(&count);
    for (size_t i = 0; i < count; ++i)
    {
        if (table[i].id == id)
            return &table[i];
    }
    return nullptr;
}

bool IsSystemIcon(HICON icon)
{
    // Tests the address, not the id: a module icon that happens to have id 32512 is still not a
    // system icon.
    return icon >= kSystemIcons && icon < kSystemIcons + std::size(kSystemIcons);
}

HICON LoadIcon(HINSTANCE instance, LPCSTR name)
{
    if (!IS_INTRESOURCE(name))
        return nullptr;
    UINT id = static_cast<UINT>(reinterpret_cast<uintptr_t>(name));
    // A null instance selects the system icons: id 32513 then returns the address of the second
    // entry of kSystemIcons.
    if (instance == nullptr)
    {
        for (const ICON_RESOURCE& icon : kSystemIcons)
        {
            if (icon.id == id)
                return &icon;
        }
        return nullptr;
    }
    // Only the calling image's own resources can be reached, as they are linked into it.
    if (instance != GetCurrentModuleHandle())
        return nullptr;
    size_t count = 0;
    const ICON_RESOURCE* table = ModuleIconTable(&count);
    for (size_t i = 0; i < count; ++i)
    {
        if (table[i].id == id)
            return &table[i];
    }
    return nullptr;
}

CString LoadResourceString(UINT id)
{
    std::vector<char> buffer(4096);
    int length = LoadStringA(nullptr, id, buffer.data(), static_cast<int>(buffer.size()));
    // The returned length bounds the copy, so a length of 0 gives an empty string.
    return CString(buffer.data(), length);
}

BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* init) { return init != nullptr; }

void AfxThrowUserException() { throw CUserException(); }
