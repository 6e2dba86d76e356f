// One service of the local service manager, opened to be stopped and started.
#pragma once

#include "configtool/resource.h"
#include "platform/service/WinSvc.h"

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
    // queries. Throws CUserException when either cannot be opened; then no handle is left open.
    explicit CService(LPCSTR name, CStopWait wait = CStopWait());
    ~CService();
    CService(const CService&) = delete;
    CService& operator=(const CService&) = delete;

    BOOL QueryStatus(SERVICE_STATUS* status);
    // Sends the stop request and waits while the service reports stop-pending. True when it has
    // left that state; false when the request or a status query was refused, or the wait
    // reached its limit.
    bool Stop();
    // Asks for the service to be started; TRUE when the request was accepted.
    BOOL Start();
    // Closes the service handle, then the manager handle; the destructor does the same.
    void Close();

private:
    SC_HANDLE m_hSCManager = nullptr;
    SC_HANDLE m_hService = nullptr;
    CStopWait m_wait;
};

// Stops the service `name` when it is running and starts it; returns the outcome message to
// show: IDS_STOP_FAILED, IDS_START_FAILED, IDS_RESTART_FAILED (the service could not be opened)
// or IDS_RESTART_DONE. Every handle is closed when it returns.
UINT RestartService(LPCSTR name, CStopWait wait = CStopWait());
