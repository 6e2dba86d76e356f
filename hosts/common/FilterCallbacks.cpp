/*
 * Words two of the host's log lines: a refused header value, named but never quoted, and a filter
 * status in hexadecimal.
 */
#include "hosts/common/FilterCallbacks.h"

#include <cstdio>

namespace isapi_host
{

std::string LineBreakWarning(std::string_view name)
{
    std::string text("the filter's value for request header ");
    text.append(name);
    text.append(" holds a line break; not set");
    return text;
}

std::string FailedStatusError(DWORD status)
{
    // The longest text, with eight hex digits, takes 50 bytes with its NUL.
    char text[64];
    std::snprintf(text, sizeof text, "the filter failed the request (status 0x%x)",
                  static_cast<unsigned>(status));
    return text;
}

} // namespace isapi_host
