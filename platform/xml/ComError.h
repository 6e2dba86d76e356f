// Status codes and the error that an XML document operation raises when it fails, the way a COM
// error exception carries its HRESULT to the caller.
#pragma once

#include "platform/base/WinTypes.h"

#include <stdexcept>
#include <string>

#ifndef S_OK
#define S_OK ((HRESULT)0)
#endif
#ifndef S_FALSE
#define S_FALSE ((HRESULT)1)
#endif
#ifndef E_NOTIMPL
#define E_NOTIMPL ((HRESULT)0x80004001)
#endif
#ifndef E_NOINTERFACE
#define E_NOINTERFACE ((HRESULT)0x80004002)
#endif
#ifndef E_POINTER
#define E_POINTER ((HRESULT)0x80004003)
#endif
#ifndef E_FAIL
#define E_FAIL ((HRESULT)0x80004005)
#endif
#ifndef E_ACCESSDENIED
#define E_ACCESSDENIED ((HRESULT)0x80070005)
#endif
#ifndef E_OUTOFMEMORY
#define E_OUTOFMEMORY ((HRESULT)0x8007000E)
#endif
#ifndef E_INVALIDARG
#define E_INVALIDARG ((HRESULT)0x80070057)
#endif

#ifndef FAILED
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#endif
#ifndef SUCCEEDED
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#endif

// Win32 error codes folded into HRESULTs (FACILITY_WIN32), for file I/O failures.
#ifndef HRESULT_FROM_WIN32
#define HRESULT_FROM_WIN32(code)                                                                   \
    ((HRESULT)((code) <= 0 ? (unsigned)(code) : (((unsigned)(code)&0x0000FFFFu) | 0x80070000u)))
#endif
#ifndef ERROR_FILE_NOT_FOUND
#define ERROR_FILE_NOT_FOUND 2L
#endif
#ifndef ERROR_PATH_NOT_FOUND
#define ERROR_PATH_NOT_FOUND 3L
#endif
#ifndef ERROR_ACCESS_DENIED
#define ERROR_ACCESS_DENIED 5L
#endif
#ifndef ERROR_WRITE_FAULT
#define ERROR_WRITE_FAULT 29L
#endif
#ifndef ERROR_HANDLE_DISK_FULL
#define ERROR_HANDLE_DISK_FULL 39L
#endif
#ifndef ERROR_DISK_FULL
#define ERROR_DISK_FULL 112L
#endif

// Maps an errno value of a failed file operation to the nearest HRESULT.
HRESULT HResultFromErrno(int error);

class CComError : public std::runtime_error
{
public:
    CComError(HRESULT hr, const std::string& what);
    HRESULT Error() const { return m_hr; }

private:
    HRESULT m_hr;
};

// Raises a CComError with `hr` and a short description.
[[noreturn]] void ThrowComError(HRESULT hr, const std::string& what);
