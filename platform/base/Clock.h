// The source of "now" for session checks and for the settings entries that expire, behind an
// interface so tests can set the time.
#pragma once

#include <cstdint>

class IClock
{
public:
    virtual ~IClock() = default;
    // Whole seconds since 1970-01-01 00:00:00 UTC.
    virtual int64_t Now() const = 0;
};

class CSystemClock final : public IClock
{
public:
    int64_t Now() const override;
    static const CSystemClock& Instance();
};
