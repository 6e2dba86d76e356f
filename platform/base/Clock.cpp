#include "platform/base/Clock.h"

#include <ctime>

int64_t CSystemClock::Now() const { return static_cast<int64_t>(std::time(nullptr)); }

const CSystemClock& CSystemClock::Instance()
{
    static const CSystemClock clock;
    return clock;
}
