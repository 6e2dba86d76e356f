// System debug output.
//
// On this platform a debug listener is whoever hosts the module: the web server host or a test
// host. The host defines the two C functions of DebugListener.h; a module refers to them as weak
// symbols, so the dynamic linker binds them when the module is loaded into a host that defines
// them (the host's own image, or a module the host loaded with RTLD_GLOBAL) and leaves them null
// elsewhere. The module therefore exports nothing for debug output, and a caller can ask first
// whether anyone listens before it spends time formatting a message.
#pragma once

#include "platform/base/WinTypes.h"

// Hands one message, byte for byte, to the host's debug listener; nothing when none listens.
void OutputDebugStringA(LPCSTR text);

// True when a listener is present and wants debug output now. Cheap: one call into the host.
bool IsDebugOutputListening();
