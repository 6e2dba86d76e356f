// Loading a filter module, starting it and asking its configuration check, as every web server
// host does: the parts that depend on no web server. Each host adds its own logging.
#pragma once

#include "hosts/common/HostText.h"
#include "platform/isapi/HttpFilter.h"

#include <string>

namespace isapi_host
{

// Makes this image's functions (the debug listener the filter binds to) visible to the modules it
// loads, then loads the filter module at `path` without starting it. Null, with the dynamic
// linker's reason in `reason`, when it cannot be loaded.
void* LoadFilterModule(const char* path, std::string& reason);

// What GetFilterVersion told of a started filter.
struct StartedFilter
{
    PFN_HTTPFILTERPROC proc = nullptr;
    DWORD flags = 0;                               // its dwFlags
    char description[SF_MAX_FILTER_DESC_LEN] = ""; // its lpszFilterDesc
};

enum class FilterStart
{
    kStarted,    // GetFilterVersion returned TRUE: `filter` holds what it told
    kNotAFilter, // GetFilterVersion or HttpFilterProc is missing
    kRefused, // GetFilterVersion returned FALSE (or threw): FilterConfigurationProblem may say why
};

// Starts the loaded filter module with GetFilterVersion. The module stays loaded either way.
FilterStart StartFilterModule(void* handle, StartedFilter& filter);

// The reason why an open filter module would refuse to start with its configuration as it is
// now, asked through its optional CheckFilterConfiguration entry point; empty when it would
// start or does not have that entry point.
std::string FilterConfigurationProblem(void* handle);

// Closes a loaded module; true when it stayed loaded (its filter object lives on).
bool CloseFilterModule(void* handle, const char* path);

// What a host answers on a site that the filter gates while no filter runs because its
// configuration check failed at a start: a plain page of the host's own, never anything of the
// site (an exempt path included), as the filter's responses are written (raw HTTP/1.1).
constexpr char kUnavailableResponse[] = "HTTP/1.1 503 Service Unavailable\r\n"
                                        "Content-Type: text/plain; charset=us-ascii\r\n"
                                        "Content-Length: 41\r\n"
                                        "Cache-Control: no-store\r\n"
                                        "Connection: close\r\n"
                                        "\r\n"
                                        "This site is unavailable at the moment.\r\n";

// Whether a filter that asked for `flags` is notified of a request on a secure port or not; a
// filter that names no port is notified on both.
inline bool NotifiesFor(DWORD flags, bool secure)
{
    const DWORD ports = flags & (SF_NOTIFY_SECURE_PORT | SF_NOTIFY_NONSECURE_PORT);
    if (ports == 0)
        return true;
    return (ports & (secure ? SF_NOTIFY_SECURE_PORT : SF_NOTIFY_NONSECURE_PORT)) != 0;
}

// Hands a value written into the filter's buffer over: its size (the zero byte included, or
// the size it needs) and whether it fitted.
inline BOOL Deliver(BoundedWriter& writer, LPDWORD lpdwSize)
{
    const bool ok = writer.Finish();
    *lpdwSize = static_cast<DWORD>(writer.Needed());
    return ok ? TRUE : FALSE;
}

// --- the life of a hosted filter module ------------------------------------------------------

// A filter module as a host holds it, across the configurations that name it.
struct HostedFilter
{
    std::string path;
    void* handle = nullptr;            // null: none loaded
    PFN_HTTPFILTERPROC proc = nullptr; // null: not started
    DWORD flags = 0;                   // what GetFilterVersion asked for
    // Not started because its configuration check failed: the sites that the gate covers answer
    // kUnavailableResponse (proc null).
    bool unavailable = false;
};

// The module's configuration check as a host asks it: with the filter's debug output quiet, as
// the check reads what start-up reads and its lines would only repeat start-up's.
using ConfigurationCheck = std::string (*)(void* handle);

// When a started filter runs with the module at `path` and its configuration cannot be read now,
// the error line that says it goes on with the settings it started with; empty otherwise.
std::string KeptRunningError(const HostedFilter& filter, const char* path,
                             ConfigurationCheck check);

// Closes the filter's module, which destroys its filter object; true when it stayed loaded (its
// object lives on): the host then warns with StayedLoadedWarning.
bool CloseHostedFilter(HostedFilter& filter);
std::string StayedLoadedWarning(const std::string& path);

// How a host's lines name what its gate covers and what a refusal to start means for it.
struct HostWording
{
    const char* gated; // "sites", "servers"
    const char*
        refusal; // after "the filter refused to start", e.g. ", so the server does not start"
};

enum class StartOutcome
{
    kStarted,     // `line` is information: it was loaded and started
    kUnavailable, // `line` is an error: its configuration check failed, the gated sites answer 503
    kFailed,      // `line` is the reason why it cannot be loaded or refused to start
};

struct StartReport
{
    StartOutcome outcome;
    std::string line;
};

// Loads the module at `path` into the closed `filter`, asks its configuration check and starts
// it. A module that does not start is closed again.
StartReport StartHostedFilter(HostedFilter& filter, const std::string& path,
                              const HostWording& wording, ConfigurationCheck check);

// For a run that only tests the configuration: the problem the module's configuration check
// finds (empty when none), the module loaded only to be asked. `loadError` tells why it cannot
// be loaded, when it cannot (and is left empty when it can).
std::string ProblemForTest(const char* path, ConfigurationCheck check, std::string& loadError);

} // namespace isapi_host
