// The system's event log: where a module tells administrators of errors and warnings that they
// must see at the levels they run (on Windows, ReportEvent into the application log, with the
// module's own event id). On this platform the log is the host's: the host defines
// EventListenerReport (DebugListener.h) and a module refers to it as a weak symbol, as to the
// debug listener (DebugOutput.h); without a host that defines it, events go nowhere.
//
// An event is one line that begins with the module's message id, so that an administrator can
// find it, route it and look it up ("ABC1003: the key could not be saved ...").
// Unlike debug output, events are always written: they are rare, and each matters.
#pragma once

#include "platform/base/WinTypes.h"

// Hands one event of `type` (EVENTLOG_ERROR_TYPE, EVENTLOG_WARNING_TYPE or
// EVENTLOG_INFORMATION_TYPE) to the host; `text` is one line without a newline.
void ReportEventText(WORD type, LPCSTR text);

// Formats like printf into a 1024-byte buffer (longer texts are cut) and reports it.
void ReportEventFormat(WORD type, const char* format, ...) __attribute__((format(printf, 2, 3)));
