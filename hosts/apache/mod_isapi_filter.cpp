// Apache httpd 2.4 module that hosts one filter module speaking the web server filter interface
// of platform/isapi/HttpFilter.h:
//
//     LoadModule isapi_filter_module /path/to/mod_isapi_filter.so
//     ISAPIFilter /path/to/filter.so
//     ISAPIFilterGate On|Off      (main server or <VirtualHost>; On where none is given)
//     ISAPIFilterLogNotes On|Off  (main server or <VirtualHost>; Off where none is given)
//
// Life of the filter module: every time Apache reads its configuration (start, restart,
// graceful restart) the parent, in post_config and still with root privileges, first asks the
// module's optional CheckFilterConfiguration. When it passes, the parent closes the filter that
// ran until then (which destroys its filter object), loads the module afresh and calls
// GetFilterVersion once; FALSE stops the server. When it fails (the filter cannot read its
// configuration file), a filter that runs already goes on with the settings it started with,
// and with none running (a cold start) the sites that the gate covers answer 503 with a page of
// the host's own while the others serve as usual: a broken file takes down only what it gates.
// The running filter is kept in the process pool, across generations; children inherit it
// through fork. A run that only tests the configuration (apache2 -t) never reaches post_config:
// there the host asks the check while it reads the directive and warns with its reason.
//
// Per request: HttpFilterProc runs with SF_NOTIFY_PREPROC_HEADERS in post_read_request, right
// after mod_remoteip, before any mapping, access control or handler, and only for the request
// that came from the client (never for subrequests or internal redirects), when the gate of
// the request's (virtual) server is on.
//
// Decisions: the filter's optional GetFilterDecisionLabels declares what it reports; the host
// counts each reported decision in shared memory that outlives restarts, serves the counters
// with SetHandler isapi-filter-status, and writes the filter's log entries with the request's
// context (SF_REQ_REPORT_DECISION, SF_REQ_WRITE_LOG_ENTRY; HttpFilter.h, "Decisions"). With
// ISAPIFilterLogNotes On it keeps the fields of every decision as request notes
// "isapi-filter-<name>" (SF_REQ_SET_LOG_FIELDS) for the access log's %{...}n.
//
// Debug output and events: the host defines the listener functions of DebugListener.h. Apache loads
// this module with apr_dso_load, which on Unix uses RTLD_NOW | RTLD_GLOBAL, so they are in the
// global scope where a filter module's weak references find them; post_config also promotes
// this image to the global scope itself, so that this does not depend on APR's choice.
#include "hosts/common/FilterModule.h"
#include "hosts/common/HostText.h"
#include "platform/base/DebugListener.h"
#include "platform/isapi/HttpFilter.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <vector>

// httpd.h first: the other Apache headers rely on its types.
#include "httpd.h"
// clang-format off
#include "apr_buckets.h"
#include "apr_shm.h"
#include "apr_strings.h"
#include "http_config.h"
#include "http_core.h"
#include "http_log.h"
#include "http_protocol.h"
#include "http_request.h"
#include "http_ssl.h"
#include "mod_http2.h"
#include "util_filter.h"
// clang-format on

extern "C"
{
    extern __attribute__((visibility("default"))) module AP_MODULE_DECLARE_DATA isapi_filter_module;
}
APLOG_USE_MODULE(isapi_filter);

using namespace isapi_host;

namespace
{

// ISAPIFilterGate of a (virtual) server: not given, On or Off.
enum GateSwitch : int
{
    kGateUnset = 0,
    kGateOn,
    kGateOff,
};

struct ServerConfig
{
    const char* filterPath; // absolute path of the filter module, null when none is configured
    GateSwitch gate;        // merged: a virtual host's own switch, else the main server's
    GateSwitch logNotes;    // ISAPIFilterLogNotes, merged the same way; off where not given
};

const ServerConfig& ConfigOf(const server_rec* s)
{
    return *static_cast<const ServerConfig*>(
        ap_get_module_config(s->module_config, &isapi_filter_module));
}

// The filter module of the current configuration generation. Written only by the parent while
// it reads the configuration (no request runs then); the children read it.
struct LoadedFilter
{
    void* handle = nullptr;
    PFN_HTTPFILTERPROC proc = nullptr;
    DWORD flags = 0;
    const char* path = nullptr;
};

LoadedFilter g_filter;
// The gate's sites answer kUnavailableResponse: the filter's configuration check failed and no
// filter ran before (set with g_filter.proc null).
bool g_unavailable = false;
std::atomic<int> g_debugActive{0};
server_rec* g_mainServer = nullptr;

// The request whose notification runs on this thread, so that debug lines carry its context.
thread_local request_rec* t_request = nullptr;

// mod_http2's variable lookup, when that module is loaded (for the stream number).
APR_OPTIONAL_FN_TYPE(http2_var_lookup) * g_h2VarLookup = nullptr;

// An HTTP/1.1 request that asked to be upgraded to h2c and that the filter let go on. When
// mod_http2 switches the connection, it serves that same request again as stream 1 of the new
// HTTP/2 session; the filter has seen it already, so stream 1 only takes over the response
// header lines the filter added. Kept in the connection's configuration vector.
struct PendingUpgrade
{
    apr_table_t* responseHeaders;
};

// Apache's reading of the path fits here when it differs from the path as sent (a longer one is
// made in the request's pool).
constexpr size_t kServedPathBuffer = 4096;

// What the server operations of one notification work on.
struct RequestState
{
    RequestState(request_rec* request, bool notes) : r(request), logNotes(notes) {}

    request_rec* r;
    bool logNotes; // ISAPIFilterLogNotes: the decision's fields become request notes
    apr_bucket_brigade* written = nullptr; // the bytes of WriteClient, created on the first call

    // Apache's reading of the path ("URL" server variable), made when first asked for.
    enum class Served : unsigned char
    {
        kNotRead,
        kRead,    // servedPath, servedLength
        kRefused, // Apache refuses the path itself
    };
    Served served = Served::kNotRead;
    const char* servedPath = nullptr;
    size_t servedLength = 0;
    char servedBuffer[kServedPathBuffer]; // left unset until a reading needs it
};

RequestState* StateOf(PHTTP_FILTER_CONTEXT pfc)
{
    return pfc != nullptr ? static_cast<RequestState*>(pfc->ServerContext) : nullptr;
}

// --- reading values into the filter's buffer ----------------------------------------------

// "URL", byte by byte (each read only when those before it matched, so none after the end).
inline bool IsUrlName(const char* name)
{
    return name[0] == 'U' && name[1] == 'R' && name[2] == 'L' && name[3] == '\0';
}

// GetHeader reads request headers whose names are shorter than this.
constexpr size_t kMaxHeaderName = 256;

BOOL DeliverText(std::string_view value, LPVOID buffer, LPDWORD lpdwSize)
{
    // A value that fits, with its zero byte, in one copy; one that does not as the writer
    // leaves it.
    if (value.size() < *lpdwSize)
    {
        char* text = static_cast<char*>(buffer);
        std::memcpy(text, value.data(), value.size());
        text[value.size()] = '\0';
        *lpdwSize = static_cast<DWORD>(value.size() + 1);
        return TRUE;
    }
    BoundedWriter writer(static_cast<char*>(buffer), *lpdwSize);
    writer.Append(value);
    return Deliver(writer, lpdwSize);
}

// Every value of a request header, joined; FALSE when the client sent none. The table is walked
// here rather than through apr_table_do, whose generic walk costs more than the few entries of a
// request.
BOOL DeliverRequestHeader(request_rec* r, std::string_view name, LPVOID buffer, LPDWORD lpdwSize)
{
    BoundedWriter writer(static_cast<char*>(buffer), *lpdwSize);
    const apr_array_header_t* arr = apr_table_elts(r->headers_in);
    const auto* entries = reinterpret_cast<const apr_table_entry_t*>(arr->elts);
    const bool cookies = IsCookieName(name);
    int found = 0;
    for (int i = 0; i < arr->nelts; ++i)
    {
        const apr_table_entry_t& entry = entries[i];
        if (entry.key == nullptr || !KeyEqualsNoCase(entry.key, name))
            continue;
        if (found++ != 0)
            writer.Append(cookies ? "; " : ", ");
        const std::string_view value = entry.val != nullptr ? entry.val : "";
        if (cookies)
            writer.AppendCookies(value);
        else
            writer.Append(value);
    }
    if (found == 0)
        return FALSE;
    return Deliver(writer, lpdwSize);
}

BOOL WINAPI GetHeader(PHTTP_FILTER_CONTEXT pfc, LPSTR lpszName, LPVOID lpvBuffer, LPDWORD lpdwSize)
{
    RequestState* state = StateOf(pfc);
    if (state == nullptr || lpszName == nullptr || lpvBuffer == nullptr || lpdwSize == nullptr)
        return FALSE;
    request_rec* r = state->r;
    // The URL is asked for on every request: told before any name is checked.
    if (IsUrlName(lpszName))
        return DeliverText(RequestLineUrl(r->unparsed_uri ? r->unparsed_uri : ""), lpvBuffer,
                           lpdwSize);
    // A request header ("Name:") is a token and its colon, the pseudo-headers are tokens alone:
    // the name is checked and measured in one pass.
    const size_t length = TokenLength(lpszName, kMaxHeaderName);
    if (lpszName[length] == ':')
    {
        if (length == 0 || length >= kMaxHeaderName || lpszName[length + 1] != '\0')
            return FALSE;
        return DeliverRequestHeader(r, std::string_view(lpszName, length), lpvBuffer, lpdwSize);
    }
    if (lpszName[length] != '\0')
        return FALSE;
    const std::string_view name(lpszName, length);
    if (name == "METHOD")
        return DeliverText(r->method ? r->method : "", lpvBuffer, lpdwSize);
    if (name == "VERSION")
        return DeliverText(r->protocol ? r->protocol : "", lpvBuffer, lpdwSize);
    return FALSE;
}

// Apache's own reading of the path in place: what ap_process_request_internal makes of the
// parsed request path before it maps the request, with the same routines and the request's own
// settings (MergeSlashes of its virtual host; AllowEncodedSlashes, also in its NoDecode form).
// Unreserved escapes are decoded and dot segments resolved, then the other escapes are decoded,
// and when encoded slashes are decoded the result is resolved again. False when Apache will
// refuse the path itself (400, or 404 for an encoded slash), so that it serves nothing.
bool NormalizeAsServed(request_rec* r, char* path)
{
    const auto* server =
        static_cast<const core_server_config*>(ap_get_core_module_config(r->server->module_config));
    unsigned int normalize = AP_NORMALIZE_NOT_ABOVE_ROOT;
    if (server->merge_slashes != AP_CORE_CONFIG_OFF)
        normalize |= AP_NORMALIZE_MERGE_SLASHES;
    if (!ap_normalize_path(path, normalize | AP_NORMALIZE_DECODE_UNRESERVED))
        return false;

    // AllowEncodedSlashes is a server and virtual host setting: the request's configuration
    // before any mapping (the virtual host's defaults) holds its final value already.
    const auto* dir =
        static_cast<const core_dir_config*>(ap_get_core_module_config(r->per_dir_config));
    unsigned int unescape = AP_UNESCAPE_URL_KEEP_UNRESERVED;
    if (!dir->allow_encoded_slashes)
        unescape |= AP_UNESCAPE_URL_FORBID_SLASHES;
    else if (!dir->decode_encoded_slashes)
        unescape |= AP_UNESCAPE_URL_KEEP_SLASHES;
    if (ap_unescape_url_ex(path, unescape) != OK)
        return false;
    if (dir->allow_encoded_slashes && dir->decode_encoded_slashes)
        ap_normalize_path(path, normalize);
    return true;
}

// Apache's reading of the path, made once per request and only when the filter asks for it: the
// path as sent when PathReadAsSent tells that Apache reads it unchanged (no copy), otherwise
// NormalizeAsServed on a copy. The parsed path is still as the client sent it here
// (post_read_request runs before ap_process_request_internal).
void ReadServedPath(RequestState& state)
{
    request_rec* r = state.r;
    state.served = RequestState::Served::kRead;
    const char* raw = r->parsed_uri.path;
    if (raw == nullptr) // "http://host" or "OPTIONS *": Apache serves r->uri ("/" or "*") as it is
    {
        state.servedPath = r->uri != nullptr ? r->uri : "";
        state.servedLength = std::strlen(state.servedPath);
        return;
    }
    const auto* server =
        static_cast<const core_server_config*>(ap_get_core_module_config(r->server->module_config));
    if (PathReadAsSent(raw, server->merge_slashes != AP_CORE_CONFIG_OFF, state.servedLength))
    {
        state.servedPath = raw;
        return;
    }
    const size_t length = std::strlen(raw);
    char* path = length < sizeof state.servedBuffer
                     ? state.servedBuffer
                     : static_cast<char*>(apr_palloc(r->pool, length + 1));
    std::memcpy(path, raw, length + 1);
    if (!NormalizeAsServed(r, path))
    {
        state.served = RequestState::Served::kRefused;
        return;
    }
    state.servedPath = path;
    state.servedLength = std::strlen(path);
}

// The "URL" server variable: the path without its query, as Apache will map and serve it.
BOOL DeliverServedPath(RequestState& state, LPVOID buffer, LPDWORD lpdwSize)
{
    if (state.served == RequestState::Served::kNotRead)
        ReadServedPath(state);
    if (state.served == RequestState::Served::kRefused)
        return FALSE;
    return DeliverText(std::string_view(state.servedPath, state.servedLength), buffer, lpdwSize);
}

BOOL WINAPI GetServerVariable(PHTTP_FILTER_CONTEXT pfc, LPSTR lpszVariableName, LPVOID lpvBuffer,
                              LPDWORD lpdwSize)
{
    RequestState* state = StateOf(pfc);
    if (state == nullptr || lpszVariableName == nullptr || lpvBuffer == nullptr ||
        lpdwSize == nullptr)
        return FALSE;
    request_rec* r = state->r;
    // The path is asked for first and most often: told before the other names.
    if (IsUrlName(lpszVariableName))
        return DeliverServedPath(*state, lpvBuffer, lpdwSize);
    std::string_view name(lpszVariableName);
    if (name == "REMOTE_ADDR")
        return DeliverText(r->useragent_ip ? r->useragent_ip : "", lpvBuffer, lpdwSize);
    if (name == "HTTPS")
        return DeliverText(pfc->fIsSecurePort ? "on" : "off", lpvBuffer, lpdwSize);
    if (name == "URL")
        return DeliverServedPath(*state, lpvBuffer, lpdwSize);
    if (name == "REQUEST_METHOD")
        return DeliverText(r->method ? r->method : "", lpvBuffer, lpdwSize);
    if (name == "SERVER_PROTOCOL")
        return DeliverText(r->protocol ? r->protocol : "", lpvBuffer, lpdwSize);
    return FALSE;
}

// --- changing the request and the response ------------------------------------------------

// A header's name and value, copied into one block of the pool, each with its zero byte.
void CopyToPool(apr_pool_t* pool, std::string_view name, std::string_view value,
                const char*& nameCopy, const char*& valueCopy)
{
    char* block = static_cast<char*>(apr_palloc(pool, name.size() + value.size() + 2));
    std::memcpy(block, name.data(), name.size());
    block[name.size()] = '\0';
    char* text = block + name.size() + 1;
    if (!value.empty())
        std::memcpy(text, value.data(), value.size());
    text[value.size()] = '\0';
    nameCopy = block;
    valueCopy = text;
}

// The first entry from `entry` on whose key may match a name that begins with `first` ("-" for
// "-" and "_"), or `end`: most keys differ in their first byte already (bit 0x20 apart, and "_"
// read as "-"). The two kinds of first byte have a loop each, so that a step is a few
// instructions.
template <bool kDashFirst>
const apr_table_entry_t* NextCandidate(const apr_table_entry_t* entry, const apr_table_entry_t* end,
                                       unsigned char first)
{
    for (; entry != end; ++entry)
    {
        const char* key = entry->key;
        if (key == nullptr)
            continue;
        auto k = static_cast<unsigned char>(key[0]);
        if (kDashFirst && k == '_')
            k = '-';
        if (((k ^ first) & 0xDF) == 0)
            return entry;
    }
    return end;
}

// Removes every request header whose name matches `name` ignoring case, "-" and "_" alike.
void RemoveMatchingHeaders(apr_table_t* headers, std::string_view name)
{
    if (name.empty())
        return;
    const auto first = static_cast<unsigned char>(name[0] == '_' ? '-' : name[0]);
    // A name that begins with neither "-" nor "_" only matches keys whose first byte equals its
    // own but for case (bit 0x20): "_" and "-" are no letters.
    const bool dashFirst = first == '-';
    for (bool removed = true; removed;)
    {
        removed = false;
        const apr_array_header_t* arr = apr_table_elts(headers);
        const auto* entry = reinterpret_cast<const apr_table_entry_t*>(arr->elts);
        const auto* const end = entry + arr->nelts;
        for (;; ++entry)
        {
            entry = dashFirst ? NextCandidate<true>(entry, end, first)
                              : NextCandidate<false>(entry, end, first);
            if (entry == end)
                break;
            if (KeyMatchesHeaderNameFrom(entry->key, name))
            {
                apr_table_unset(headers, entry->key);
                removed = true;
                break;
            }
        }
    }
}

// The header name of SetHeader or AddHeader ("Name:"), without its colon; empty when invalid.
std::string_view RequestHeaderName(LPSTR lpszName)
{
    if (lpszName == nullptr)
        return {};
    // Checked and measured in one pass: a token, then at most its colon.
    const size_t length = TokenLength(lpszName, std::numeric_limits<size_t>::max());
    const char* end = lpszName + length;
    if (length == 0 || (*end == ':' ? end[1] != '\0' : *end != '\0'))
        return {};
    return std::string_view(lpszName, length);
}

BOOL WINAPI SetHeader(PHTTP_FILTER_CONTEXT pfc, LPSTR lpszName, LPSTR lpszValue)
{
    RequestState* state = StateOf(pfc);
    std::string_view name = RequestHeaderName(lpszName);
    if (state == nullptr || name.empty() || lpszValue == nullptr)
        return FALSE;
    request_rec* r = state->r;
    // The client's copies go in every case, so that a refused value never leaves a forged one.
    RemoveMatchingHeaders(r->headers_in, name);
    // The empty value (the header removed): nothing more to look at.
    if (lpszValue[0] == '\0')
        return TRUE;
    std::string_view value(lpszValue);
    if (HasLineBreak(value))
    {
        ap_log_rerror(
            APLOG_MARK, APLOG_WARNING, 0, r,
            "ISAPIFilter: the filter's value for request header %.*s holds a line break; not set",
            static_cast<int>(name.size()), name.data());
        return FALSE;
    }
    // Every header of that name has gone: adding sets it.
    const char* key;
    const char* text;
    CopyToPool(r->pool, name, value, key, text);
    apr_table_addn(r->headers_in, key, text);
    return TRUE;
}

BOOL WINAPI AddHeader(PHTTP_FILTER_CONTEXT pfc, LPSTR lpszName, LPSTR lpszValue)
{
    RequestState* state = StateOf(pfc);
    std::string_view name = RequestHeaderName(lpszName);
    if (state == nullptr || name.empty() || lpszValue == nullptr || HasLineBreak(lpszValue))
        return FALSE;
    request_rec* r = state->r;
    apr_table_addn(r->headers_in, apr_pstrmemdup(r->pool, name.data(), name.size()),
                   apr_pstrdup(r->pool, lpszValue));
    return TRUE;
}

BOOL WINAPI AddResponseHeaders(PHTTP_FILTER_CONTEXT pfc, LPSTR lpszHeaders, DWORD)
{
    RequestState* state = StateOf(pfc);
    if (state == nullptr || lpszHeaders == nullptr)
        return FALSE;
    request_rec* r = state->r;
    // err_headers_out go out with every response to this request: the site's, a proxied one,
    // an error page and the page of an ErrorDocument (internal redirects share this table).
    if (!ForEachHeaderLine(lpszHeaders,
                           [r](const HeaderLine& line)
                           {
                               const char* name;
                               const char* value;
                               CopyToPool(r->pool, line.name, line.value, name, value);
                               apr_table_addn(r->err_headers_out, name, value);
                           }))
    {
        ap_log_rerror(APLOG_MARK, APLOG_WARNING, 0, r,
                      "ISAPIFilter: the filter's response header lines are malformed; none added");
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI WriteClient(PHTTP_FILTER_CONTEXT pfc, LPVOID Buffer, LPDWORD lpdwBytes, DWORD)
{
    RequestState* state = StateOf(pfc);
    if (state == nullptr || lpdwBytes == nullptr || (Buffer == nullptr && *lpdwBytes != 0))
        return FALSE;
    request_rec* r = state->r;
    if (state->written == nullptr)
        state->written = apr_brigade_create(r->pool, r->connection->bucket_alloc);
    // Kept until the filter's verdict: the bytes go out only when it finishes the request.
    if (*lpdwBytes != 0 &&
        apr_brigade_write(state->written, nullptr, nullptr, static_cast<const char*>(Buffer),
                          *lpdwBytes) != APR_SUCCESS)
        return FALSE;
    return TRUE;
}

VOID* WINAPI AllocMem(PHTTP_FILTER_CONTEXT pfc, DWORD cbSize, DWORD)
{
    RequestState* state = StateOf(pfc);
    return state != nullptr ? apr_palloc(state->r->pool, cbSize) : nullptr;
}

// --- the filter's decisions: counters shared by all processes, log entries --------------------

// What the filter declared (GetFilterDecisionLabels) is counted in one block of shared memory
// that the parent makes once, when it first reads its configuration, in its process pool: it
// outlives every configuration generation, so a restart (graceful or not) keeps counting. Each
// label has its slot for good: a later generation finds the slots of the labels it declares
// again, and old children that still finish their requests after a graceful restart count
// into the same slots. Children inherit the mapping through fork; a request adds to its slots
// with relaxed atomic additions, never a lock.
constexpr size_t kMaxDecisionSlots = 128;
constexpr size_t kMaxEventSlots = 64;

struct SharedCounters
{
    std::atomic<uint64_t> decisions[kMaxDecisionSlots];
    std::atomic<uint64_t> events[kMaxEventSlots];
};
static_assert(std::atomic<uint64_t>::is_always_lock_free,
              "the counters are shared between processes: their additions must not lock");

// The labels of the slots, in the parent's process pool; children see those of their
// generation and all before it.
struct CounterRegistry
{
    SharedCounters* counters; // null: the shared memory could not be made, nothing is counted
    size_t decisionCount;
    const char* verdicts[kMaxDecisionSlots];
    const char* reasons[kMaxDecisionSlots];
    size_t eventCount;
    const char* events[kMaxEventSlots];
};

// The current generation's filter: its decision and event indexes to their slots.
struct CounterMap
{
    SharedCounters* counters;
    DWORD decisionCount;
    const uint16_t* decisionSlots;
    DWORD eventMask; // the event bits that have a slot
    uint8_t eventSlots[SF_MAX_DECISION_EVENTS];
};

CounterRegistry* g_registry = nullptr;
const CounterMap* g_counterMap = nullptr; // null: the filter reports nothing to count

constexpr char kRegistryKey[] = "isapi_filter_counters";

// The registry of this parent, made on the first call.
CounterRegistry* CountersOf(server_rec* s)
{
    apr_pool_t* pool = s->process->pool;
    void* data = nullptr;
    apr_pool_userdata_get(&data, kRegistryKey, pool);
    if (data != nullptr)
        return static_cast<CounterRegistry*>(data);
    auto* registry = static_cast<CounterRegistry*>(apr_pcalloc(pool, sizeof(CounterRegistry)));
    apr_shm_t* shm = nullptr;
    const apr_status_t status = apr_shm_create(&shm, sizeof(SharedCounters), nullptr, pool);
    if (status == APR_SUCCESS)
        registry->counters = new (apr_shm_baseaddr_get(shm)) SharedCounters{};
    else
        ap_log_error(APLOG_MARK, APLOG_ERR, status, s,
                     "ISAPIFilter: no shared memory for the decision counters; nothing is "
                     "counted");
    apr_pool_userdata_set(registry, kRegistryKey, apr_pool_cleanup_null, pool);
    return registry;
}

// The slot of a label in `names` (one or two texts per slot), added when new; -1 when full.
int SlotOf(apr_pool_t* pool, const char** first, const char** second, size_t& count,
           size_t capacity, const char* a, const char* b)
{
    for (size_t i = 0; i < count; ++i)
        if (std::strcmp(first[i], a) == 0 && (second == nullptr || std::strcmp(second[i], b) == 0))
            return static_cast<int>(i);
    if (count == capacity)
        return -1;
    first[count] = apr_pstrdup(pool, a);
    if (second != nullptr)
        second[count] = apr_pstrdup(pool, b);
    return static_cast<int>(count++);
}

// Asks the loaded filter for its labels and maps them to their slots (in the parent, while it
// reads its configuration).
void MapDecisionCounters(server_rec* s, apr_pool_t* pconf, void* handle, const char* path)
{
    g_counterMap = nullptr;
    auto getLabels =
        reinterpret_cast<PFN_GETFILTERDECISIONLABELS>(dlsym(handle, "GetFilterDecisionLabels"));
    if (getLabels == nullptr)
        return;
    HTTP_FILTER_DECISION_LABELS labels{};
    BOOL declared;
    try
    {
        declared = getLabels(&labels);
    }
    catch (...)
    {
        declared = FALSE;
    }
    if (!declared || labels.cDecisions == 0 || labels.pDecisions == nullptr)
        return;
    CounterRegistry* registry = CountersOf(s);
    if (registry->counters == nullptr)
        return;
    apr_pool_t* keep = s->process->pool;
    auto* map = static_cast<CounterMap*>(apr_pcalloc(pconf, sizeof(CounterMap)));
    auto* slots = static_cast<uint16_t*>(apr_pcalloc(pconf, labels.cDecisions * sizeof(uint16_t)));
    map->counters = registry->counters;
    for (DWORD i = 0; i < labels.cDecisions; ++i)
    {
        const HTTP_FILTER_DECISION_LABEL& label = labels.pDecisions[i];
        const int slot =
            SlotOf(keep, registry->verdicts, registry->reasons, registry->decisionCount,
                   kMaxDecisionSlots, label.pszVerdict != nullptr ? label.pszVerdict : "",
                   label.pszReason != nullptr ? label.pszReason : "");
        if (slot < 0)
        {
            ap_log_error(APLOG_MARK, APLOG_WARNING, 0, s,
                         "ISAPIFilter: %s declares more decisions than can be counted since the "
                         "server started; only the first %u are",
                         path, static_cast<unsigned>(i));
            break;
        }
        slots[i] = static_cast<uint16_t>(slot);
        map->decisionCount = i + 1;
    }
    map->decisionSlots = slots;
    const DWORD events =
        labels.ppszEvents != nullptr ? std::min<DWORD>(labels.cEvents, SF_MAX_DECISION_EVENTS) : 0;
    for (DWORD i = 0; i < events; ++i)
    {
        const char* name = labels.ppszEvents[i] != nullptr ? labels.ppszEvents[i] : "";
        const int slot = SlotOf(keep, registry->events, nullptr, registry->eventCount,
                                kMaxEventSlots, name, nullptr);
        if (slot < 0)
            break;
        map->eventSlots[i] = static_cast<uint8_t>(slot);
        map->eventMask |= DWORD{1} << i;
    }
    g_registry = registry;
    g_counterMap = map;
}

inline BOOL CountDecision(const HTTP_FILTER_DECISION& decision)
{
    const CounterMap* map = g_counterMap;
    if (map == nullptr || decision.dwDecision >= map->decisionCount)
        return FALSE;
    SharedCounters& counters = *map->counters;
    counters.decisions[map->decisionSlots[decision.dwDecision]].fetch_add(
        1, std::memory_order_relaxed);
    for (DWORD events = decision.dwEvents & map->eventMask; events != 0; events &= events - 1)
        counters.events[map->eventSlots[__builtin_ctz(events)]].fetch_add(
            1, std::memory_order_relaxed);
    return TRUE;
}

// The Apache level of an event or log entry type.
int LevelOf(ULONG_PTR type)
{
    switch (type)
    {
    case EVENTLOG_ERROR_TYPE:
        return APLOG_ERR;
    case EVENTLOG_WARNING_TYPE:
        return APLOG_WARNING;
    default:
        return APLOG_INFO;
    }
}

// The length of a text up to its first line break: the log ends each entry itself.
int FirstLineLength(const char* text) { return static_cast<int>(std::strcspn(text, "\r\n")); }

// A line of the filter's for the request, through the request's own logging: its client, its
// level, and its log id where the format asks for one (%L). Apache escapes what it must. Its
// default format ends a request's line with ", referer: " and the client's Referer header, which
// could carry text that reads like the filter's fields: the line is written for a copy of the
// request without that header.
void LogForRequest(request_rec* r, int level, const char* text, int length)
{
    if (apr_table_get(r->headers_in, "Referer") == nullptr) [[likely]]
    {
        ap_log_rerror(APLOG_MARK, level, 0, r, "%.*s", length, text);
        return;
    }
    request_rec quiet = *r;
    quiet.headers_in = apr_table_copy(r->pool, r->headers_in);
    apr_table_unset(quiet.headers_in, "Referer");
    ap_log_rerror(APLOG_MARK, level, 0, &quiet, "%.*s", length, text);
    // A log id made for the line belongs to the request (the access log's %L).
    if (r->log_id == nullptr)
        r->log_id = quiet.log_id;
}

// A log entry for the request (rare: errors, and audit lines when the level asks for them).
[[gnu::noinline]] BOOL WriteLogEntry(request_rec* r, const char* text, ULONG_PTR type)
{
    LogForRequest(r, LevelOf(type), text, FirstLineLength(text));
    return TRUE;
}

// The decision's fields as request notes "isapi-filter-<name>" (ISAPIFilterLogNotes On).
[[gnu::noinline, gnu::cold]] BOOL SetLogNotes(request_rec* r, const char* text)
{
    char* fields = apr_pstrdup(r->pool, text);
    char* state = nullptr;
    for (char* field = apr_strtok(fields, " ", &state); field != nullptr;
         field = apr_strtok(nullptr, " ", &state))
    {
        char* equals = std::strchr(field, '=');
        if (equals == nullptr || equals == field)
            continue;
        *equals = '\0';
        apr_table_setn(r->notes, apr_pstrcat(r->pool, "isapi-filter-", field, nullptr), equals + 1);
    }
    return TRUE;
}

// Every request the filter decides reports its decision here: that case first, with the count
// made in place.
BOOL WINAPI ServerSupportFunction(PHTTP_FILTER_CONTEXT pfc, enum SF_REQ_TYPE request, PVOID data,
                                  ULONG_PTR ul1, ULONG_PTR)
{
    RequestState* state = StateOf(pfc);
    if (state == nullptr || data == nullptr) [[unlikely]]
        return FALSE;
    if (request == SF_REQ_REPORT_DECISION) [[likely]]
    {
        auto& decision = *static_cast<PHTTP_FILTER_DECISION>(data);
        // The level is looked at only when the filter would write a line.
        if (ul1 != 0)
            decision.fLogWanted = APLOG_R_IS_LEVEL(state->r, APLOG_INFO) ? TRUE : FALSE;
        if (state->logNotes) [[unlikely]]
            decision.fLogWanted |= SF_DECISION_WANTS_FIELDS;
        return CountDecision(decision);
    }
    if (request == SF_REQ_WRITE_LOG_ENTRY)
        return WriteLogEntry(state->r, static_cast<const char*>(data), ul1);
    if (request == SF_REQ_SET_LOG_FIELDS)
        return state->logNotes ? SetLogNotes(state->r, static_cast<const char*>(data)) : FALSE;
    return FALSE; // none of the server's other requests is offered
}

// --- the status handler: SetHandler isapi-filter-status ---------------------------------------

// A label value in Prometheus' text format: backslash, double quote and line feed escaped.
void PutLabelValue(request_rec* r, const char* value)
{
    for (const char* p = value; *p != '\0'; ++p)
    {
        if (*p == '\\')
            ap_rputs("\\\\", r);
        else if (*p == '"')
            ap_rputs("\\\"", r);
        else if (*p == '\n')
            ap_rputs("\\n", r);
        else
            ap_rputc(*p, r);
    }
}

// The counters since the server started, in Prometheus' text exposition format (the request
// asked for this handler).
[[gnu::noinline, gnu::cold]] int WriteStatus(request_rec* r)
{
    r->allowed |= (AP_METHOD_BIT << M_GET);
    if (r->method_number != M_GET)
        return HTTP_METHOD_NOT_ALLOWED;
    ap_set_content_type(r, "text/plain; version=0.0.4; charset=utf-8");
    apr_table_setn(r->headers_out, "Cache-Control", "no-store");
    if (r->header_only)
        return OK;
    const CounterRegistry* registry = g_registry;
    const SharedCounters* counters = registry != nullptr ? registry->counters : nullptr;
    ap_rputs("# HELP isapi_filter_decisions_total Requests the filter decided, by verdict and "
             "reason, since the server started.\n"
             "# TYPE isapi_filter_decisions_total counter\n",
             r);
    for (size_t i = 0; counters != nullptr && i < registry->decisionCount; ++i)
    {
        ap_rputs("isapi_filter_decisions_total{verdict=\"", r);
        PutLabelValue(r, registry->verdicts[i]);
        ap_rputs("\",reason=\"", r);
        PutLabelValue(r, registry->reasons[i]);
        ap_rprintf(
            r, "\"} %" APR_UINT64_T_FMT "\n",
            static_cast<apr_uint64_t>(counters->decisions[i].load(std::memory_order_relaxed)));
    }
    ap_rputs("# HELP isapi_filter_events_total Events the filter counted beside its decisions "
             "(cookies re-issued, ...), since the server started.\n"
             "# TYPE isapi_filter_events_total counter\n",
             r);
    for (size_t i = 0; counters != nullptr && i < registry->eventCount; ++i)
    {
        ap_rputs("isapi_filter_events_total{event=\"", r);
        PutLabelValue(r, registry->events[i]);
        ap_rprintf(r, "\"} %" APR_UINT64_T_FMT "\n",
                   static_cast<apr_uint64_t>(counters->events[i].load(std::memory_order_relaxed)));
    }
    return OK;
}

// Every request with a handler passes here: a first byte that differs turns it away without a
// call.
int StatusHandler(request_rec* r)
{
    const char* handler = r->handler;
    if (handler == nullptr || handler[0] != 'i' || std::strcmp(handler, "isapi-filter-status") != 0)
        return DECLINED;
    return WriteStatus(r);
}

// --- ending a request with the filter's own response --------------------------------------

// HTTP/1.x: the filter's bytes go to the connection's filters below every request filter (only
// TLS and the network remain), the server adds nothing, and the connection closes afterwards.
int SendRaw(request_rec* r, RequestState& state)
{
    conn_rec* c = r->connection;
    c->keepalive = AP_CONN_CLOSE;
    r->assbackwards = 1; // the request's own output then carries neither status line nor headers
    if (state.written == nullptr)
        return DONE;
    apr_off_t length = 0;
    apr_brigade_length(state.written, 1, &length);
    char head[16];
    apr_size_t headLength = sizeof head;
    if (apr_brigade_flatten(state.written, head, &headLength) == APR_SUCCESS)
    {
        int status = RawResponseStatus(std::string_view(head, headLength));
        if (status != 0)
            r->status = status; // for the access log
    }
    r->bytes_sent = length;
    APR_BRIGADE_INSERT_TAIL(state.written, apr_bucket_flush_create(c->bucket_alloc));
    ap_pass_brigade(c->output_filters, state.written);
    apr_brigade_cleanup(state.written);
    return DONE;
}

// HTTP/2 carries no raw HTTP/1 bytes: the filter's response is parsed and its status, headers
// and body go out through Apache's own response path.
int SendParsed(request_rec* r, RequestState& state)
{
    char* text = nullptr;
    apr_size_t length = 0;
    RawResponse response;
    if (state.written == nullptr ||
        apr_brigade_pflatten(state.written, &text, &length, r->pool) != APR_SUCCESS ||
        !ParseRawResponse(std::string_view(text, length), response))
    {
        ap_log_rerror(
            APLOG_MARK, APLOG_ERR, 0, r,
            "ISAPIFilter: the filter finished the request without a complete HTTP response; "
            "answering 500");
        return HTTP_INTERNAL_SERVER_ERROR;
    }
    apr_brigade_cleanup(state.written);
    apr_table_clear(r->err_headers_out); // as over HTTP/1: only what the filter wrote
    r->status = response.status;
    r->status_line = nullptr;
    for (const HeaderLine& h : response.headers)
    {
        if (IsConnectionHeader(h.name))
            continue;
        const char* value = apr_pstrmemdup(r->pool, h.value.data(), h.value.size());
        if (EqualsNoCase(h.name, "Content-Type"))
            ap_set_content_type(r, value);
        else
            apr_table_addn(r->headers_out, apr_pstrmemdup(r->pool, h.name.data(), h.name.size()),
                           value);
    }
    conn_rec* c = r->connection;
    apr_bucket_brigade* bb = apr_brigade_create(r->pool, c->bucket_alloc);
    if (!response.body.empty())
        APR_BRIGADE_INSERT_TAIL(bb,
                                apr_bucket_heap_create(response.body.data(), response.body.size(),
                                                       nullptr, c->bucket_alloc));
    APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_eos_create(c->bucket_alloc));
    ap_pass_brigade(r->output_filters, bb);
    apr_brigade_cleanup(bb);
    return DONE;
}

// Stream 1 of an HTTP/2 session that mod_http2 began by upgrading a request the filter has
// already seen: takes over that request's added response header lines and returns true.
bool ContinuesUpgradedRequest(request_rec* r)
{
    conn_rec* master = r->connection->master;
    if (master == nullptr || g_h2VarLookup == nullptr)
        return false;
    auto* pending = static_cast<PendingUpgrade*>(
        ap_get_module_config(master->conn_config, &isapi_filter_module));
    if (pending == nullptr)
        return false;
    const char* stream =
        g_h2VarLookup(r->pool, r->server, r->connection, r, const_cast<char*>("H2_STREAM_ID"));
    if (stream == nullptr || std::strcmp(stream, "1") != 0)
        return false;
    ap_set_module_config(master->conn_config, &isapi_filter_module, nullptr);
    r->err_headers_out = apr_table_overlay(r->pool, r->err_headers_out, pending->responseHeaders);
    return true;
}

// Called for an HTTP/1.x request that goes on: remembers it when it may be upgraded to h2c.
void NoteUpgradeCandidate(request_rec* r)
{
    conn_rec* c = r->connection;
    const char* upgrade = apr_table_get(r->headers_in, "Upgrade");
    if (upgrade == nullptr || !ap_find_token(r->pool, upgrade, "h2c"))
    {
        if (ap_get_module_config(c->conn_config, &isapi_filter_module) != nullptr)
            ap_set_module_config(c->conn_config, &isapi_filter_module, nullptr);
        return;
    }
    auto* pending = static_cast<PendingUpgrade*>(apr_palloc(c->pool, sizeof(PendingUpgrade)));
    // Names and values too are copied into the connection's pool: the request's pool may end
    // before the stream is served.
    pending->responseHeaders = apr_table_make(c->pool, 4);
    apr_table_do(
        [](void* table, const char* name, const char* value)
        {
            apr_table_add(static_cast<apr_table_t*>(table), name, value);
            return 1;
        },
        pending->responseHeaders, r->err_headers_out, nullptr);
    ap_set_module_config(c->conn_config, &isapi_filter_module, pending);
}

constexpr ServerOperations kOperations = {
    GetServerVariable,     AddResponseHeaders, WriteClient, AllocMem,
    ServerSupportFunction, GetHeader,          SetHeader,   AddHeader};

// Answers a request to a gated site while no filter runs: the host's own 503 page.
int SendUnavailable(request_rec* r)
{
    RequestState state(r, false);
    state.written = apr_brigade_create(r->pool, r->connection->bucket_alloc);
    apr_brigade_write(state.written, nullptr, nullptr, kUnavailableResponse,
                      sizeof kUnavailableResponse - 1);
    return r->proto_num >= 2000 ? SendParsed(r, state) : SendRaw(r, state);
}

int PostReadRequest(request_rec* r)
{
    if (g_filter.proc == nullptr)
    {
        // Once per client request, and only on the sites the gate covers.
        if (g_unavailable && ConfigOf(r->server).gate != kGateOff && r->main == nullptr &&
            r->prev == nullptr)
            return SendUnavailable(r);
        return DECLINED;
    }
    if ((g_filter.flags & SF_NOTIFY_PREPROC_HEADERS) == 0)
        return DECLINED;
    // A (virtual) server with the gate switched off: its requests never reach the filter.
    const ServerConfig& config = ConfigOf(r->server);
    if (config.gate == kGateOff)
        return DECLINED;
    // Once per client request: an internal redirect (ErrorDocument, a CGI's local Location) or
    // a subrequest belongs to a request the filter has already seen, and so does the request
    // that an h2c upgrade serves again.
    if (r->main != nullptr || r->prev != nullptr || ContinuesUpgradedRequest(r))
        return DECLINED;
    bool secure = ap_ssl_conn_is_ssl(r->connection) != 0;
    if (!NotifiesFor(g_filter.flags, secure))
        return DECLINED;

    RequestState state(r, config.logNotes == kGateOn);
    // The request's context for debug lines; only a listening log needs it (the filter writes
    // no line otherwise), and a thread-local costs a lookup in a loaded module.
    const bool debug = g_debugActive.load(std::memory_order_relaxed) != 0;
    if (debug)
        t_request = r;
    const DWORD status = NotifyPreprocHeaders(g_filter.proc, kOperations, &state, secure);
    if (debug)
        t_request = nullptr;

    switch (status)
    {
    case SF_STATUS_REQ_NEXT_NOTIFICATION:
    case SF_STATUS_REQ_HANDLED_NOTIFICATION:
        if (state.written != nullptr && !APR_BRIGADE_EMPTY(state.written))
            ap_log_rerror(APLOG_MARK, APLOG_WARNING, 0, r,
                          "ISAPIFilter: the filter wrote a response but let the request go on; "
                          "its bytes are dropped");
        // Only mod_http2 upgrades a connection to h2c (and then offers its variable lookup).
        if (g_h2VarLookup != nullptr && r->connection->master == nullptr)
            NoteUpgradeCandidate(r);
        return DECLINED;
    case SF_STATUS_REQ_FINISHED:
    case SF_STATUS_REQ_FINISHED_KEEP_CONN:
        return r->proto_num >= 2000 ? SendParsed(r, state) : SendRaw(r, state);
    default:
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                      "ISAPIFilter: the filter failed the request (status 0x%x)",
                      static_cast<unsigned>(status));
        return HTTP_INTERNAL_SERVER_ERROR;
    }
}

// --- loading the filter module ---------------------------------------------------------------

// The filter that runs, kept in the parent's process pool so that it outlives a configuration
// generation: a reload whose configuration check fails goes on with it. Made on the first call.
struct RunningFilter
{
    LoadedFilter filter; // handle null: none runs
    std::string path;
};

constexpr char kRunningKey[] = "isapi_filter_running";

RunningFilter& RunningOf(server_rec* s)
{
    apr_pool_t* pool = s->process->pool;
    void* data = nullptr;
    apr_pool_userdata_get(&data, kRunningKey, pool);
    if (data == nullptr)
    {
        data = new RunningFilter;
        apr_pool_userdata_set(data, kRunningKey, apr_pool_cleanup_null, pool);
    }
    return *static_cast<RunningFilter*>(data);
}

// Closes a loaded module, which destroys its filter object; a module that cannot be unloaded
// keeps it: say so.
void CloseLoaded(server_rec* s, void* handle, const char* path)
{
    if (CloseFilterModule(handle, path))
        ap_log_error(
            APLOG_MARK, APLOG_WARNING, 0, s,
            "ISAPIFilter: %s stayed loaded after it was closed; its filter object lives on", path);
}

void CloseRunning(server_rec* s, RunningFilter& running)
{
    if (running.filter.handle == nullptr)
        return;
    CloseLoaded(s, running.filter.handle, running.path.c_str());
    running.filter = LoadedFilter{};
    running.path.clear();
}

// A module loaded only to be asked (its check failed): closed with its generation.
apr_status_t CloseAsked(void* data)
{
    auto* loaded = static_cast<LoadedFilter*>(data);
    if (loaded->handle != nullptr)
        CloseLoaded(g_mainServer, loaded->handle, loaded->path);
    loaded->handle = nullptr;
    return APR_SUCCESS;
}

// The generation ends: its server records go with the configuration pool, so the filter's
// debug output (a running filter is destroyed later, at the next generation or at exit) must no
// longer reach them.
apr_status_t EndGeneration(void*)
{
    g_debugActive.store(0, std::memory_order_relaxed);
    g_mainServer = nullptr;
    g_filter = LoadedFilter{};
    g_unavailable = false;
    g_counterMap = nullptr;
    return APR_SUCCESS;
}

// The reason why the loaded filter module would refuse to start with its configuration; null
// when it would start or cannot tell.
const char* ConfigurationProblem(apr_pool_t* pool, void* handle)
{
    // The check reads what start-up read; its debug lines would only repeat start-up's.
    const int debug = g_debugActive.exchange(0, std::memory_order_relaxed);
    const std::string problem = isapi_host::FilterConfigurationProblem(handle);
    g_debugActive.store(debug, std::memory_order_relaxed);
    return problem.empty() ? nullptr : apr_pstrdup(pool, problem.c_str());
}

int PostConfig(apr_pool_t* pconf, apr_pool_t*, apr_pool_t* ptemp, server_rec* s)
{
    g_mainServer = s;
    g_filter = LoadedFilter{};
    g_unavailable = false;
    g_counterMap = nullptr;
    g_debugActive.store(APLOG_IS_LEVEL(s, APLOG_DEBUG) ? 1 : 0, std::memory_order_relaxed);
    apr_pool_cleanup_register(pconf, nullptr, EndGeneration, apr_pool_cleanup_null);
    RunningFilter& running = RunningOf(s);
    auto* config =
        static_cast<ServerConfig*>(ap_get_module_config(s->module_config, &isapi_filter_module));
    if (config == nullptr || config->filterPath == nullptr)
    {
        CloseRunning(s, running);
        return OK;
    }
    const char* path = config->filterPath;

    // A filter that runs with this module goes on when its configuration cannot be read now.
    if (running.filter.handle != nullptr && running.path == path)
    {
        if (const char* problem = ConfigurationProblem(ptemp, running.filter.handle))
        {
            ap_log_error(APLOG_MARK, APLOG_ERR, 0, s,
                         "ISAPIFilter: the filter module %s cannot start again: %s; the running "
                         "filter goes on with the settings it started with",
                         path, problem);
            g_filter = running.filter;
            MapDecisionCounters(s, pconf, running.filter.handle, path);
            return OK;
        }
    }
    CloseRunning(s, running);

    auto* loaded = static_cast<LoadedFilter*>(apr_pcalloc(pconf, sizeof(LoadedFilter)));
    loaded->path = path;
    std::string error;
    loaded->handle = LoadFilterModule(path, error);
    if (loaded->handle == nullptr)
    {
        ap_log_error(APLOG_MARK, APLOG_EMERG, 0, s,
                     "ISAPIFilter: cannot load the filter module %s: %s", path, error.c_str());
        return HTTP_INTERNAL_SERVER_ERROR;
    }
    // Closed with this generation unless it starts and runs on.
    apr_pool_cleanup_register(pconf, loaded, CloseAsked, apr_pool_cleanup_null);

    // No filter ran before: the sites it gates stay closed until a reload finds the
    // configuration readable; the others serve.
    if (const char* problem = ConfigurationProblem(ptemp, loaded->handle))
    {
        ap_log_error(APLOG_MARK, APLOG_ERR, 0, s,
                     "ISAPIFilter: the filter module %s cannot start: %s; the sites it gates "
                     "answer 503 until a reload finds its configuration readable",
                     path, problem);
        g_unavailable = true;
        return OK;
    }

    StartedFilter started;
    switch (StartFilterModule(loaded->handle, started))
    {
    case FilterStart::kNotAFilter:
        ap_log_error(
            APLOG_MARK, APLOG_EMERG, 0, s,
            "ISAPIFilter: %s is not a filter module (GetFilterVersion or HttpFilterProc missing)",
            path);
        return HTTP_INTERNAL_SERVER_ERROR;
    case FilterStart::kRefused:
    {
        // The filter's own reason, when its configuration check knows one.
        const char* reason = ConfigurationProblem(ptemp, loaded->handle);
        ap_log_error(
            APLOG_MARK, APLOG_EMERG, 0, s,
            "ISAPIFilter: GetFilterVersion of %s returned FALSE: the filter refused to start, "
            "so the server does not start%s%s",
            path, reason != nullptr ? ": " : "", reason != nullptr ? reason : "");
        return HTTP_INTERNAL_SERVER_ERROR;
    }
    case FilterStart::kStarted:
        break;
    }
    loaded->proc = started.proc;
    loaded->flags = started.flags;
    // It runs on past this generation: the process pool's record holds it now.
    running.filter = *loaded;
    running.path = path;
    running.filter.path = running.path.c_str();
    loaded->handle = nullptr;
    g_filter = running.filter;
    MapDecisionCounters(s, pconf, g_filter.handle, path);
    ap_log_error(APLOG_MARK, APLOG_INFO, 0, s, "ISAPIFilter: loaded %s (\"%s\", flags 0x%08x)",
                 path, started.description, static_cast<unsigned>(started.flags));
    return OK;
}

// --- configuration ---------------------------------------------------------------------------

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
    merged->gate = add->gate != kGateUnset ? add->gate : base->gate;
    merged->logNotes = add->logNotes != kGateUnset ? add->logNotes : base->logNotes;
    return merged;
}

const char* SetLogNotesSwitch(cmd_parms* cmd, void*, int on)
{
    auto* config = static_cast<ServerConfig*>(
        ap_get_module_config(cmd->server->module_config, &isapi_filter_module));
    config->logNotes = on ? kGateOn : kGateOff;
    return nullptr;
}

const char* SetGate(cmd_parms* cmd, void*, int on)
{
    auto* config = static_cast<ServerConfig*>(
        ap_get_module_config(cmd->server->module_config, &isapi_filter_module));
    config->gate = on ? kGateOn : kGateOff;
    return nullptr;
}

// The configuration check of the filter module, when it has one, as Apache reads the directive
// for a configuration test ("apache2 -t", and so apachectl configtest, apachectl graceful and
// systemctl reload, which test first; also -S and -M). Such a run ends before post_config, so
// the filter is never started there. A failed check is a warning, not an error: the server
// (re)starts anyway, keeping a running filter or closing only the gated sites (post_config),
// so that init scripts and units that test first still start the server and its other sites.
// The module is loaded only to ask and closed again; one that cannot be loaded is left to
// post_config to report.
void CheckFilterAtDirective(cmd_parms* cmd, const char* path)
{
    const int mode = ap_state_query(AP_SQ_RUN_MODE);
    if (mode != AP_SQ_RM_CONFIG_TEST && mode != AP_SQ_RM_CONFIG_DUMP)
        return;
    std::string error;
    void* handle = LoadFilterModule(path, error);
    if (handle == nullptr)
        return;
    const char* problem = ConfigurationProblem(cmd->temp_pool, handle);
    dlclose(handle);
    if (problem != nullptr)
        ap_log_error(APLOG_MARK, APLOG_WARNING, 0, cmd->server,
                     "ISAPIFilter: the filter module %s cannot start: %s (%s:%d); a running "
                     "filter goes on with the settings it has, and at a start the sites it "
                     "gates answer 503",
                     path, problem, cmd->directive->filename, cmd->directive->line_num);
}

const char* SetFilterPath(cmd_parms* cmd, void*, const char* arg)
{
    if (const char* error = ap_check_cmd_context(cmd, GLOBAL_ONLY))
        return error;
    auto* config = static_cast<ServerConfig*>(
        ap_get_module_config(cmd->server->module_config, &isapi_filter_module));
    if (config->filterPath != nullptr)
        return "ISAPIFilter may be given only once: this server hosts one filter module";
    const char* path = ap_server_root_relative(cmd->pool, arg);
    if (path == nullptr || *arg == '\0')
        return apr_pstrcat(cmd->pool, "ISAPIFilter: invalid path ", arg, nullptr);
    config->filterPath = path;
    CheckFilterAtDirective(cmd, path);
    return nullptr;
}

const command_rec kCommands[] = {
    // Apache's C++ view of a directive handler is an untyped function pointer; it calls it back
    // with the TAKE1 signature.
    AP_INIT_TAKE1("ISAPIFilter",
                  reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(SetFilterPath)), nullptr,
                  RSRC_CONF,
                  "the filter module to load (a shared object exporting GetFilterVersion and "
                  "HttpFilterProc)"),
    AP_INIT_FLAG("ISAPIFilterGate",
                 reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(SetGate)), nullptr,
                 RSRC_CONF,
                 "On: requests to this server (or virtual host) go to the filter; Off: they "
                 "never do. Virtual hosts inherit the main server's; On where none is given"),
    AP_INIT_FLAG("ISAPIFilterLogNotes",
                 reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(SetLogNotesSwitch)),
                 nullptr, RSRC_CONF,
                 "On: the filter's decision on each request is kept in the request notes "
                 "isapi-filter-verdict, -reason, -client, -user, -path (and -capped) for the "
                 "access log's %{...}n; Off where none is given"),
    {nullptr, nullptr, nullptr, 0, RAW_ARGS, nullptr},
};

void RetrieveOptionalFunctions() { g_h2VarLookup = APR_RETRIEVE_OPTIONAL_FN(http2_var_lookup); }

void RegisterHooks(apr_pool_t*)
{
    // After mod_remoteip, so that REMOTE_ADDR is the client's address as Apache sees it.
    static const char* const kAfter[] = {"mod_remoteip.c", nullptr};
    ap_hook_post_config(PostConfig, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_post_read_request(PostReadRequest, kAfter, nullptr, APR_HOOK_FIRST);
    ap_hook_optional_fn_retrieve(RetrieveOptionalFunctions, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_handler(StatusHandler, nullptr, nullptr, APR_HOOK_MIDDLE);
}

} // namespace

// --- what the filter module's debug output binds to --------------------------------------------

extern "C" int DebugListenerIsActive(void) { return g_debugActive.load(std::memory_order_relaxed); }

extern "C" void DebugListenerWrite(const char* text)
{
    if (text == nullptr || g_debugActive.load(std::memory_order_relaxed) == 0)
        return;
    size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r'))
        --length; // the error log ends each entry itself
    if (request_rec* r = t_request)
        LogForRequest(r, APLOG_DEBUG, text, static_cast<int>(length));
    else
        ap_log_error(APLOG_MARK, APLOG_DEBUG, 0, g_mainServer, "%.*s", static_cast<int>(length),
                     text);
}

// --- what the filter module's events bind to (platform/base/EventLog.h) -----------------------

extern "C" void EventListenerReport(int type, const char* text)
{
    if (text == nullptr)
        return;
    if (request_rec* r = t_request)
        LogForRequest(r, LevelOf(type), text, FirstLineLength(text));
    else
        ap_log_error(APLOG_MARK, LevelOf(type), 0, g_mainServer, "%.*s", FirstLineLength(text),
                     text);
}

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
        nullptr,            // per-directory configuration
        nullptr,            // merging per-directory configuration
        CreateServerConfig, // per-server configuration
        MergeServerConfig,  // merging per-server configuration
        kCommands,
        RegisterHooks,
        AP_MODULE_FLAG_NONE,
    };
}
