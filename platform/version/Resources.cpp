/*
 * Keeps a list of pointers to resource entries that live inside registration objects, and answers
 * lookups from it. Constructing a registration adds its entry and destroying it takes the entry
 * out, both under the table's lock. A lookup returns the entry's own address as the handle, and
 * the later calls read data and size through it without the lock, so a handle is good only while
 * its registration lives.
 */
#include "platform/version/Resources.h"

#include "platform/base/LastError.h"
#include "platform/base/ModuleFile.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace
{

// The table of this image; the code is linked into each image that uses it, so each has its own.
struct ResourceTable
{
    std::mutex lock;
    std::vector<const RESOURCE_ENTRY*> entries; // in order of registration
};

ResourceTable& Table()
{
    // Built on first use, so static registrations in other source files find it ready whatever
    // order they start in. It is complete before the first of them is, and is therefore destroyed
    // after them.
    static ResourceTable table;
    return table;
}

bool IsOwnModule(HMODULE module) { return module == nullptr || module == GetCurrentModuleHandle(); }

} // namespace

CResourceRegistration::CResourceRegistration(LPCSTR type, LPCSTR name, const void* data, DWORD size)
    : m_entry{static_cast<WORD>(reinterpret_cast<uintptr_t>(type)),
              static_cast<WORD>(reinterpret_cast<uintptr_t>(name)), data, data ? size : 0}
{
    ResourceTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    table.entries.push_back(&m_entry);
}

CResourceRegistration::~CResourceRegistration()
{
    ResourceTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    // Matched by address, so registrations may end in any order and another with the same numbers
    // stays.
    table.entries.erase(std::remove(table.entries.begin(), table.entries.end(), &m_entry),
                        table.entries.end());
}

HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type)
{
    if (!IsOwnModule(module))
    {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    // Only numbered resources exist here; a name given as text finds nothing.
    if (!IS_INTRESOURCE(type))
    {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    if (!IS_INTRESOURCE(name))
    {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    WORD wType = static_cast<WORD>(reinterpret_cast<uintptr_t>(type));
    WORD wName = static_cast<WORD>(reinterpret_cast<uintptr_t>(name));
    ResourceTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    bool typeSeen = false;
    for (auto it = table.entries.rbegin(); it != table.entries.rend(); ++it)
    {
        if ((*it)->type != wType)
            continue;
        typeSeen = true;
        if ((*it)->name != wName)
            continue;
        // Stops instead of going on to older entries: after registering (16, 1, bytes) and then
        // (16, 1, null), the search ends here with ERROR_RESOURCE_NAME_NOT_FOUND, as the type was
        // seen, until the second registration ends.
        if ((*it)->data == nullptr)
            break;
        return *it;
    }
    SetLastError(typeSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
}

HGLOBAL LoadResource(HMODULE module, HRSRC resource)
{
    if (!IsOwnModule(module) || resource == nullptr)
    {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    return resource->data;
}

LPVOID LockResource(HGLOBAL data)
{
    // Resources are read-only bytes of the image; the pointer is only ever read through.
    return const_cast<void*>(data);
}

DWORD SizeofResource(HMODULE module, HRSRC resource)
{
    if (!IsOwnModule(module) || resource == nullptr)
    {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return 0;
    }
    return resource->size;
}
