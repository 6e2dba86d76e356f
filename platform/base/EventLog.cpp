#include "platform/base/EventLog.h"

#include "platform/base/DebugListener.h"

#include <cstdarg>
#include <cstdio>

extern "C"
{
    // A weak reference: null unless the image that loaded us defines it (see EventLog.h).
    void EventListenerReport(int type, const char* text) __attribute__((weak));
}

void ReportEventText(WORD type, LPCSTR text)
{
    if (text != nullptr && EventListenerReport != nullptr)
        EventListenerReport(type, text);
}

void ReportEventFormat(WORD type, const char* format, ...)
{
    if (EventListenerReport == nullptr)
        return;
    char buffer[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    if (n >= 0)
        EventListenerReport(type, buffer);
}
