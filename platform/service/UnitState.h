// How a systemd unit's state reads as a service state.
#pragma once

#include "platform/base/WinTypes.h"

#include <string>

struct UNIT_STATE
{
    std::string activeState;  // ActiveState: active, reloading, inactive, failed, ...
    std::string freezerState; // FreezerState: running, frozen, freezing, thawing; may be empty
    std::string jobType;      // JobType of the unit's pending job; empty when it has none
};

// The SERVICE_* state for `unit`, or 0 when its active state is one this mapping does not know.
// A unit with a queued stop job is stop-pending even while it is still active, and an inactive
// unit with a queued start job is start-pending, so a status read right after a request already
// shows its effect. A frozen unit is paused.
DWORD ServiceStateOf(const UNIT_STATE& unit);
