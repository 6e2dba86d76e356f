/*
 * Carries a filter module from dlopen to dlclose. The handle LoadFilterModule returns goes through
 * the other functions, and no state is kept here between calls. StartFilterModule fills in the
 * proc to call, and FilterConfigurationProblem needs the handle still open, so CloseFilterModule
 * comes last. An exception from a module's entry point becomes a refusal.
 */
#include "hosts/common/FilterModule.h"

#include <dlfcn.h>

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
        // RTLD_NOLOAD with RTLD_GLOBAL widens the scope of the loaded image; dlclose drops only
        // the reference this call added.
        if (void* self = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL))
            dlclose(self);
    }
}

} // namespace

void* LoadFilterModule(const char* path, std::string& reason)
{
    // Must come first: RTLD_NOW resolves the module's undefined functions during dlopen.
    PromoteSelfToGlobalScope();
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
    {
        const char* error = dlerror();
        reason = error != nullptr ? error : "unknown error";
    }
    return handle;
}

FilterStart StartFilterModule(void* handle, StartedFilter& filter)
{
    // On a refusal the caller finds a null proc, not an earlier filter's.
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
    char message[2048] = "";
    BOOL ok;
    try
    {
        ok = check(message, sizeof message);
    }
    catch (...)
    {
        ok = FALSE;
        // Replaces whatever the check had written before it threw.
        std::strcpy(message, "its configuration check failed");
    }
    if (ok)
        return {};
    message[sizeof message - 1] = '\0';
    return message[0] != '\0' ? message : "no reason given";
}

bool CloseFilterModule(void* handle, const char* path)
{
    dlclose(handle);
    // After the release, RTLD_NOLOAD finds the module only if it is still loaded; success adds a
    // reference, which is given back below.
    void* still = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (still == nullptr)
        return false;
    dlclose(still);
    return true;
}

} // namespace isapi_host
