// The Apache httpd 2.4 module that hosts one filter module: its directives, its hooks and the life
// of the filter module across configuration generations. hosts/apache/README.md describes the
// directives and the behaviour; hosts/common/FilterCallbacks.h the interface it offers.
//
// The running filter is kept in the process pool, across generations; children inherit it
// through fork. A run that only tests the configuration (apache2 -t) never reaches post_config:
// there the host asks the module's check while it reads the directive and warns with its reason.
// Apache loads this module with apr_dso_load, which on Unix uses RTLD_NOW | RTLD_GLOBAL, so the
// listener functions of DebugListener.h (ApacheLog.cpp) are in the global scope where a filter
// module's weak references find them; loading the filter also promotes this image to the global
// scope itself, so that this does not depend on APR's choice.
#include "hosts/apache/ApacheCounters.h"
#include "hosts/apache/ApacheHost.h"
#include "hosts/common/FilterModule.h"

#include <string>

// clang-format off
#include "apr_strings.h"
#include "http_core.h"
#include "http_protocol.h"
#include "http_request.h"
// clang-format on

using namespace isapi_host;

namespace apache_host
{

CurrentFilter g_filter;
std::atomic<int> g_debugActive{0};
server_rec* g_mainServer = nullptr;

namespace
{

constexpr HostWording kWording = {"sites", ", so the server does not start"};

// The filter that runs, kept in the parent's process pool so that it outlives a configuration
// generation: a reload whose configuration check fails goes on with it. Made on the first call.
constexpr char kRunningKey[] = "isapi_filter_running";

HostedFilter& RunningOf(server_rec* s)
{
    apr_pool_t* pool = s->process->pool;
    void* data = nullptr;
    apr_pool_userdata_get(&data, kRunningKey, pool);
    if (data == nullptr)
    {
        data = new HostedFilter;
        apr_pool_userdata_set(data, kRunningKey, apr_pool_cleanup_null, pool);
    }
    return *static_cast<HostedFilter*>(data);
}

void Log(server_rec* s, int level, const std::string& line)
{
    ap_log_error(APLOG_MARK, level, 0, s, "ISAPIFilter: %s", line.c_str());
}

// Closes the running module, which destroys its filter object; a module that cannot be unloaded
// keeps it: say so.
void CloseRunning(server_rec* s, HostedFilter& running)
{
    if (CloseHostedFilter(running))
        Log(s, APLOG_WARNING, StayedLoadedWarning(running.path));
}

// The generation ends: its server records go with the configuration pool, so the filter's
// debug output (a running filter is destroyed later, at the next generation or at exit) must no
// longer reach them.
apr_status_t EndGeneration(void*)
{
    g_debugActive.store(0, std::memory_order_relaxed);
    g_mainServer = nullptr;
    g_filter = CurrentFilter{};
    ForgetDecisionCounters();
    return APR_SUCCESS;
}

std::string QuietCheck(void* handle)
{
    const int debug = g_debugActive.exchange(0, std::memory_order_relaxed);
    std::string problem = FilterConfigurationProblem(handle);
    g_debugActive.store(debug, std::memory_order_relaxed);
    return problem;
}

// This generation's requests call the running filter.
void Serve(server_rec* s, apr_pool_t* pconf, const HostedFilter& running)
{
    g_filter.proc = running.proc;
    g_filter.flags = running.flags;
    MapDecisionCounters(s, pconf, running.handle, running.path.c_str());
}

int PostConfig(apr_pool_t* pconf, apr_pool_t*, apr_pool_t* ptemp, server_rec* s)
{
    g_mainServer = s;
    CheckKeyChecksums(ptemp);
    g_filter = CurrentFilter{};
    ForgetDecisionCounters();
    g_debugActive.store(APLOG_IS_LEVEL(s, APLOG_DEBUG) ? 1 : 0, std::memory_order_relaxed);
    apr_pool_cleanup_register(pconf, nullptr, EndGeneration, apr_pool_cleanup_null);
    HostedFilter& running = RunningOf(s);
    const char* path = ConfigOf(s).filterPath;
    if (path == nullptr)
    {
        CloseRunning(s, running);
        return OK;
    }
    // A filter that runs with this module goes on when its configuration cannot be read now.
    if (const std::string kept = KeptRunningError(running, path, QuietCheck); !kept.empty())
    {
        Log(s, APLOG_ERR, kept);
        Serve(s, pconf, running);
        return OK;
    }
    CloseRunning(s, running);
    const StartReport report = StartHostedFilter(running, std::string(path), kWording, QuietCheck);
    switch (report.outcome)
    {
    case StartOutcome::kFailed:
        Log(s, APLOG_EMERG, report.line);
        return HTTP_INTERNAL_SERVER_ERROR;
    case StartOutcome::kUnavailable:
        Log(s, APLOG_ERR, report.line);
        g_filter.unavailable = true;
        return OK;
    case StartOutcome::kStarted:
        break;
    }
    Serve(s, pconf, running);
    Log(s, APLOG_INFO, report.line);
    return OK;
}

// --- configuration ---------------------------------------------------------------------------

ServerConfig& MutableConfigOf(const cmd_parms* cmd)
{
    return *static_cast<ServerConfig*>(
        ap_get_module_config(cmd->server->module_config, &isapi_filter_module));
}

void* CreateServerConfig(apr_pool_t* p, server_rec*)
{
    return apr_pcalloc(p, sizeof(ServerConfig));
}

// A virtual host's configuration: the filter is the main server's (ISAPIFilter is server-wide);
// the gate is the virtual host's own switch, else the main server's.
void* MergeServerConfig(apr_pool_t* p, void* baseConfig, void* addConfig)
{
    const auto* base = static_cast<const ServerConfig*>(baseConfig);
    const auto* add = static_cast<const ServerConfig*>(addConfig);
    auto* merged = static_cast<ServerConfig*>(apr_pcalloc(p, sizeof(ServerConfig)));
    merged->filterPath = add->filterPath != nullptr ? add->filterPath : base->filterPath;
    merged->gate = add->gate != kUnset ? add->gate : base->gate;
    merged->logNotes = add->logNotes != kUnset ? add->logNotes : base->logNotes;
    return merged;
}

const char* SetLogNotesSwitch(cmd_parms* cmd, void*, int on)
{
    MutableConfigOf(cmd).logNotes = on ? kOn : kOff;
    return nullptr;
}

const char* SetGate(cmd_parms* cmd, void*, int on)
{
    MutableConfigOf(cmd).gate = on ? kOn : kOff;
    return nullptr;
}

// The configuration check of the filter module, when it has one, as Apache reads the directive
// for a configuration test ("apache2 -t", and so apachectl configtest, apachectl graceful and
// systemctl reload, which test first; also -S and -M). Such a run ends before post_config, so
// the filter is never started there. A failed check is a warning, not an error: the server
// (re)starts anyway, keeping a running filter or closing only the gated sites (post_config),
// so that init scripts and units that test first still start the server and its other sites.
// A module that cannot be loaded is left to post_config to report.
void CheckFilterAtDirective(cmd_parms* cmd, const char* path)
{
    const int mode = ap_state_query(AP_SQ_RUN_MODE);
    if (mode != AP_SQ_RM_CONFIG_TEST && mode != AP_SQ_RM_CONFIG_DUMP)
        return;
    std::string error;
    const std::string problem = ProblemForTest(path, QuietCheck, error);
    if (!problem.empty())
        ap_log_error(APLOG_MARK, APLOG_WARNING, 0, cmd->server,
                     "ISAPIFilter: the filter module %s cannot start: %s (%s:%d); a running "
                     "filter goes on with the settings it has, and at a start the sites it "
                     "gates answer 503",
                     path, problem.c_str(), cmd->directive->filename, cmd->directive->line_num);
}

const char* SetFilterPath(cmd_parms* cmd, void*, const char* arg)
{
    if (const char* error = ap_check_cmd_context(cmd, GLOBAL_ONLY))
        return error;
    ServerConfig& config = MutableConfigOf(cmd);
    if (config.filterPath != nullptr)
        return "ISAPIFilter may be given only once: this server hosts one filter module";
    const char* path = ap_server_root_relative(cmd->pool, arg);
    if (path == nullptr || *arg == '\0')
        return apr_pstrcat(cmd->pool, "ISAPIFilter: invalid path ", arg, nullptr);
    config.filterPath = path;
    CheckFilterAtDirective(cmd, path);
    return nullptr;
}

// Apache's C++ view of a directive handler is an untyped function pointer; it calls it back with
// the signature of the directive's kind.
template <class Handler>
cmd_func Directive(Handler handler)
{
    return reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(handler));
}

const command_rec kCommands[] = {
    AP_INIT_TAKE1("ISAPIFilter", Directive(SetFilterPath), nullptr, RSRC_CONF,
                  "the filter module to load (a shared object exporting GetFilterVersion and "
                  "HttpFilterProc)"),
    AP_INIT_FLAG("ISAPIFilterGate", Directive(SetGate), nullptr, RSRC_CONF,
                 "On: requests to this server (or virtual host) go to the filter; Off: they "
                 "never do. Virtual hosts inherit the main server's; On where none is given"),
    AP_INIT_FLAG("ISAPIFilterLogNotes", Directive(SetLogNotesSwitch), nullptr, RSRC_CONF,
                 "On: the filter's decision on each request is kept in the request notes "
                 "isapi-filter-verdict, -reason, -client, -user, -path (and -capped) for the "
                 "access log's %{...}n; Off where none is given"),
    {nullptr, nullptr, nullptr, 0, RAW_ARGS, nullptr},
};

void RegisterHooks(apr_pool_t*)
{
    // After mod_remoteip, so that REMOTE_ADDR is the client's address as Apache sees it; right
    // after it, before any mapping, access control or handler.
    static const char* const kAfter[] = {"mod_remoteip.c", nullptr};
    ap_hook_post_config(PostConfig, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_post_read_request(PostReadRequest, kAfter, nullptr, APR_HOOK_FIRST);
    ap_hook_optional_fn_retrieve(RetrieveOptionalFunctions, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_handler(StatusHandler, nullptr, nullptr, APR_HOOK_MIDDLE);
}

} // namespace

} // namespace apache_host

extern "C"
{
    module AP_MODULE_DECLARE_DATA isapi_filter_module = {
        MODULE_MAGIC_NUMBER_MAJOR,
        MODULE_MAGIC_NUMBER_MINOR,
        -1,
        "mod_isapi_filter.c",
        nullptr,
        nullptr,
        MODULE_MAGIC_COOKIE,
        nullptr,
        nullptr,                         // per-directory configuration
        nullptr,                         // merging per-directory configuration
        apache_host::CreateServerConfig, // per-server configuration
        apache_host::MergeServerConfig,  // merging per-server configuration
        apache_host::kCommands,
        apache_host::RegisterHooks,
        AP_MODULE_FLAG_NONE,
    };
}
