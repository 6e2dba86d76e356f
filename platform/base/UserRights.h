// Whether the calling process acts with the rights of an administrator.
#pragma once

#include "platform/base/WinTypes.h"

// TRUE when the process's effective user is root, the one user that may change the system's
// configuration and control its services.
BOOL IsUserAnAdmin();
