// The nginx module that hosts one filter module: its directives, its place in nginx's phases and
// the life of the filter module across configurations (cycles). hosts/nginx/README.md describes
// the directives and the behaviour; hosts/common/FilterCallbacks.h the interface it offers.
//
// The master, still root, loads the filter module at the end of the http block; workers inherit
// it through fork. A reload restarts the filter unless its configuration cannot be read now (the
// running filter then goes on, shared with the new configuration); "nginx -t" only asks the
// check of a module it loads for that; "nginx -s ..." loads nothing. nginx loads modules with
// RTLD_GLOBAL (and loading the filter also promotes this image to the global scope), so the
// filter's weak references bind to the listener functions of NginxLog.cpp.
#include "hosts/common/FilterModule.h"
#include "hosts/nginx/NginxHost.h"

#include <string>

using namespace isapi_host;

namespace nginx_host
{

namespace
{

LoadedFilter* g_loaded = nullptr;

constexpr HostWording kWording = {"servers", ""};

std::string QuietCheck(void* handle)
{
    const DebugSink sink = g_sink;
    g_sink = DebugSink::kOff;
    std::string problem = FilterConfigurationProblem(handle);
    g_sink = sink;
    return problem;
}

// Closes the filter module, which destroys its filter object. A module that cannot be unloaded
// keeps its object: the next GetFilterVersion then goes to the same one (a warning says so).
void Unload(ngx_log_t* log, LoadedFilter& filter)
{
    if (CloseHostedFilter(filter.hosted) && log != nullptr)
        ngx_log_error(NGX_LOG_WARN, log, 0, "isapi_filter: %s",
                      StayedLoadedWarning(filter.hosted.path).c_str());
}

// Loads the filter module, asks its configuration check and starts it. False, with the reason in
// `error`, when it cannot be loaded or refuses to start. When the check fails the filter is
// unavailable: its servers answer 503.
bool Load(LoadedFilter& filter, const std::string& path, std::string& error)
{
    StartReport report = StartHostedFilter(filter.hosted, path, kWording, QuietCheck);
    switch (report.outcome)
    {
    case StartOutcome::kFailed:
        error = std::move(report.line);
        return false;
    case StartOutcome::kUnavailable:
        g_collectedErrors.push_back("isapi_filter: " + report.line);
        return true;
    case StartOutcome::kStarted:
        g_collectedInfo.push_back("isapi_filter: " + report.line);
        return true;
    }
    return false;
}

// The filter for a configuration that names `path`: started afresh. A filter module that runs
// already (the configuration before a reload names it too) is first asked whether it could start
// with its configuration as it is now, and goes on running, shared with the new configuration,
// when it could not.
LoadedFilter* Acquire(ngx_conf_t* cf, const std::string& path, std::string& error)
{
    LoadedFilter* filter = g_loaded;
    while (filter != nullptr && filter->hosted.path != path)
        filter = filter->next;
    if (filter != nullptr)
    {
        if (const std::string kept = KeptRunningError(filter->hosted, path.c_str(), QuietCheck);
            !kept.empty())
        {
            g_collectedErrors.push_back("isapi_filter: " + kept);
            ++filter->users;
            return filter;
        }
        Unload(cf->log, *filter);
        if (!Load(*filter, path, error))
            return nullptr; // the running configuration's filter is gone: it refuses requests
    }
    else
    {
        filter = new LoadedFilter;
        if (!Load(*filter, path, error))
        {
            delete filter;
            return nullptr;
        }
        filter->next = g_loaded;
        g_loaded = filter;
    }
    ++filter->users;
    return filter;
}

// A configuration that held the filter ends (it was replaced by a reload, it failed, or its
// process exits): the last one closes the module.
void Release(void* data)
{
    auto* filter = static_cast<LoadedFilter*>(data);
    if (filter->users == 0 || --filter->users != 0)
        return;
    Unload(ngx_cycle != nullptr ? ngx_cycle->log : nullptr, *filter);
    for (LoadedFilter** p = &g_loaded; *p != nullptr; p = &(*p)->next)
    {
        if (*p == filter)
        {
            *p = filter->next;
            break;
        }
    }
    delete filter;
}

// --- configuration ---------------------------------------------------------------------------

void* CreateMainConf(ngx_conf_t* cf) { return ngx_pcalloc(cf->pool, sizeof(MainConf)); }

void* CreateServerConf(ngx_conf_t* cf)
{
    auto* conf = static_cast<ServerConf*>(ngx_palloc(cf->pool, sizeof(ServerConf)));
    if (conf != nullptr)
    {
        conf->gate = NGX_CONF_UNSET;
        conf->logVariables = NGX_CONF_UNSET;
    }
    return conf;
}

char* MergeServerConf(ngx_conf_t*, void* parent, void* child)
{
    auto* prev = static_cast<ServerConf*>(parent);
    auto* conf = static_cast<ServerConf*>(child);
    ngx_conf_merge_value(conf->gate, prev->gate, 1);
    ngx_conf_merge_value(conf->logVariables, prev->logVariables, 0);
    return NGX_CONF_OK;
}

// "nginx -t" (and -T) never starts the filter; it asks the filter module's configuration check,
// when it has one, and warns when it fails: a reload then keeps the running filter and a start
// answers 503 on the gated servers, so the test passes and units that test first still start
// nginx. A module that cannot be loaded fails the test.
const char* CheckFilterForTest(ngx_conf_t* cf, const std::string& path)
{
    std::string reason;
    const std::string problem = ProblemForTest(path.c_str(), QuietCheck, reason);
    if (!reason.empty())
    {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "isapi_filter: cannot load the filter module %s: %s", path.c_str(),
                           reason.c_str());
        return static_cast<const char*>(NGX_CONF_ERROR);
    }
    if (!problem.empty())
        ngx_conf_log_error(NGX_LOG_WARN, cf, 0,
                           "isapi_filter: the filter module %s cannot start: %s; a running "
                           "filter goes on with the settings it has, and at a start the "
                           "servers it gates answer 503",
                           path.c_str(), problem.c_str());
    return NGX_CONF_OK;
}

char* SetFilterPath(ngx_conf_t* cf, ngx_command_t*, void* conf)
{
    auto* main = static_cast<MainConf*>(conf);
    if (main->path.len != 0)
        return const_cast<char*>("is duplicate: this server hosts one filter module");
    auto* args = static_cast<ngx_str_t*>(cf->args->elts);
    ngx_str_t path = args[1];
    if (path.len == 0)
        return const_cast<char*>("has an empty path");
    if (ngx_conf_full_name(cf->cycle, &path, 0) != NGX_OK)
        return static_cast<char*>(NGX_CONF_ERROR);
    main->path = path;
    main->directiveFile = cf->conf_file->file.name;
    main->directiveLine = cf->conf_file->line;
    if (ngx_test_config && ngx_process != NGX_PROCESS_SIGNALLER)
        return const_cast<char*>(CheckFilterForTest(cf, std::string(View(path))));
    return NGX_CONF_OK;
}

// The first handler of the server-rewrite phase: that phase follows the post-read phase, where
// ngx_http_realip_module sets the client address, whatever order the modules were loaded in
// (handlers of one phase run in the reverse order of their registration, so a handler that a
// dynamic module adds to the post-read phase would run before realip's), and it comes before the
// server's rewrite directives, the choice of the location, access control, proxying and every
// content handler.
ngx_int_t PostConfiguration(ngx_conf_t* cf)
{
    auto* conf = static_cast<MainConf*>(
        ngx_http_conf_get_module_main_conf(cf, ngx_http_isapi_filter_module));
    if (conf->path.len == 0)
        return NGX_OK;

    auto* core = static_cast<ngx_http_core_main_conf_t*>(
        ngx_http_conf_get_module_main_conf(cf, ngx_http_core_module));
    auto* handler = static_cast<ngx_http_handler_pt*>(
        ngx_array_push(&core->phases[NGX_HTTP_SERVER_REWRITE_PHASE].handlers));
    if (handler == nullptr)
        return NGX_ERROR;
    *handler = RequestHandler;
    g_nextHeaderFilter = ngx_http_top_header_filter;
    ngx_http_top_header_filter = HeaderFilter;

    // "nginx -s ..." only reads the configuration to find the master; "nginx -t" has asked the
    // filter module's check at the directive.
    if (ngx_process == NGX_PROCESS_SIGNALLER || ngx_test_config)
        return NGX_OK;

    ForgetCollected();
    g_sink = DebugSink::kCollect;
    std::string error;
    LoadedFilter* filter = Acquire(cf, std::string(View(conf->path)), error);
    g_sink = DebugSink::kLog;
    if (filter == nullptr)
    {
        ForgetCollected();
        ngx_log_error(NGX_LOG_EMERG, cf->log, 0,
                      "isapi_filter: %s, so this configuration is not used (%V:%ui)", error.c_str(),
                      &conf->directiveFile, conf->directiveLine);
        return NGX_ERROR;
    }
    ngx_pool_cleanup_t* cleanup = ngx_pool_cleanup_add(cf->pool, 0);
    if (cleanup == nullptr)
    {
        Release(filter);
        return NGX_ERROR;
    }
    cleanup->handler = Release;
    cleanup->data = filter;
    conf->filter = filter;
    return NGX_OK;
}

// Called once the configuration's logs are open: the lines of the filter's start-up go there.
ngx_int_t InitModule(ngx_cycle_t* cycle)
{
    WriteCollected(cycle);
    return NGX_OK;
}

ngx_command_t g_commands[] = {
    {ngx_string("isapi_filter"), NGX_HTTP_MAIN_CONF | NGX_CONF_TAKE1, SetFilterPath,
     NGX_HTTP_MAIN_CONF_OFFSET, 0, nullptr},
    {ngx_string("isapi_filter_gate"), NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_CONF_FLAG,
     ngx_conf_set_flag_slot, NGX_HTTP_SRV_CONF_OFFSET, offsetof(ServerConf, gate), nullptr},
    {ngx_string("isapi_filter_log_variables"),
     NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_CONF_FLAG, ngx_conf_set_flag_slot,
     NGX_HTTP_SRV_CONF_OFFSET, offsetof(ServerConf, logVariables), nullptr},
    ngx_null_command,
};

// The variables $isapi_filter_<name>, whatever the name: a prefix variable.
ngx_int_t PreConfiguration(ngx_conf_t* cf)
{
    ngx_str_t name = ngx_string(kFieldVariablePrefix);
    ngx_http_variable_t* variable =
        ngx_http_add_variable(cf, &name, NGX_HTTP_VAR_PREFIX | NGX_HTTP_VAR_NOCACHEABLE);
    if (variable == nullptr)
        return NGX_ERROR;
    variable->get_handler = GetFieldVariable;
    return NGX_OK;
}

ngx_http_module_t g_moduleContext = {
    PreConfiguration,  // preconfiguration
    PostConfiguration, // postconfiguration
    CreateMainConf,    // create main configuration
    nullptr,           // init main configuration
    CreateServerConf,  // create server configuration
    MergeServerConf,   // merge server configuration
    nullptr,           // create location configuration
    nullptr,           // merge location configuration
};

} // namespace

} // namespace nginx_host

ngx_module_t ngx_http_isapi_filter_module = {
    NGX_MODULE_V1,
    &nginx_host::g_moduleContext, // module context
    nginx_host::g_commands,       // module directives
    NGX_HTTP_MODULE,              // module type
    nullptr,                      // init master
    nginx_host::InitModule,       // init module
    nullptr,                      // init process
    nullptr,                      // init thread
    nullptr,                      // exit thread
    nullptr,                      // exit process
    nullptr,                      // exit master
    NGX_MODULE_V1_PADDING,
};
