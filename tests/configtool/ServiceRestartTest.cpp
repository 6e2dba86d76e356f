// The stop-and-start of the web service against the fake systemd: each outcome, what was asked
// of systemd on the way, and that no connection is left open.
#include "configtool/CService.h"
#include "platform/dialogs/CException.h"
#include "tests/configtool/RestartRows.h"
#include "tests/service/FakeSystemd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace
{

// Compares whole log entries, so a call counts just when its method, unit and mode are spelled
// exactly as in the entry given.
int CountOf(const std::vector<std::string>& log, const std::string& entry)
{
    return static_cast<int>(std::count(log.begin(), log.end(), entry));
}

} // namespace

TEST(RestartService, OutcomeTable)
{
    for (const RestartRow& row : RestartRows())
    {
        SCOPED_TRACE(row.what);
        // Each row gets its own fake, so the log and the unit states hold nothing from the row
        // before.
        CFakeSystemd systemd(row.units);
        auto begun = std::chrono::steady_clock::now();
        CRestartOutcome outcome = RestartServiceOutcome("W3SVC", kShortWait);
        auto took = std::chrono::steady_clock::now() - begun;
        EXPECT_EQ(outcome.message, row.message);
        EXPECT_EQ(outcome.step, row.step);
        EXPECT_EQ(std::string(outcome.unit.GetString()), row.unit);
        EXPECT_EQ(outcome.error, row.error);
        // A timeout reports the full limit as the time waited; with another error, or with none,
        // the value must be exactly zero.
        EXPECT_EQ(outcome.waited, row.error == ERROR_SERVICE_REQUEST_TIMEOUT
                                      ? kShortWait.limit
                                      : std::chrono::milliseconds(0));
        std::vector<std::string> log = systemd.Log();
        // A row with no calls listed leaves the exact sequence open. The stop and start counts
        // still apply to it, and the two timing checks below run just for such rows.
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
        // One stop was sent and yet the stop failed.
        if (row.message == IDS_STOP_FAILED && row.stops == 1 && row.calls.empty())
        {
            // Waited the limit, reading the status once per pause, not more.
            EXPECT_GE(took, kShortWait.limit - kShortWait.pause);
            int reads = CountOf(log, kStatus);
            EXPECT_GE(reads, 3); // the first query, the answer to the stop, one more at least
            // Dividing one duration by another gives a plain number of pauses. With a limit of ten
            // pauses, at most 12 reads pass: the first query, the answer to the stop and ten
            // polls.
            EXPECT_LE(reads, 2 + int(kShortWait.limit / kShortWait.pause));
        }
        if (row.stops == 1 && row.starts == 1 && row.calls.empty())
        {
            // The start came only after the stop had completed.
            auto stop = std::find(log.begin(), log.end(), kStop);
            auto start = std::find(log.begin(), log.end(), kStart);
            // A start sent straight after the reply to the stop would have fewer than three status
            // reads between the two entries.
            EXPECT_GE(std::count(stop, start, kStatus), 3);
        }
    }
}

TEST(RestartService, BusUnreachableFailsTheOpen)
{
    CFakeSystemd bus("{}", false);
    // Set after the fake is built and with overwriting on, so this address replaces one that is
    // already in the environment.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    // Yields the message alone; the step, the error and the unit come from the second attempt
    // through RestartServiceOutcome.
    EXPECT_EQ(RestartService("W3SVC", kShortWait), UINT(IDS_RESTART_FAILED));
    CRestartOutcome outcome = RestartServiceOutcome("W3SVC", kShortWait);
    EXPECT_EQ(outcome.step, CRestartOutcome::Open);
    EXPECT_EQ(outcome.error, DWORD(RPC_S_SERVER_UNAVAILABLE));
    // With no bus to ask, the outcome names all three candidate units instead of one.
    EXPECT_EQ(outcome.unit, "apache2.service, httpd.service or nginx.service");
}

TEST(RestartService, OnlyTheManagerAnswersNoServiceIsOpened)
{
    // A manager without the unit: the reason of the failed open survives the close of the
    // manager's handle.
    CFakeSystemd systemd(R"({"httpd.service": {"load_state": "not-found"}})");
    CRestartOutcome outcome = RestartServiceOutcome("W3SVC", kShortWait);
    EXPECT_EQ(outcome.message, UINT(IDS_RESTART_FAILED));
    EXPECT_EQ(outcome.error, DWORD(ERROR_SERVICE_DOES_NOT_EXIST));
}

TEST(CService, ConstructorThrowsAndLeavesNothingOpen)
{
    CFakeSystemd systemd(R"({"httpd.service": {"load_state": "not-found"}})");
    bool thrown = false;
    try
    {
        // A constructor that throws gets no destructor call, so what it had opened must be closed
        // before the exception leaves it.
        CService service("W3SVC", kShortWait);
    }
    catch (const CException& e)
    {
        // The handler takes the whole CException family, but the flag is set just for a
        // CUserException.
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
    // The full entry shows that both jobs went to httpd.service, though the caller passed the same
    // "W3SVC" as elsewhere.
    EXPECT_EQ(CountOf(log, "StopUnit httpd.service replace"), 1);
    EXPECT_EQ(CountOf(log, "StartUnit httpd.service replace"), 1);
    EXPECT_EQ(systemd.ActiveState("httpd.service"), "active");
    EXPECT_EQ(systemd.ConnectionsOfThisProcess(), 0);
}
