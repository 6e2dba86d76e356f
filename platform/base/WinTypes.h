// Basic Windows types used by the platform interfaces, with their Windows sizes.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint32_t DWORD;
typedef uint16_t WORD;
typedef int32_t BOOL;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef uint8_t BYTE;
typedef char CHAR;
typedef uintptr_t ULONG_PTR;
typedef int32_t HRESULT;
typedef void VOID;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef DWORD* LPDWORD;
typedef BYTE* PBYTE;

// A module handle identifies one loaded image (the program or a shared object).
typedef const void* HMODULE;
typedef HMODULE HINSTANCE;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define WINAPI
#define MAX_PATH 260

// Kinds of event a module reports to the system's event log (platform/base/EventLog.h), and the
// levels of a log entry a filter asks its server to write (platform/isapi/HttpFilter.h).
#define EVENTLOG_ERROR_TYPE 0x0001
#define EVENTLOG_WARNING_TYPE 0x0002
#define EVENTLOG_INFORMATION_TYPE 0x0004

// Error codes a server reports for failed reads.
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_INDEX 1413L

static_assert(sizeof(DWORD) == 4 && sizeof(BOOL) == 4 && sizeof(LONG) == 4, "Windows sizes");
static_assert(sizeof(ULONG_PTR) == sizeof(void*), "pointer-sized integer");
