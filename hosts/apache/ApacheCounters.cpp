/*
 * Gives the decision and event labels of the loaded filter lasting slots in shared counters, and
 * prints the totals as Prometheus text. MapDecisionCounters finds or makes the registry, looks up
 * a slot per label and publishes the map by which CountDecision turns the filter's own indexes
 * into slots. WriteStatus goes through the registry instead of the map. Labels and slot counts are
 * ordinary memory that a child gets at fork and only the totals are shared, so the mapping must
 * precede the fork of the children that use it.
 */
#include "hosts/apache/ApacheCounters.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <new>

// clang-format off
#include "apr_shm.h"
#include "apr_strings.h"
#include "http_log.h"
#include "http_protocol.h"
// clang-format on

namespace apache_host
{

namespace
{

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

// Set only once a mapping succeeds, and not cleared by ForgetDecisionCounters. The registry itself
// is found again through the process pool, not through this pointer.
CounterRegistry* g_registry = nullptr;

} // namespace

const CounterMap* g_counterMap = nullptr;

namespace
{

constexpr char kRegistryKey[] = "isapi_filter_counters";

// The registry of this parent, made on the first call.
CounterRegistry* CountersOf(server_rec* s)
{
    apr_pool_t* pool = s->process->pool;
    void* data = nullptr;
    apr_pool_userdata_get(&data, kRegistryKey, pool);
    if (data != nullptr)
        return static_cast<CounterRegistry*>(data);
    // Zeroed memory: both slot counts start at 0, and `counters` stays null if the shared memory
    // fails.
    auto* registry = static_cast<CounterRegistry*>(apr_pcalloc(pool, sizeof(CounterRegistry)));
    apr_shm_t* shm = nullptr;
    // Without a file name the segment is anonymous: other processes reach it only by inheriting it
    // through fork.
    const apr_status_t status = apr_shm_create(&shm, sizeof(SharedCounters), nullptr, pool);
    if (status == APR_SUCCESS)
        registry->counters = new (apr_shm_baseaddr_get(shm)) SharedCounters{};
    else
        ap_log_error(APLOG_MARK, APLOG_ERR, status, s,
                     "ISAPIFilter: no shared memory for the decision counters; nothing is "
                     "counted");
    // Stored after a failure too, so a later call finds the registry with null counters and
    // neither retries nor logs again.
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
    // Tested after the search, so a label that already has a slot is still found when the table is
    // full.
    if (count == capacity)
        return -1;
    // Copied into the caller's pool, here the process pool, because the slot must keep its text
    // after the filter's own strings are gone.
    first[count] = apr_pstrdup(pool, a);
    if (second != nullptr)
        second[count] = apr_pstrdup(pool, b);
    return static_cast<int>(count++);
}

} // namespace

void MapDecisionCounters(server_rec* s, apr_pool_t* pconf, void* handle, const char* path)
{
    // Cleared first, so that every early return below leaves counting off instead of keeping an
    // earlier map.
    g_counterMap = nullptr;
    auto getLabels =
        reinterpret_cast<PFN_GETFILTERDECISIONLABELS>(dlsym(handle, "GetFilterDecisionLabels"));
    if (getLabels == nullptr)
        return;
    HTTP_FILTER_DECISION_LABELS labels{};
    BOOL declared;
    // An exception must not unwind into Apache's C code; it counts as declaring nothing.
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
    // The map lives in the configuration pool and ends with its generation, while the label copies
    // go to the process pool.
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
        // Decisions from this one on stay uncounted: if the table is full at i = 5, decisionCount
        // stays 5 and CountDecision returns FALSE for index 5 and above.
        if (slot < 0)
        {
            ap_log_error(APLOG_MARK, APLOG_WARNING, 0, s,
                         "ISAPIFilter: %s declares more decisions than can be counted since the "
                         "server started; only the first %u are",
                         path, static_cast<unsigned>(i));
            break;
        }
        slots[i] = static_cast<uint16_t>(slot);
        // Raised only after slots[i] is written, so every index below decisionCount has a valid
        // slot. Two indexes with the same verdict and reason share one.
        map->decisionCount = i + 1;
    }
    map->decisionSlots = slots;
    // Capped because eventSlots has SF_MAX_DECISION_EVENTS entries.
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
        // CountDecision masks the reported bits with this before it indexes eventSlots. Three
        // mapped events give the mask 7, so a reported bit 3 is dropped.
        map->eventMask |= DWORD{1} << i;
    }
    g_registry = registry;
    // Published last, when the map is complete.
    g_counterMap = map;
}

namespace
{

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

// One counter family: its help and type lines, then a line for each of its `count` slots, with
// the labels that `labels(slot)` writes.
template <class Labels>
void PutFamily(request_rec* r, const char* name, const char* help, size_t count,
               const std::atomic<uint64_t>* values, Labels&& labels)
{
    ap_rprintf(r, "# HELP %s %s\n# TYPE %s counter\n", name, help, name);
    // With a count of 0 `values` may be null: neither it nor `labels` is then touched.
    for (size_t i = 0; i < count; ++i)
    {
        ap_rputs(name, r);
        ap_rputc('{', r);
        labels(i);
        ap_rprintf(r, "} %" APR_UINT64_T_FMT "\n",
                   static_cast<apr_uint64_t>(values[i].load(std::memory_order_relaxed)));
    }
}

// The counters since the server started, in Prometheus' text exposition format (the request
// asked for this handler).
[[gnu::noinline, gnu::cold]] int WriteStatus(request_rec* r)
{
    // Apache builds the Allow header of the 405 answer from this mask.
    r->allowed |= (AP_METHOD_BIT << M_GET);
    if (r->method_number != M_GET)
        return HTTP_METHOD_NOT_ALLOWED;
    ap_set_content_type(r, "text/plain; version=0.0.4; charset=utf-8");
    apr_table_setn(r->headers_out, "Cache-Control", "no-store");
    // Apache gives HEAD the method number of GET, so it gets this far and stops before the body.
    if (r->header_only)
        return OK;
    const CounterRegistry* registry = g_registry;
    // When nothing is counted the page still answers 200, with the help and type lines alone.
    const bool counting = registry != nullptr && registry->counters != nullptr;
    PutFamily(r, "isapi_filter_decisions_total",
              "Requests the filter decided, by verdict and reason, since the server started.",
              counting ? registry->decisionCount : 0,
              counting ? registry->counters->decisions : nullptr,
              [&](size_t i)
              {
                  ap_rputs("verdict=\"", r);
                  PutLabelValue(r, registry->verdicts[i]);
                  ap_rputs("\",reason=\"", r);
                  PutLabelValue(r, registry->reasons[i]);
                  ap_rputc('"', r);
              });
    PutFamily(r, "isapi_filter_events_total",
              "Events the filter counted beside its decisions (cookies re-issued, ...), since the "
              "server started.",
              counting ? registry->eventCount : 0, counting ? registry->counters->events : nullptr,
              [&](size_t i)
              {
                  ap_rputs("event=\"", r);
                  PutLabelValue(r, registry->events[i]);
                  ap_rputc('"', r);
              });
    return OK;
}

} // namespace

// Every request with a handler passes here: a first byte that differs turns it away without a
// call.
int StatusHandler(request_rec* r)
{
    const char* handler = r->handler;
    if (handler == nullptr || handler[0] != 'i' || std::strcmp(handler, "isapi-filter-status") != 0)
        return DECLINED;
    return WriteStatus(r);
}

} // namespace apache_host
