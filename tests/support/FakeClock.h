// A clock that tells the time a test sets.
#pragma once

#include "platform/base/Clock.h"

#include <cstdint>

class FakeClock final : public IClock
{
public:
    explicit FakeClock(int64_t now) : m_now(now) {}
    int64_t Now() const override { return m_now; }
    void Set(int64_t now) { m_now = now; }

private:
    int64_t m_now;
};
