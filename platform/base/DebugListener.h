// What a host defines to receive the debug output and the event reports of the modules it loads
// (see DebugOutput.h and EventLog.h). All three functions may be called from any thread at any
// time and must be thread-safe.
#pragma once

#ifdef __cplusplus
extern "C"
{
#endif

    // Nonzero when the host currently records debug output.
    __attribute__((visibility("default"))) int DebugListenerIsActive(void);

    // One message, NUL-terminated, exactly as the module produced it (no newline added).
    __attribute__((visibility("default"))) void DebugListenerWrite(const char* text);

    // One event for the administrator: `type` is EVENTLOG_ERROR_TYPE, EVENTLOG_WARNING_TYPE or
    // EVENTLOG_INFORMATION_TYPE (WinTypes.h), `text` one line, NUL-terminated, without a newline;
    // it begins with the module's own message id ("ABC1001: ..."). The host writes it to its
    // log at the matching level, whatever its debug output does.
    __attribute__((visibility("default"))) void EventListenerReport(int type, const char* text);

#ifdef __cplusplus
}
#endif
