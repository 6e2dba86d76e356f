// The stop-and-start of the web service against the fake systemd: each outcome, what was asked
// of systemd on the way, and that no connection is left open.
#include "configtool/CService.h"
#include "platform/dialogs/CException.h"
#include "tests/service/FakeSystemd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace
{

// Short enough for a test, long enough for a busy machine to finish a 0.2 s stop.
const CStopWait kShortWait{std::chrono::milliseconds(50), std::chrono::milliseconds(1500)};

const std::string kOpen[] = {"GetUnit apache2.service", "Get apache2.service LoadState"};
const std::string kStatus = "GetAll apache2.service";
const std::string kJobType = "Get job JobType";
const std::string kStop = "StopUnit apache2.service replace";
const std::string kStart = "StartUnit apache2.service replace";

std::vector<std::string> Calls(std::initializer_list<std::string> after_open)
{
    std::vector<std::string> calls(std::begin(kOpen), std::end(kOpen));
    calls.insert(calls.end(), after_open);
    return calls;
}

int CountOf(const std::vector<std::string>& log, const std::string& entry)
{
    return static_cast<int>(std::count(log.begin(), log.end(), entry));
}

struct Row
{
    const char* what;
    const char* units;
    UINT message;
    std::vector<std::string> calls; // exact calls, when the row's timing fixes them
    int stops;
    int starts;
    const char* finalState; // null: not checked
};

} // namespace

TEST(RestartService, OutcomeTable)
{
    const Row rows[] = {
        {"running, stopped after a while, started",
         R"({"apache2.service": {"stop_delay": 0.2}})",
         IDS_RESTART_DONE,
         {},
         1,
         1,
         "active"},
        {"a stop answered at once by stopped: no further status query",
         R"({"apache2.service": {}})", IDS_RESTART_DONE,
         Calls({kStatus, kStop, kStatus, kStatus, kStart}), 1, 1, "active"},
        {"already stopped: no stop request", R"({"apache2.service": {"active_state": "inactive"}})",
         IDS_RESTART_DONE, Calls({kStatus, kStatus, kStart}), 0, 1, "active"},
        {"failed counts as stopped", R"({"apache2.service": {"active_state": "failed"}})",
         IDS_RESTART_DONE, Calls({kStatus, kStatus, kStart}), 0, 1, "active"},
        {"paused: not running, and not startable",
         R"({"apache2.service": {"freezer_state": "frozen"}})", IDS_START_FAILED,
         Calls({kStatus, kStatus}), 0, 0, "active"},
        {"start pending: not running, and not startable",
         R"({"apache2.service": {"active_state": "activating"}})", IDS_START_FAILED,
         Calls({kStatus, kStatus}), 0, 0, "activating"},
        {"no such unit",
         R"({"lighttpd.service": {}})",
         IDS_RESTART_FAILED,
         {"GetUnit apache2.service", "GetUnit httpd.service", "GetUnit nginx.service",
          "LoadUnit apache2.service", "Get apache2.service LoadState", "LoadUnit httpd.service",
          "Get httpd.service LoadState", "LoadUnit nginx.service", "Get nginx.service LoadState"},
         0,
         0,
         nullptr},
        {"stop refused", R"({"apache2.service": {"refuse_stop": true}})", IDS_STOP_FAILED,
         Calls({kStatus, kStop}), 1, 0, "active"},
        {"a stop pending past the limit",
         R"({"apache2.service": {"stop_delay": -1}})",
         IDS_STOP_FAILED,
         {},
         1,
         0,
         "deactivating"},
        {"start refused",
         R"({"apache2.service": {"active_state": "inactive", "refuse_start": true}})",
         IDS_START_FAILED, Calls({kStatus, kStatus, kStart}), 0, 1, "inactive"},
        {"running, start refused after the stop", R"({"apache2.service": {"refuse_start": true}})",
         IDS_START_FAILED, Calls({kStatus, kStop, kStatus, kStatus, kStart}), 1, 1, "inactive"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        CFakeSystemd systemd(row.units);
        auto begun = std::chrono::steady_clock::now();
        EXPECT_EQ(RestartService("W3SVC", kShortWait), row.message);
        auto took = std::chrono::steady_clock::now() - begun;
        std::vector<std::string> log = systemd.Log();
        if (!row.calls.empty())
        {
            EXPECT_EQ(log, row.calls);
        }
        EXPECT_EQ(CountOf(log, kStop), row.stops);
        EXPECT_EQ(CountOf(log, kStart), row.starts);
        if (row.finalState != nullptr)
        {
            EXPECT_EQ(systemd.ActiveState("apache2.service"), row.finalState);
        }
        EXPECT_EQ(systemd.ConnectionsOfThisProcess(), 0);
        if (row.message == IDS_STOP_FAILED && row.stops == 1 && row.calls.empty())
        {
            // Waited the limit, reading the status once per pause, not more.
            EXPECT_GE(took, kShortWait.limit - kShortWait.pause);
            int reads = CountOf(log, kStatus);
            EXPECT_GE(reads, 3); // the first query, the answer to the stop, one more at least
            EXPECT_LE(reads, 2 + int(kShortWait.limit / kShortWait.pause));
        }
        if (row.stops == 1 && row.starts == 1 && row.calls.empty())
        {
            // The start came only after the stop had completed.
            auto stop = std::find(log.begin(), log.end(), kStop);
            auto start = std::find(log.begin(), log.end(), kStart);
            EXPECT_GE(std::count(stop, start, kStatus), 3);
        }
    }
}

TEST(RestartService, BusUnreachableFailsTheOpen)
{
    CFakeSystemd bus("{}", false);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    EXPECT_EQ(RestartService("W3SVC", kShortWait), UINT(IDS_RESTART_FAILED));
}

TEST(CService, ConstructorThrowsAndLeavesNothingOpen)
{
    CFakeSystemd systemd(R"({"httpd.service": {"load_state": "not-found"}})");
    bool thrown = false;
    try
    {
        CService service("W3SVC", kShortWait);
    }
    catch (const CException& e)
    {
        thrown = dynamic_cast<const CUserException*>(&e) != nullptr;
    }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(systemd.ConnectionsOfThisProcess(), 0);
}

TEST(CService, OpensTheHttpdUnitWhereThatIsTheLoadedOne)
{
    CFakeSystemd systemd(R"({"httpd.service": {"stop_delay": 0.1}})");
    EXPECT_EQ(RestartService("W3SVC", kShortWait), UINT(IDS_RESTART_DONE));
    std::vector<std::string> log = systemd.Log();
    EXPECT_EQ(CountOf(log, "StopUnit httpd.service replace"), 1);
    EXPECT_EQ(CountOf(log, "StartUnit httpd.service replace"), 1);
    EXPECT_EQ(systemd.ActiveState("httpd.service"), "active");
    EXPECT_EQ(systemd.ConnectionsOfThisProcess(), 0);
}
