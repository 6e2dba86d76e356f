/*
 * Takes a filter module through its life in a host with dlopen, dlsym and dlclose: load, ask its
 * configuration check, start, close. StartHostedFilter runs the first three in that order and
 * records the outcome in a HostedFilter, whose handle and proc the closing and reload functions
 * read later. Exceptions from the module's entry points are caught here and become refusals.
 * Failures come back as text for the host to log; nothing is logged here.
 */
#include "hosts/common/FilterModule.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

namespace isapi_host
{

namespace
{

// Makes this image's functions visible to the modules it loads, whatever flags the image itself
// was loaded with (no-op when it is global already). This code is linked into the host's image,
// so its own address names that image.
void PromoteSelfToGlobalScope()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&PromoteSelfToGlobalScope), &info) != 0 &&
        info.dli_fname != nullptr)
    {
        // RTLD_NOLOAD loads nothing: it finds the image already in memory, and RTLD_GLOBAL widens
        // its scope. The dlclose gives back only the reference this call took.
        if (void* self = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL))
            dlclose(self);
    }
}

} // namespace

void* LoadFilterModule(const char* path, std::string& reason)
{
    // Has to come first: RTLD_NOW resolves the module's references during dlopen, so the host's
    // functions must be visible by then.
    PromoteSelfToGlobalScope();
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
    {
        // Read once, since dlerror clears the error it returns.
        const char* error = dlerror();
        reason = error != nullptr ? error : "unknown error";
    }
    return handle;
}

FilterStart StartFilterModule(void* handle, StartedFilter& filter)
{
    // Reset first, so a module that fails to start leaves a null proc and no flags.
    filter = StartedFilter{};
    auto getVersion = reinterpret_cast<PFN_GETFILTERVERSION>(dlsym(handle, "GetFilterVersion"));
    auto proc = reinterpret_cast<PFN_HTTPFILTERPROC>(dlsym(handle, "HttpFilterProc"));
    if (getVersion == nullptr || proc == nullptr)
        return FilterStart::kNotAFilter;
    HTTP_FILTER_VERSION version{};
    version.dwServerFilterVersion = HTTP_FILTER_REVISION;
    BOOL accepted;
    try
    {
        accepted = getVersion(&version);
    }
    catch (...)
    {
        accepted = FALSE;
    }
    if (!accepted)
        return FilterStart::kRefused;
    filter.proc = proc;
    filter.flags = version.dwFlags;
    // The module may have filled the whole array; the last byte is forced to zero so the
    // description can be used as a C string.
    version.lpszFilterDesc[SF_MAX_FILTER_DESC_LEN - 1] = '\0';
    std::memcpy(filter.description, version.lpszFilterDesc, sizeof filter.description);
    return FilterStart::kStarted;
}

std::string FilterConfigurationProblem(void* handle)
{
    auto check =
        reinterpret_cast<PFN_CHECKFILTERCONFIGURATION>(dlsym(handle, "CheckFilterConfiguration"));
    if (check == nullptr)
        return {};
    // Starts empty, so a check that fails without writing anything is told apart below.
    char message[2048] = "";
    BOOL ok;
    try
    {
        ok = check(message, sizeof message);
    }
    catch (...)
    {
        ok = FALSE;
        std::strcpy(message, "its configuration check failed");
    }
    if (ok)
        return {};
    // Guards against a check that filled the buffer without ending it.
    message[sizeof message - 1] = '\0';
    return message[0] != '\0' ? message : "no reason given";
}

bool CloseFilterModule(void* handle, const char* path)
{
    dlclose(handle);
    // With RTLD_NOLOAD this succeeds only if the module is still in memory. Success takes a new
    // reference, which is dropped again below.
    void* still = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (still == nullptr)
        return false;
    dlclose(still);
    return true;
}

std::string KeptRunningError(const HostedFilter& filter, const char* path, ConfigurationCheck check)
{
    // Applies only when a filter runs and the path is unchanged, compared as text.
    if (filter.proc == nullptr || filter.path != path)
        return {};
    const std::string problem = check(filter.handle);
    if (problem.empty())
        return {};
    return "the filter module " + filter.path + " cannot start again: " + problem +
           "; the running filter goes on with the settings it started with";
}

bool CloseHostedFilter(HostedFilter& filter)
{
    // Cleared before the module goes, as it points into the module's code.
    filter.proc = nullptr;
    filter.unavailable = false;
    if (filter.handle == nullptr)
        return false;
    // The path must still be the one the handle was loaded from, so a filter is closed before
    // StartHostedFilter gives it a new path.
    const bool stayed = CloseFilterModule(filter.handle, filter.path.c_str());
    filter.handle = nullptr;
    return stayed;
}

std::string StayedLoadedWarning(const std::string& path)
{
    return path + " stayed loaded after it was closed; its filter object lives on";
}

StartReport StartHostedFilter(HostedFilter& filter, const std::string& path,
                              const HostWording& wording, ConfigurationCheck check)
{
    filter.path = path;
    filter.unavailable = false;
    std::string error;
    filter.handle = LoadFilterModule(filter.path.c_str(), error);
    if (filter.handle == nullptr)
        return {StartOutcome::kFailed,
                "cannot load the filter module " + filter.path + ": " + error};
    // No filter runs: the sites it gates stay closed until a reload finds its configuration
    // readable; the others serve.
    const std::string problem = check(filter.handle);
    // Asked before GetFilterVersion, so an unreadable configuration gives kUnavailable rather than
    // kFailed.
    if (!problem.empty())
    {
        dlclose(filter.handle);
        filter.handle = nullptr;
        filter.unavailable = true;
        return {StartOutcome::kUnavailable,
                "the filter module " + filter.path + " cannot start: " + problem + "; the " +
                    wording.gated +
                    " it gates answer 503 until a reload finds its configuration readable"};
    }
    StartedFilter started;
    std::string reason;
    switch (StartFilterModule(filter.handle, started))
    {
    case FilterStart::kStarted:
    {
        filter.proc = started.proc;
        filter.flags = started.flags;
        char flags[16];
        // Eight digits at least: flags of 1 read 0x00000001, which takes 11 of the 16 bytes.
        std::snprintf(flags, sizeof flags, "0x%08x", static_cast<unsigned>(started.flags));
        return {StartOutcome::kStarted, "loaded " + filter.path + " (\"" + started.description +
                                            "\", flags " + flags + ")"};
    }
    case FilterStart::kNotAFilter:
        reason =
            filter.path + " is not a filter module (GetFilterVersion or HttpFilterProc missing)";
        break;
    case FilterStart::kRefused:
    {
        // The filter's own reason, when its configuration check knows one.
        const std::string own = check(filter.handle);
        reason = "GetFilterVersion of " + filter.path +
                 " returned FALSE: the filter refused to start" + wording.refusal +
                 (own.empty() ? "" : ": " + own);
        break;
    }
    }
    // Both failures end here, with proc never set. The module is closed only now because the
    // refusal case still had to call its check.
    dlclose(filter.handle);
    filter.handle = nullptr;
    return {StartOutcome::kFailed, reason};
}

std::string ProblemForTest(const char* path, ConfigurationCheck check, std::string& loadError)
{
    void* handle = LoadFilterModule(path, loadError);
    if (handle == nullptr)
        return {};
    // Copied into a string of its own before the module is closed. An empty result means no
    // problem only if loadError is empty too.
    std::string problem = check(handle);
    dlclose(handle);
    return problem;
}

} // namespace isapi_host
