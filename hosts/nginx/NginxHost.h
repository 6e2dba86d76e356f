// What the parts of the nginx host share: the module, its configuration, the filter modules it
// holds, and where the filter's lines go. hosts/nginx/README.md describes the module.
#pragma once

extern "C"
{
#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>
}

#include "hosts/common/FilterModule.h"
#include "platform/isapi/HttpFilter.h"

#include <string>
#include <string_view>
#include <vector>

extern "C"
{
    extern __attribute__((visibility("default"))) ngx_module_t ngx_http_isapi_filter_module;
}

namespace nginx_host
{

// One filter module as the master loaded it, shared by the configurations (cycles) that name its
// path. Process-wide: workers inherit the master's records with the module through fork.
struct LoadedFilter
{
    isapi_host::HostedFilter hosted; // proc null: not started (requests are refused)
    unsigned users = 0;              // configurations holding it
    LoadedFilter* next = nullptr;
};

// isapi_filter_gate and isapi_filter_log_variables of a server (merged from http's).
struct ServerConf
{
    ngx_flag_t gate;
    ngx_flag_t logVariables;
};

struct MainConf
{
    ngx_str_t path;          // the filter module, empty when none is configured
    LoadedFilter* filter;    // what requests of this configuration call
    ngx_str_t directiveFile; // where the directive was given, for messages
    ngx_uint_t directiveLine;
};

inline std::string_view View(const ngx_str_t& s)
{
    return std::string_view(reinterpret_cast<const char*>(s.data), s.len);
}

// --- where the filter's lines go (NginxLog.cpp) -----------------------------------------------

// While the master loads or unloads a filter module (nginx is still reading its configuration,
// and the log it is about to open is not open yet) the lines are kept and written into the new
// configuration's log once it is open.
enum class DebugSink
{
    kLog,     // the current request's log, or the process's
    kCollect, // kept until WriteCollected
    kOff,     // a configuration check: nothing is wanted
};

extern DebugSink g_sink;
// The host's own lines of a load, at level info and at level error.
extern std::vector<std::string> g_collectedInfo;
extern std::vector<std::string> g_collectedErrors;
// The request whose notification runs: nginx's workers run requests on one thread.
extern ngx_http_request_t* g_request;

// Collecting the lines of a load: from nothing, and forgetting them when the load failed.
void ForgetCollected();
// The lines kept while a filter module was loaded, into the log of the configuration that now
// runs; dropped when nginx only tested its configuration.
void WriteCollected(ngx_cycle_t* cycle);

// The nginx level of an event or log entry type.
ngx_uint_t LevelOf(ULONG_PTR type);
// One line into the log: without the line ends the log adds itself, with control bytes written
// as \xNN so that a line stays one line.
void WriteLine(ngx_log_t* log, ngx_uint_t level, std::string_view text);
// One entry of the filter into the request's log (its connection number included), when the
// log records its level; up to the first line break.
void WriteEntry(ngx_http_request_t* r, ULONG_PTR type, const char* text);

// --- per request (NginxRequest.cpp) ---------------------------------------------------------

ngx_int_t RequestHandler(ngx_http_request_t* r);
// The lines the filter added go out with whatever response nginx sends for the request.
ngx_int_t HeaderFilter(ngx_http_request_t* r);
extern ngx_http_output_header_filter_pt g_nextHeaderFilter;
// $isapi_filter_<name>: the value of the field <name> of the request's decision.
constexpr char kFieldVariablePrefix[] = "isapi_filter_";
ngx_int_t GetFieldVariable(ngx_http_request_t* r, ngx_http_variable_value_t* v, uintptr_t data);

} // namespace nginx_host
