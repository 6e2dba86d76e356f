#pragma once

#include "platform/text/CString.h"

// The directory of this module's own file (the filter's shared object, or the program), without
// a trailing "/"; empty when the path holds no "/".
CString GetModuleDirectory();
