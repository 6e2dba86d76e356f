/*
 * Turns errno values into HRESULTs and builds exceptions whose message ends with the code in
 * hexadecimal.
 */
#include "platform/xml/ComError.h"

#include <cerrno>
#include <cstdio>

HRESULT HResultFromErrno(int error)
{
    switch (error)
    {
    case EACCES:
    case EPERM:
    case EROFS:
        return E_ACCESSDENIED;
    case ENOENT:
        return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    case ENOTDIR:
    case EISDIR:
    case ENAMETOOLONG:
    case ELOOP:
        return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    case ENOSPC:
    case EDQUOT:
        // ERROR_DISK_FULL is 112 (0x70), so this yields 0x80070070.
        return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    case ENOMEM:
        return E_OUTOFMEMORY;
    default:
        // Unlisted values, 0 included, still become a failure code, so call this only after an
        // actual error.
        return HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
    }
}

static std::string Describe(HRESULT hr, const std::string& what)
{
    char code[16];
    std::snprintf(code, sizeof(code), "0x%08X", static_cast<unsigned>(hr));
    return what + " (" + code + ")";
}

CComError::CComError(HRESULT hr, const std::string& what)
    : std::runtime_error(Describe(hr, what)), m_hr(hr)
{
}

void ThrowComError(HRESULT hr, const std::string& what) { throw CComError(hr, what); }
