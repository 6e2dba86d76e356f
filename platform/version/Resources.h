// Binary resources built into an image, found by type and number.
//
// Each image (program or shared object) holds its own resource table; an image adds entries to
// it with CResourceRegistration objects, normally one static object per resource in a source
// file that the build generates (see VersionResource.cmake). FindResourceA looks in the table of
// the image that its caller is linked into, as on Windows resources are part of their image.
#pragma once

#include "platform/base/WinTypes.h"

typedef uint16_t WORD;
typedef const struct RESOURCE_ENTRY* HRSRC;
typedef const void* HGLOBAL;

// Resource names and types are small numbers passed in pointer form (the dialog layer spells
// these the same way).
// clang-format off
#define MAKEINTRESOURCEA(id) (reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(static_cast<WORD>(id))))
#define MAKEINTRESOURCE(id) (reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(static_cast<WORD>(id))))
#define IS_INTRESOURCE(p) ((reinterpret_cast<uintptr_t>(p) >> 16) == 0)
// clang-format on

#define RT_ICON MAKEINTRESOURCEA(3)
#define RT_DIALOG MAKEINTRESOURCEA(5)
#define RT_STRING MAKEINTRESOURCEA(6)
#define RT_GROUP_ICON MAKEINTRESOURCEA(14)
#define RT_VERSION MAKEINTRESOURCEA(16)

#define ERROR_RESOURCE_DATA_NOT_FOUND 1812L
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813L
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814L

struct RESOURCE_ENTRY
{
    WORD type;
    WORD name;
    const void* data; // null: the resource is absent
    DWORD size;
};

// Finds resource `name` of `type` (both numbers, MAKEINTRESOURCE) in `module`: null or the
// calling image's own handle (GetCurrentModuleHandle()). Null when there is none.
HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type);
// The resource's data handle; LockResource turns it into a pointer to the bytes.
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
LPVOID LockResource(HGLOBAL data);
DWORD SizeofResource(HMODULE module, HRSRC resource);

#define FindResource FindResourceA

// Adds a resource to the table of the image this object is defined in, for as long as the object
// lives. A later registration of the same type and number hides an earlier one until it ends;
// one without data (null, 0) makes the resource absent meanwhile.
class CResourceRegistration
{
public:
    CResourceRegistration(LPCSTR type, LPCSTR name, const void* data, DWORD size);
    ~CResourceRegistration();
    CResourceRegistration(const CResourceRegistration&) = delete;
    CResourceRegistration& operator=(const CResourceRegistration&) = delete;

private:
    RESOURCE_ENTRY m_entry;
};
