// The calling thread's last error code, as the platform's failing calls leave it.
#pragma once

#include "platform/base/WinTypes.h"

DWORD GetLastError();
void SetLastError(DWORD code);
