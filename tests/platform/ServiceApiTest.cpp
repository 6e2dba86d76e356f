// The Service Control Manager calls over systemd's D-Bus interface, against the fake systemd on
// a private bus: which unit a service name opens, how unit states read, what requests reach
// systemd, and that every connection is closed with the last handle.
#include "platform/base/LastError.h"
#include "platform/service/ServiceNames.h"
#include "platform/service/UnitState.h"
#include "platform/service/WinSvc.h"
#include "tests/service/FakeSystemd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace
{

// The tests call the Windows-style service functions and check both what they return and which
// requests the fake systemd logged. Two tables first check the pure mappings, from service name to
// units and from unit state to service state, without any bus. The others open a manager and then
// a service, usually through Opened, and clear the log afterwards where only the requests of the
// call under test should count. GetLastError is read right after a failing call, before another
// call can replace it.
const DWORD kAccess = SERVICE_STOP | SERVICE_START | SERVICE_QUERY_STATUS;

// Compares whole log entries, so the unit name and the job mode have to match as well as the
// method.
int CountOf(const std::vector<std::string>& log, const std::string& entry)
{
    return static_cast<int>(std::count(log.begin(), log.end(), entry));
}

// Opens the manager and the service; both handles closed at the end of the scope.
struct Opened
{
    SC_HANDLE manager = nullptr;
    SC_HANDLE service = nullptr;
    DWORD error = 0;
    // Both handles stay null until their open succeeds. If the manager fails, the service is not
    // tried and error holds the manager's code; if both succeed, error stays 0.
    explicit Opened(const char* name, DWORD access = kAccess)
    {
        manager = OpenSCManagerA(nullptr, SERVICES_ACTIVE_DATABASEA, SC_MANAGER_CONNECT);
        if (manager == nullptr)
        {
            error = GetLastError();
            return;
        }
        service = OpenServiceA(manager, name, access);
        if (service == nullptr)
            error = GetLastError();
    }
    // Runs for a half-opened pair too, so each handle is checked for null. Closing both is what
    // lets the connection to the bus go, which some tests count after the scope ends.
    ~Opened()
    {
        if (service != nullptr)
            CloseServiceHandle(service);
        if (manager != nullptr)
            CloseServiceHandle(manager);
    }
};

} // namespace

// The web server's name matches in any letter case and yields several candidates; another plain
// name gets ".service" added, while one that already has a unit suffix stays as it is. An empty
// name, a path and a name with a line break yield no candidates.
TEST(UnitCandidates, NamesTable)
{
    struct Row
    {
        std::string name;
        std::vector<std::string> units;
    } rows[] = {
        {"W3SVC", {"apache2.service", "httpd.service", "nginx.service"}},
        {"w3svc", {"apache2.service", "httpd.service", "nginx.service"}},
        {"nginx", {"nginx.service"}},
        {"cron.service", {"cron.service"}},
        {"dbus.socket", {"dbus.socket"}},
        {"", {}},
        {"../etc", {}},
        {"a\nb", {}},
    };
    // Vectors compare element by element, so the order of the candidates counts: it is the order
    // in which OpenService tries them.
    for (const Row& row : rows)
        EXPECT_EQ(UnitCandidates(row.name), row.units) << row.name;
}

// A queued job can outweigh the active state: "active" with a "stop" job reads as stop pending,
// and "inactive" with a "start" job as start pending. The freezer state matters only while the
// unit is active, so "inactive" with "running" is simply stopped. A state without a counterpart
// gives 0.
TEST(ServiceStateOf, UnitStatesTable)
{
    struct Row
    {
        UNIT_STATE unit;
        DWORD state;
    } rows[] = {
        {{"active", "running", ""}, SERVICE_RUNNING},
        {{"reloading", "running", ""}, SERVICE_RUNNING},
        {{"active", "", ""}, SERVICE_RUNNING},
        {{"active", "running", "stop"}, SERVICE_STOP_PENDING},
        {{"active", "frozen", ""}, SERVICE_PAUSED},
        {{"active", "freezing", ""}, SERVICE_PAUSE_PENDING},
        {{"active", "thawing", ""}, SERVICE_CONTINUE_PENDING},
        {{"deactivating", "running", "stop"}, SERVICE_STOP_PENDING},
        {{"deactivating", "running", ""}, SERVICE_STOP_PENDING},
        {{"inactive", "running", ""}, SERVICE_STOPPED},
        {{"failed", "running", ""}, SERVICE_STOPPED},
        {{"inactive", "running", "start"}, SERVICE_START_PENDING},
        {{"activating", "running", "start"}, SERVICE_START_PENDING},
        {{"activating", "running", "stop"}, SERVICE_STOP_PENDING},
        {{"maintenance", "running", ""}, 0},
        {{"", "", ""}, 0},
    };
    for (const Row& row : rows)
        EXPECT_EQ(ServiceStateOf(row.unit), row.state)
            << row.unit.activeState << "/" << row.unit.freezerState << "/" << row.unit.jobType;
}

TEST(OpenSCManager, FailsWhenTheBusCannotBeReached)
{
    CFakeSystemd bus("{}", false);
    // Set after the fake is constructed, so this address is the one in force when the manager is
    // opened.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    EXPECT_EQ(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(RPC_S_SERVER_UNAVAILABLE));
}

TEST(OpenSCManager, FailsWhenNoServiceManagerAnswersOnTheBus)
{
    // With false the bus itself runs but no service manager answers on it. The caller gets the
    // same error as for an unreachable bus.
    CFakeSystemd bus("{}", false);
    EXPECT_EQ(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(RPC_S_SERVER_UNAVAILABLE));
    // The failed open must also drop the connection it made, since it returned no handle through
    // which the caller could close it.
    EXPECT_EQ(bus.ConnectionsOfThisProcess(), 0);
}

TEST(OpenSCManager, RefusesOtherMachinesAndDatabases)
{
    CFakeSystemd systemd;
    EXPECT_EQ(OpenSCManagerA("otherhost", nullptr, SC_MANAGER_CONNECT), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(OpenSCManagerA(nullptr, "ServicesFailed", SC_MANAGER_CONNECT), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_NAME));
    // An empty machine name means the local machine, and the database name is compared without
    // regard to case.
    SC_HANDLE manager = OpenSCManagerA("", "servicesactive", SC_MANAGER_CONNECT);
    ASSERT_NE(manager, nullptr);
    EXPECT_TRUE(CloseServiceHandle(manager));
    // Covers the two refused opens as well as the one that was closed.
    EXPECT_EQ(systemd.ConnectionsOfThisProcess(), 0);
}

// Which unit "W3SVC" opens, by what systemd holds.
TEST(OpenService, WebServerUnitTable)
{
    // Each row gives the units systemd knows, the unit expected to open and the lookups expected
    // in order. All candidates are first tried with GetUnit, which finds only loaded units; only
    // if none is found does a second pass use LoadUnit. With apache2 installed but not in memory,
    // that makes three GetUnit calls and then LoadUnit apache2.service, where the search ends.
    struct Row
    {
        const char* units;
        const char* opened; // null: the open fails
        std::vector<std::string> calls;
    } rows[] = {
        {R"({"apache2.service": {}})", "apache2.service", {"GetUnit apache2.service"}},
        {R"({"httpd.service": {}})",
         "httpd.service",
         {"GetUnit apache2.service", "GetUnit httpd.service"}},
        {R"({"apache2.service": {"load_state": "not-found"}, "httpd.service": {}})",
         "httpd.service",
         {"GetUnit apache2.service", "GetUnit httpd.service"}},
        // A machine with nginx as its web server.
        {R"({"nginx.service": {}})",
         "nginx.service",
         {"GetUnit apache2.service", "GetUnit httpd.service", "GetUnit nginx.service"}},
        // Both loaded: Apache's unit.
        {R"({"apache2.service": {}, "nginx.service": {}})",
         "apache2.service",
         {"GetUnit apache2.service"}},
        // nginx loaded, Apache only installed: the one systemd holds.
        {R"({"apache2.service": {"loaded_in_memory": false}, "nginx.service": {}})",
         "nginx.service",
         {"GetUnit apache2.service", "GetUnit httpd.service", "GetUnit nginx.service"}},
        {R"({"apache2.service": {"loaded_in_memory": false}})",
         "apache2.service",
         {"GetUnit apache2.service", "GetUnit httpd.service", "GetUnit nginx.service",
          "LoadUnit apache2.service"}},
        {R"({"nginx.service": {"loaded_in_memory": false}})",
         "nginx.service",
         {"GetUnit apache2.service", "GetUnit httpd.service", "GetUnit nginx.service",
          "LoadUnit apache2.service", "LoadUnit httpd.service", "LoadUnit nginx.service"}},
        {R"({"apache2.service": {"load_state": "masked"}})",
         nullptr,
         {"GetUnit apache2.service", "GetUnit httpd.service", "GetUnit nginx.service",
          "LoadUnit apache2.service", "LoadUnit httpd.service", "LoadUnit nginx.service"}},
        {"{}",
         nullptr,
         {"GetUnit apache2.service", "GetUnit httpd.service", "GetUnit nginx.service",
          "LoadUnit apache2.service", "LoadUnit httpd.service", "LoadUnit nginx.service"}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.units);
        CFakeSystemd systemd(row.units);
        {
            Opened opened("W3SVC");
            std::vector<std::string> calls;
            // Only the lookups are compared; other requests made while opening are left out.
            for (const std::string& entry : systemd.Log())
                if (entry.rfind("GetUnit", 0) == 0 || entry.rfind("LoadUnit", 0) == 0)
                    calls.push_back(entry);
            EXPECT_EQ(calls, row.calls);
            if (row.opened == nullptr)
            {
                EXPECT_EQ(opened.service, nullptr);
                // A masked unit gives the same error as a machine with no web server unit at all.
                EXPECT_EQ(opened.error, DWORD(ERROR_SERVICE_DOES_NOT_EXIST));
                continue;
            }
            ASSERT_NE(opened.service, nullptr);
            systemd.ClearLog();
            SERVICE_STATUS status;
            ASSERT_TRUE(QueryServiceStatus(opened.service, &status));
            // The handle does not show which unit it stands for, so the unit name in the one
            // logged request reveals it. A status query must cost exactly this one call.
            EXPECT_EQ(systemd.Log(), std::vector<std::string>{std::string("GetAll ") + row.opened});
        }
        // Checked outside the inner scope, once Opened has closed both handles.
        EXPECT_EQ(systemd.ConnectionsOfThisProcess(), 0);
    }
}

TEST(QueryServiceStatus, ReadsTheUnitStateOverTheBus)
{
    // A stop is accepted only for the active units, including the frozen one; stopped and pending
    // states accept no control.
    struct Row
    {
        const char* settings;
        DWORD state;
        DWORD controls;
    } rows[] = {
        {R"({"active_state": "active"})", SERVICE_RUNNING, SERVICE_ACCEPT_STOP},
        {R"({"active_state": "inactive"})", SERVICE_STOPPED, 0},
        {R"({"active_state": "failed"})", SERVICE_STOPPED, 0},
        {R"({"active_state": "activating"})", SERVICE_START_PENDING, 0},
        {R"({"active_state": "deactivating"})", SERVICE_STOP_PENDING, 0},
        {R"({"active_state": "active", "freezer_state": "frozen"})", SERVICE_PAUSED,
         SERVICE_ACCEPT_STOP},
    };
    CFakeSystemd systemd(R"({"apache2.service": {}})");
    Opened opened("W3SVC");
    ASSERT_NE(opened.service, nullptr);
    for (const Row& row : rows)
    {
        // The unit changes behind a handle that stays open, so each query has to ask systemd again
        // instead of returning an earlier answer.
        systemd.SetUnit("apache2.service", row.settings);
        SERVICE_STATUS status;
        ASSERT_TRUE(QueryServiceStatus(opened.service, &status)) << row.settings;
        EXPECT_EQ(status.dwCurrentState, row.state) << row.settings;
        EXPECT_EQ(status.dwControlsAccepted, row.controls) << row.settings;
        EXPECT_EQ(status.dwServiceType, DWORD(SERVICE_WIN32_OWN_PROCESS));
    }
    // This state maps to 0 in the table of unit states, and the query turns that into a failure
    // instead of reporting a state of 0.
    systemd.SetUnit("apache2.service", R"({"active_state": "maintenance"})");
    SERVICE_STATUS status;
    EXPECT_FALSE(QueryServiceStatus(opened.service, &status));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_DATA));
}

TEST(ControlService, StopIsAskedOfSystemdWithReplaceAndReportsThePendingStop)
{
    // The delay keeps the unit stopping for 0.3 seconds, long enough for the control to return
    // while the stop is still pending.
    CFakeSystemd systemd(R"({"apache2.service": {"stop_delay": 0.3}})");
    Opened opened("W3SVC");
    ASSERT_NE(opened.service, nullptr);
    systemd.ClearLog();
    SERVICE_STATUS status;
    ASSERT_TRUE(ControlService(opened.service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(status.dwCurrentState, DWORD(SERVICE_STOP_PENDING));
    std::vector<std::string> log = systemd.Log();
    // Ends the test before the two indexed reads below if the log is too short for them.
    ASSERT_GE(log.size(), 2u);
    // The stop must be requested before the state is read, or the status would still say running.
    // "replace" is systemd's job mode in which a new job takes the place of a conflicting queued
    // one.
    EXPECT_EQ(log[0], "StopUnit apache2.service replace");
    EXPECT_EQ(log[1], "GetAll apache2.service");
    // Waits at most 100 x 50 ms = 5 seconds, far more than the 0.3 second delay, and ends as soon
    // as the state is no longer pending.
    for (int i = 0; i < 100 && status.dwCurrentState == SERVICE_STOP_PENDING; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(QueryServiceStatus(opened.service, &status));
    }
    EXPECT_EQ(status.dwCurrentState, DWORD(SERVICE_STOPPED));
    EXPECT_EQ(systemd.ActiveState("apache2.service"), "inactive");
}

TEST(ControlService, RefusedStopFails)
{
    CFakeSystemd systemd(R"({"apache2.service": {"refuse_stop": true}})");
    Opened opened("W3SVC");
    ASSERT_NE(opened.service, nullptr);
    SERVICE_STATUS status;
    EXPECT_FALSE(ControlService(opened.service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    // The refused request must leave the unit running.
    EXPECT_EQ(systemd.ActiveState("apache2.service"), "active");
}

TEST(ControlService, OnlyStopParamChangeAndInterrogateAreKnown)
{
    CFakeSystemd systemd(R"({"apache2.service": {}})");
    Opened opened("W3SVC");
    ASSERT_NE(opened.service, nullptr);
    systemd.ClearLog();
    SERVICE_STATUS status;
    // The handle was opened without SERVICE_PAUSE_CONTINUE, so the expected error shows that an
    // unknown control is reported as such and not as a missing right.
    EXPECT_FALSE(ControlService(opened.service, 2 /* pause */, &status));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_SERVICE_CONTROL));
    // Interrogate works with the stop, start and query rights in kAccess and only reports the
    // state.
    ASSERT_TRUE(ControlService(opened.service, SERVICE_CONTROL_INTERROGATE, &status));
    EXPECT_EQ(status.dwCurrentState, DWORD(SERVICE_RUNNING));
    // Neither the refused control nor the interrogation may have asked systemd for a stop.
    EXPECT_EQ(CountOf(systemd.Log(), "StopUnit apache2.service replace"), 0);
}

// A reload is systemd's ReloadUnit, and the control returns once its job has ended: with the
// unit's state after it, or with why the reload did not happen.
TEST(ControlService, ParamChangeReloadsTheUnitAndWaitsForItsJob)
{
    CFakeSystemd systemd(R"({"apache2.service": {"reload_delay": 0.3}})");
    // A parameter change needs the SERVICE_PAUSE_CONTINUE right, which kAccess does not include.
    Opened opened("W3SVC", SERVICE_PAUSE_CONTINUE | SERVICE_QUERY_STATUS);
    ASSERT_NE(opened.service, nullptr);
    systemd.ClearLog();
    SERVICE_STATUS status;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(ControlService(opened.service, SERVICE_CONTROL_PARAMCHANGE, &status));
    // The reload takes 300 ms, so a control that returned without waiting for the job would come
    // in well under 250 ms. The 50 ms between them are tolerance.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    EXPECT_EQ(status.dwCurrentState, DWORD(SERVICE_RUNNING));
    EXPECT_EQ(CountOf(systemd.Log(), "ReloadUnit apache2.service replace"), 1);
    EXPECT_EQ(systemd.ActiveState("apache2.service"), "active");
}

// The rows fail at different points: the unit is not active, systemd refuses the request, the
// reload command runs but exits with an error, or the handle lacks the right.
TEST(ControlService, ParamChangeFailuresTable)
{
    struct Row
    {
        const char* unit;
        DWORD access;
        DWORD error;
    };
    const DWORD access = SERVICE_PAUSE_CONTINUE | SERVICE_QUERY_STATUS;
    const Row rows[] = {
        {R"({"active_state": "inactive"})", access, ERROR_SERVICE_NOT_ACTIVE},
        {R"({"refuse_reload": true})", access, ERROR_ACCESS_DENIED},
        {R"({"reload_command": ["/bin/false"]})", access, ERROR_SERVICE_SPECIFIC_ERROR},
        {R"({})", SERVICE_QUERY_STATUS, ERROR_ACCESS_DENIED}, // the right was not asked for
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.unit);
        // Wraps the row's settings into a full description of one unit, for example
        // {"apache2.service": {"refuse_reload": true}}.
        CFakeSystemd systemd(std::string(R"({"apache2.service": )") + row.unit + "}");
        Opened opened("W3SVC", row.access);
        // Opening succeeds in every row, even for the inactive unit, so the failure belongs to the
        // control itself.
        ASSERT_NE(opened.service, nullptr);
        SERVICE_STATUS status;
        EXPECT_FALSE(ControlService(opened.service, SERVICE_CONTROL_PARAMCHANGE, &status));
        EXPECT_EQ(GetLastError(), row.error);
    }
}

// Only "inactive" and "failed" count as stopped. A unit that is starting, stopping or frozen is
// reported as already running.
TEST(StartService, StartsOnlyAStoppedService)
{
    struct Row
    {
        const char* settings;
        BOOL started;
        DWORD error;
    } rows[] = {
        {R"({"active_state": "inactive"})", TRUE, 0},
        {R"({"active_state": "failed"})", TRUE, 0},
        {R"({"active_state": "active"})", FALSE, ERROR_SERVICE_ALREADY_RUNNING},
        {R"({"active_state": "activating"})", FALSE, ERROR_SERVICE_ALREADY_RUNNING},
        {R"({"active_state": "deactivating"})", FALSE, ERROR_SERVICE_ALREADY_RUNNING},
        {R"({"active_state": "active", "freezer_state": "frozen"})", FALSE,
         ERROR_SERVICE_ALREADY_RUNNING},
        {R"({"active_state": "inactive", "refuse_start": true})", FALSE, ERROR_ACCESS_DENIED},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.settings);
        CFakeSystemd systemd(std::string(R"({"apache2.service": )") + row.settings + "}");
        Opened opened("W3SVC");
        ASSERT_NE(opened.service, nullptr);
        systemd.ClearLog();
        EXPECT_EQ(StartServiceA(opened.service, 0, nullptr), row.started);
        // The error code is compared only after a failure; a successful start makes no promise
        // about the last error.
        if (!row.started)
        {
            EXPECT_EQ(GetLastError(), row.error);
        }
        bool asked = CountOf(systemd.Log(), "StartUnit apache2.service replace") == 1;
        // StartUnit must reach systemd when the start succeeds and when systemd itself refuses it.
        // For a service already running, the state check has to end the call before any start
        // request is sent.
        EXPECT_EQ(asked, row.started || row.error == DWORD(ERROR_ACCESS_DENIED));
        if (row.started)
        {
            EXPECT_EQ(systemd.ActiveState("apache2.service"), "active");
        }
    }
}

// The rights belong to the handle and are fixed when it is opened, so they are checked locally on
// each call.
TEST(OpenService, RightsNotAskedForAreRefusedWithoutAskingSystemd)
{
    CFakeSystemd systemd(R"({"apache2.service": {"active_state": "inactive"}})");
    Opened opened("W3SVC", SERVICE_QUERY_STATUS);
    ASSERT_NE(opened.service, nullptr);
    systemd.ClearLog();
    SERVICE_STATUS status;
    EXPECT_FALSE(ControlService(opened.service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(StartServiceA(opened.service, 0, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    // Both refusals happened before any request went out; a denial from systemd would have left an
    // entry here.
    EXPECT_TRUE(systemd.Log().empty());
    EXPECT_TRUE(QueryServiceStatus(opened.service, &status));

    // The opposite case, on a second pair of handles: the right to stop does not include the right
    // to query.
    Opened stopOnly("W3SVC", SERVICE_STOP);
    ASSERT_NE(stopOnly.service, nullptr);
    EXPECT_FALSE(QueryServiceStatus(stopOnly.service, &status));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
}

TEST(CloseServiceHandle, TheConnectionClosesWithTheLastHandle)
{
    CFakeSystemd systemd(R"({"apache2.service": {}})");
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE service = OpenServiceA(manager, "W3SVC", kAccess);
    ASSERT_NE(service, nullptr);
    // The manager and the service share one connection, so two open handles still count as one.
    EXPECT_EQ(systemd.ConnectionsOfThisProcess(), 1);
    // The service handle outlives its manager handle and keeps working.
    EXPECT_TRUE(CloseServiceHandle(manager));
    // Closing the manager must not take the connection away from the service handle that still
    // uses it.
    EXPECT_EQ(systemd.ConnectionsOfThisProcess(), 1);
    SERVICE_STATUS status;
    EXPECT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_TRUE(CloseServiceHandle(service));
    EXPECT_EQ(systemd.ConnectionsOfThisProcess(), 0);
    // Closed handles are refused, not followed.
    EXPECT_FALSE(CloseServiceHandle(service));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    // The query must recognise the closed handle too, and report it with the same error as a
    // second close.
    EXPECT_FALSE(QueryServiceStatus(service, &status));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    // A null manager handle is reported as invalid in the same way.
    EXPECT_EQ(OpenServiceA(nullptr, "W3SVC", kAccess), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}
