// One service of the local service manager, opened to be stopped and started.
#pragma once

#include "configtool/resource.h"
#include "platform/service/WinSvc.h"
#include "platform/text/CString.h"

#include <chrono>

// How CService::Stop waits for a stop to complete: it reads the status again after every
// `pause` for at most `limit`. The limit lies above systemd's own stop timeout (90 s by
// default, after which systemd kills the service's processes), so reaching it means that the
// stop has really hung.
struct CStopWait
{
    std::chrono::milliseconds pause{250};
    std::chrono::milliseconds limit{100000};
};

class CService
{
public:
    // Opens the service manager and the service `name` for stopping, starting and status
    // queries. Throws CUserException when either cannot be opened; then no handle is left open,
    // and GetLastError() tells why.
    explicit CService(LPCSTR name, CStopWait wait = CStopWait());
    ~CService();
    CService(const CService&) = delete;
    CService& operator=(const CService&) = delete;

    BOOL QueryStatus(SERVICE_STATUS* status);
    // Sends the stop request and waits while the service reports stop-pending. True when it has
    // left that state; false when the request or a status query was refused, or the wait
    // reached its limit (GetLastError() then gives ERROR_SERVICE_REQUEST_TIMEOUT).
    bool Stop();
    // Asks for the service to be started; TRUE when the request was accepted.
    BOOL Start();
    // Closes the service handle, then the manager handle; the destructor does the same.
    void Close();
    // The systemd unit the service stands for, for messages.
    CString UnitName() const;
    const CStopWait& Wait() const { return m_wait; }

private:
    SC_HANDLE m_hSCManager = nullptr;
    SC_HANDLE m_hService = nullptr;
    CStopWait m_wait;
};

// The outcome of a restart: the message to show and, for a failure, what failed and why.
struct CRestartOutcome
{
    enum Step
    {
        Done,  // the start request was accepted
        Open,  // the service manager or the service could not be opened
        Stop,  // the stop request or a status query during the stop was refused
        Start, // the start request was refused
    };
    UINT message = IDS_RESTART_DONE; // IDS_RESTART_DONE, IDS_RESTART_FAILED, IDS_STOP_FAILED or
                                     // IDS_START_FAILED
    Step step = Done;
    // The unit: the one opened, or for Open the ones that may stand for the service
    // ("apache2.service or httpd.service").
    CString unit;
    // GetLastError() of the failed call; ERROR_SERVICE_REQUEST_TIMEOUT when the stop did not
    // end within `waited`.
    DWORD error = 0;
    std::chrono::milliseconds waited{0};
};

// The details of a failed restart: what failed on which unit and why ("apache2.service could not
// be stopped: the service manager denied access."); empty for a restart that worked.
CString RestartDetails(const CRestartOutcome& outcome);

// The units that may stand for service `name`, for a message: "apache2.service or
// httpd.service".
CString ServiceUnitCandidates(LPCSTR name);

// Stops the service `name` when it is running and starts it; returns the outcome. Every handle
// is closed when it returns.
CRestartOutcome RestartServiceOutcome(LPCSTR name, CStopWait wait = CStopWait());
// The same, only the outcome message to show: IDS_STOP_FAILED, IDS_START_FAILED,
// IDS_RESTART_FAILED (the service could not be opened) or IDS_RESTART_DONE.
UINT RestartService(LPCSTR name, CStopWait wait = CStopWait());
