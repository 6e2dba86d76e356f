// The outcomes of the web service restart over the fake systemd, one row each: what systemd
// holds, what is asked of it, the message, what failed and why, and the details the restart
// question's message box then shows. Shared by the restart's own test and the dialog's.
#pragma once

#include "configtool/CService.h"

#include <chrono>
#include <string>
#include <vector>

// Short enough for a test, long enough for a busy machine to finish a 0.2 s stop.
inline const CStopWait kShortWait{std::chrono::milliseconds(50), std::chrono::milliseconds(1500)};

// What opening the service costs when apache2 is loaded, the first name tried: finding the unit,
// then reading its load state. The row without a known unit goes through more names and lists its
// calls in full.
inline const std::string kOpen[] = {"GetUnit apache2.service", "Get apache2.service LoadState"};
// One status query. This and the next two must match the lines of the fake's log letter for
// letter.
inline const std::string kStatus = "GetAll apache2.service";
inline const std::string kStop = "StopUnit apache2.service replace";
inline const std::string kStart = "StartUnit apache2.service replace";

// Puts the two opening calls in front of the given ones, so a row lists only what is particular to
// it. Calls({kStatus, kStatus}) gives four entries, for example.
inline std::vector<std::string> Calls(std::initializer_list<std::string> afterOpen)
{
    std::vector<std::string> calls(std::begin(kOpen), std::end(kOpen));
    calls.insert(calls.end(), afterOpen);
    return calls;
}

// Input and expected result of one restart. Step and message go together in the rows: Open with
// IDS_RESTART_FAILED, Stop with IDS_STOP_FAILED, Start with IDS_START_FAILED and Done with
// IDS_RESTART_DONE. A new row should keep to this pairing.
struct RestartRow
{
    const char* what;
    // JSON that sets up the fake: unit names as keys, with their state, delays and refusals. An
    // empty object stands for a unit that is running and obeys.
    const char* units;
    UINT message;
    std::vector<std::string> calls; // exact calls, when the row's timing fixes them
    // Requests sent, counted even when they are refused; the same holds for starts.
    int stops;
    int starts;
    const char* finalState; // null: not checked
    CRestartOutcome::Step step;
    const char* unit; // the outcome's unit (empty for success)
    DWORD error;      // the outcome's error
    // Empty after success, when nothing is written to standard error either.
    const char* details;
};

// The table is built on the first call and then shared, so callers get a reference that stays
// valid and must not change it.
inline const std::vector<RestartRow>& RestartRows()
{
    // The call lists follow one pattern. A status query decides whether a stop is needed; after a
    // stop request the status is read until the unit has stopped, once if that is immediate. The
    // start then makes a status query of its own before StartUnit. A running unit thus gives
    // status, stop, status, status, start, and a stopped one gives status, status, start. A paused
    // or activating unit ends after two queries with no request at all. Rows with a stop delay
    // leave the list empty, because the number of queries depends on timing.
    static const std::vector<RestartRow> rows = {
        {"running, stopped after a while, started",
         R"({"apache2.service": {"stop_delay": 0.2}})",
         IDS_RESTART_DONE,
         {},
         1,
         1,
         "active",
         CRestartOutcome::Done,
         "apache2.service",
         0,
         ""},
        {"a stop answered at once by stopped: no further status query",
         R"({"apache2.service": {}})", IDS_RESTART_DONE,
         Calls({kStatus, kStop, kStatus, kStatus, kStart}), 1, 1, "active", CRestartOutcome::Done,
         "apache2.service", 0, ""},
        {"already stopped: no stop request", R"({"apache2.service": {"active_state": "inactive"}})",
         IDS_RESTART_DONE, Calls({kStatus, kStatus, kStart}), 0, 1, "active", CRestartOutcome::Done,
         "apache2.service", 0, ""},
        {"failed counts as stopped", R"({"apache2.service": {"active_state": "failed"}})",
         IDS_RESTART_DONE, Calls({kStatus, kStatus, kStart}), 0, 1, "active", CRestartOutcome::Done,
         "apache2.service", 0, ""},
        {"paused: not running, and not startable",
         R"({"apache2.service": {"freezer_state": "frozen"}})", IDS_START_FAILED,
         Calls({kStatus, kStatus}), 0, 0, "active", CRestartOutcome::Start, "apache2.service",
         ERROR_SERVICE_ALREADY_RUNNING,
         "apache2.service could not be started: it is not stopped (it is paused, or still "
         "starting or stopping)."},
        {"start pending: not running, and not startable",
         R"({"apache2.service": {"active_state": "activating"}})", IDS_START_FAILED,
         Calls({kStatus, kStatus}), 0, 0, "activating", CRestartOutcome::Start, "apache2.service",
         ERROR_SERVICE_ALREADY_RUNNING,
         "apache2.service could not be started: it is not stopped (it is paused, or still "
         "starting or stopping)."},
        {"no such unit",
         R"({"lighttpd.service": {}})",
         IDS_RESTART_FAILED,
         {"GetUnit apache2.service", "GetUnit httpd.service", "GetUnit nginx.service",
          "LoadUnit apache2.service", "Get apache2.service LoadState", "LoadUnit httpd.service",
          "Get httpd.service LoadState", "LoadUnit nginx.service", "Get nginx.service LoadState"},
         0,
         0,
         nullptr,
         CRestartOutcome::Open,
         "apache2.service, httpd.service or nginx.service",
         ERROR_SERVICE_DOES_NOT_EXIST,
         "apache2.service, httpd.service or nginx.service could not be opened: systemd has no "
         "such unit loaded or installed."},
        {"stop refused", R"({"apache2.service": {"refuse_stop": true}})", IDS_STOP_FAILED,
         Calls({kStatus, kStop}), 1, 0, "active", CRestartOutcome::Stop, "apache2.service",
         ERROR_ACCESS_DENIED,
         "apache2.service could not be stopped: the service manager denied access."},
        {"a stop pending past the limit",
         R"({"apache2.service": {"stop_delay": -1}})",
         IDS_STOP_FAILED,
         {},
         1,
         0,
         "deactivating",
         CRestartOutcome::Stop,
         "apache2.service",
         ERROR_SERVICE_REQUEST_TIMEOUT,
         "apache2.service did not stop within 1.5 seconds, so it was not started again. Once it "
         "has stopped, start it with: systemctl start apache2"},
        {"start refused",
         R"({"apache2.service": {"active_state": "inactive", "refuse_start": true}})",
         IDS_START_FAILED, Calls({kStatus, kStatus, kStart}), 0, 1, "inactive",
         CRestartOutcome::Start, "apache2.service", ERROR_ACCESS_DENIED,
         "apache2.service could not be started: the service manager denied access."},
        {"running, start refused after the stop", R"({"apache2.service": {"refuse_start": true}})",
         IDS_START_FAILED, Calls({kStatus, kStop, kStatus, kStatus, kStart}), 1, 1, "inactive",
         CRestartOutcome::Start, "apache2.service", ERROR_ACCESS_DENIED,
         "apache2.service could not be started: the service manager denied access."},
    };
    return rows;
}

// No systemd: a bus address where nothing answers.
inline const char kNoSystemdDetails[] =
    "apache2.service, httpd.service or nginx.service could not be opened: no systemd answers on "
    "this machine. "
    "Restart the web server another way, for example with: apache2ctl graceful (Apache) or nginx "
    "-s "
    "reload (nginx)";
