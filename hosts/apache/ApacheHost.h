// What the parts of the Apache host share: the module, its per-server configuration, the filter
// that requests call, and the request's logging. hosts/apache/README.md describes the module.
#pragma once

#include "platform/isapi/HttpFilter.h"

#include <atomic>

// httpd.h first: the other Apache headers rely on its types.
#include "httpd.h"
// clang-format off
#include "http_config.h"
#include "http_log.h"
// clang-format on

extern "C"
{
    extern __attribute__((visibility("default"))) module AP_MODULE_DECLARE_DATA isapi_filter_module;
}
APLOG_USE_MODULE(isapi_filter);

namespace apache_host
{

// ISAPIFilterGate and ISAPIFilterLogNotes of a (virtual) server: not given, On or Off.
enum Switch : int
{
    kUnset = 0,
    kOn,
    kOff,
};

struct ServerConfig
{
    const char* filterPath; // absolute path of the filter module, null when none is configured
    Switch gate;            // merged: a virtual host's own switch, else the main server's
    Switch logNotes;        // ISAPIFilterLogNotes, merged the same way; off where not given
};

inline const ServerConfig& ConfigOf(const server_rec* s)
{
    return *static_cast<const ServerConfig*>(
        ap_get_module_config(s->module_config, &isapi_filter_module));
}

// The filter module of the current configuration generation, as requests call it. Written only
// by the parent while it reads the configuration (no request runs then); the children read it.
struct CurrentFilter
{
    PFN_HTTPFILTERPROC proc = nullptr; // null: no filter runs
    DWORD flags = 0;
    // The gate's sites answer the host's 503: the filter's configuration check failed and no
    // filter ran before (with proc null).
    bool unavailable = false;
};

extern CurrentFilter g_filter;
// Whether the main server's log records debug lines (the filter's debug output).
extern std::atomic<int> g_debugActive;
extern server_rec* g_mainServer;
// The request whose notification runs on this thread, so that the filter's lines carry its
// context; set only while a log listens.
extern thread_local constinit request_rec* t_request;

// Per request (ApacheRequest.cpp).
int PostReadRequest(request_rec* r);
void RetrieveOptionalFunctions();
// Whether APR computes its tables' key checksums as the request's walks expect, seen on a table
// made in `pool`; without, they compare every key.
void CheckKeyChecksums(apr_pool_t* pool);

// The Apache level of an event or log entry type.
int LevelOf(ULONG_PTR type);
// The length of a text up to its first line break: the log ends each entry itself.
int FirstLineLength(const char* text);
// A line of the filter's for the request, through the request's own logging (ApacheLog.cpp).
void LogForRequest(request_rec* r, int level, const char* text, int length);
// A log entry of the filter's for the request (rare: errors, and audit lines when the level asks
// for them).
[[gnu::noinline]] BOOL WriteLogEntry(request_rec* r, const char* text, ULONG_PTR type);
// The decision's fields as request notes "isapi-filter-<name>" (ISAPIFilterLogNotes On).
[[gnu::noinline, gnu::cold]] BOOL SetLogNotes(request_rec* r, const char* text);

} // namespace apache_host
