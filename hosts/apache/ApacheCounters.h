// The counters of the filter's decisions, shared by all of Apache's processes, and the status
// page that serves them (SetHandler isapi-filter-status).
//
// What the filter declared (GetFilterDecisionLabels) is counted in one block of shared memory
// that the parent makes once, when it first reads its configuration, in its process pool: it
// outlives every configuration generation, so a restart (graceful or not) keeps counting. Each
// label has its slot for good: a later generation finds the slots of the labels it declares
// again, and old children that still finish their requests after a graceful restart count
// into the same slots. Children inherit the mapping through fork; a request adds to its slots
// with relaxed atomic additions, never a lock.
#pragma once

#include "hosts/apache/ApacheHost.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace apache_host
{

constexpr size_t kMaxDecisionSlots = 128;
constexpr size_t kMaxEventSlots = 64;

struct SharedCounters
{
    std::atomic<uint64_t> decisions[kMaxDecisionSlots];
    std::atomic<uint64_t> events[kMaxEventSlots];
};
static_assert(std::atomic<uint64_t>::is_always_lock_free,
              "the counters are shared between processes: their additions must not lock");

// The current generation's filter: its decision and event indexes to their slots.
struct CounterMap
{
    SharedCounters* counters;
    DWORD decisionCount;
    const uint16_t* decisionSlots;
    DWORD eventMask; // the event bits that have a slot
    uint8_t eventSlots[SF_MAX_DECISION_EVENTS];
};

extern const CounterMap* g_counterMap; // null: the filter reports nothing to count

// Asks the loaded filter for its labels and maps them to their slots (in the parent, while it
// reads its configuration).
void MapDecisionCounters(server_rec* s, apr_pool_t* pconf, void* handle, const char* path);
// The generation ends: its map goes with its pool.
inline void ForgetDecisionCounters() { g_counterMap = nullptr; }

// A decision the filter reported, counted in place with relaxed atomic additions (never a
// lock); FALSE when it has no slot.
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

// The handler hook: serves the counters for SetHandler isapi-filter-status.
int StatusHandler(request_rec* r);

} // namespace apache_host
