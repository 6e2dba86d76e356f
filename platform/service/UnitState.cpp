/*
 * Reads a unit's active, freezer and job strings as one SERVICE_* code, the job and freezer
 * refining what the active state says.
 */
#include "platform/service/UnitState.h"

#include "platform/service/WinSvc.h"

namespace
{

bool IsStopJob(const std::string& job) { return job == "stop"; }

bool IsStartJob(const std::string& job)
{
    return job == "start" || job == "restart" || job == "try-restart" || job == "reload-or-start";
}

} // namespace

DWORD ServiceStateOf(const UNIT_STATE& unit)
{
    const std::string& active = unit.activeState;
    if (active == "active" || active == "reloading" || active == "refreshing")
    {
        // The stop job is tested before the freezer, so a frozen unit with a queued stop is
        // stop-pending, not paused.
        if (IsStopJob(unit.jobType))
            return SERVICE_STOP_PENDING;
        if (unit.freezerState == "frozen")
            return SERVICE_PAUSED;
        if (unit.freezerState == "freezing")
            return SERVICE_PAUSE_PENDING;
        if (unit.freezerState == "thawing")
            return SERVICE_CONTINUE_PENDING;
        return SERVICE_RUNNING;
    }
    if (active == "activating")
        return IsStopJob(unit.jobType) ? SERVICE_STOP_PENDING : SERVICE_START_PENDING;
    if (active == "deactivating")
        return SERVICE_STOP_PENDING;
    // A failed unit counts as stopped; with a "restart" job queued it is start-pending.
    if (active == "inactive" || active == "failed")
        return IsStartJob(unit.jobType) ? SERVICE_START_PENDING : SERVICE_STOPPED;
    return 0;
}
