// A private dbus-daemon with our fake systemd (fake_systemd.py) on it, reached by the code under
// test as the system bus through DBUS_SYSTEM_BUS_ADDRESS, which this object sets while it lives.
#pragma once

#include "tests/support/TempDirectory.h"

#include <sys/types.h>

#include <string>
#include <vector>

struct sd_bus;

class CFakeSystemd
{
public:
    // Starts the bus and the fake with the units of `unitsJson` ({name: settings}, see
    // fake_systemd.py); with `withManager` false, only the bus. Throws std::runtime_error when
    // either does not come up.
    explicit CFakeSystemd(const std::string& unitsJson = "{}", bool withManager = true);
    ~CFakeSystemd();
    CFakeSystemd(const CFakeSystemd&) = delete;
    CFakeSystemd& operator=(const CFakeSystemd&) = delete;

    const std::string& Address() const { return m_address; }

    // Adds or changes a unit (settings as a JSON object).
    void SetUnit(const std::string& name, const std::string& settingsJson);
    // The unit's settings and state as JSON ("null" when there is no such unit).
    std::string Unit(const std::string& name);
    // The unit's active state ("active", "inactive", ...).
    std::string ActiveState(const std::string& name);
    // Every call the fake answered since the start or the last ClearLog.
    std::vector<std::string> Log();
    void ClearLog();

    // Connections this process holds on the bus, besides this object's own.
    int ConnectionsOfThisProcess();

private:
    CTempDirectory m_dir{"fake-systemd"};
    std::string m_address;
    std::string m_previousAddress;
    bool m_hadAddress = false;
    pid_t m_busPid = -1;
    pid_t m_fakePid = -1;
    sd_bus* m_bus = nullptr;
};
