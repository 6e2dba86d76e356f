// reload and restart: the web server's unit through the same service layer as the desktop program.
#include "configtool/CService.h"
#include "configtool/ostractl/Ctl.h"

#include "platform/base/LastError.h"
#include "platform/service/WinSvc.h"

#include <chrono>
#include <thread>

namespace
{

// The service that makes the web server load the filter again.
const char kWebService[] = "W3SVC";

// How long ostractl waits for the web server to be running again, and how often it looks.
constexpr std::chrono::milliseconds kPause{250};
// 100 seconds, which at one look every 250 ms allows about 400 looks.
constexpr std::chrono::milliseconds kLimit{100000};

// Gives null for an error without a text of its own, which tells PrintReason to show the number
// instead. The texts continue a line after a colon, hence the small first letter and no full stop.
const char* ReasonText(DWORD error)
{
    switch (error)
    {
    case RPC_S_SERVER_UNAVAILABLE:
        return "no systemd answers on this machine; reload the web server another way, for "
               "example with: apache2ctl graceful";
    case ERROR_ACCESS_DENIED:
        return "the service manager denied access";
    case ERROR_SERVICE_DOES_NOT_EXIST:
        return "systemd has no such unit loaded or installed";
    case ERROR_SERVICE_NOT_ACTIVE:
        return "it is not running; start it with: systemctl start apache2";
    case ERROR_SERVICE_SPECIFIC_ERROR:
        return "its reload command failed (for Apache: the configuration test, apache2ctl "
               "configtest, failed); it goes on serving with the settings it had";
    case ERROR_INVALID_SERVICE_CONTROL:
        return "the unit cannot reload";
    case ERROR_SERVICE_REQUEST_TIMEOUT:
        return "the service manager did not answer in time";
    case ERROR_SERVICE_DISABLED:
        return "the unit is masked";
    default:
        return nullptr;
    }
}

void PrintReason(const CtlContext& context, const char* what, DWORD error)
{
    // The cast in the other branch is there because %lu needs an unsigned long, whatever type
    // DWORD is on this platform.
    if (const char* reason = ReasonText(error))
        std::fprintf(context.err, "ostractl: %s: %s\n", what, reason);
    else
        std::fprintf(context.err, "ostractl: %s: error %lu\n", what,
                     static_cast<unsigned long>(error));
}

// The words complete "it is %s". The default also covers the 0 of a status that no query has
// filled in, so the caller gets a printable string in every case.
const char* StateText(DWORD state)
{
    switch (state)
    {
    case SERVICE_STOPPED:
        return "stopped";
    case SERVICE_START_PENDING:
        return "starting";
    case SERVICE_STOP_PENDING:
        return "stopping";
    case SERVICE_RUNNING:
        return "running";
    case SERVICE_PAUSED:
        return "paused";
    default:
        return "in another state";
    }
}

// Waits while the service is starting; true when it is running. `status` holds the last state.
bool WaitUntilRunning(SC_HANDLE service, SERVICE_STATUS& status)
{
    // The steady clock keeps the limit right even if the system time is changed during the wait.
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    // The state is tested first, so a service that already runs costs no pause. The pause is
    // counted before it is taken: with less than 250 ms left the loop ends rather than overrun the
    // limit.
    while (status.dwCurrentState == SERVICE_START_PENDING &&
           std::chrono::steady_clock::now() + kPause <= deadline)
    {
        std::this_thread::sleep_for(kPause);
        if (!QueryServiceStatus(service, &status))
            return false;
    }
    // Reached on running, on any other settled state, or when time is up; in the last case the
    // state is still "starting" and the result is false.
    return status.dwCurrentState == SERVICE_RUNNING;
}

// The manager and the service, closed at the end of the scope.
struct OpenedService
{
    SC_HANDLE manager = nullptr;
    SC_HANDLE service = nullptr;
    // The code of whichever open failed, kept here because later calls may replace the thread's
    // last error. It stays 0 when both succeed.
    DWORD error = 0;
    OpenedService(const char* name, DWORD access)
    {
        manager = OpenSCManager(nullptr, SERVICES_ACTIVE_DATABASEA, SC_MANAGER_CONNECT);
        if (manager == nullptr)
        {
            error = GetLastError();
            return;
        }
        // `access` should name just the rights that the verb uses: a request for more can be
        // refused although the verb would have worked.
        service = OpenService(manager, name, access);
        if (service == nullptr)
            error = GetLastError();
    }
    // Either handle may be null after a failed open, so each is tested. The service is closed
    // before the manager it was opened from.
    ~OpenedService()
    {
        if (service != nullptr)
            CloseServiceHandle(service);
        if (manager != nullptr)
            CloseServiceHandle(manager);
    }
};

} // namespace

int ReloadVerb(const CtlContext& context)
{
    // Comes first, so a refused user never reaches the service manager. RequireAdministrator has
    // already printed the refusal, so only its status is passed on.
    if (int status = RequireAdministrator(context); status != kCtlOk)
        return status;
    // The parameter-change control needs SERVICE_PAUSE_CONTINUE; the polling in WaitUntilRunning
    // needs SERVICE_QUERY_STATUS.
    OpenedService opened(kWebService, SERVICE_PAUSE_CONTINUE | SERVICE_QUERY_STATUS);
    if (opened.service == nullptr)
    {
        PrintReason(context, "the web server's unit could not be opened", opened.error);
        return kCtlFailed;
    }
    SERVICE_STATUS status{};
    // On success this also fills `status`, which WaitUntilRunning takes as its first state, so no
    // separate query is needed.
    if (!ControlService(opened.service, SERVICE_CONTROL_PARAMCHANGE, &status))
    {
        PrintReason(context, "the web server was not reloaded", GetLastError());
        return kCtlFailed;
    }
    if (!WaitUntilRunning(opened.service, status))
    {
        std::fprintf(context.err,
                     "ostractl: the web server did not come back after the reload: "
                     "it is %s\n",
                     StateText(status.dwCurrentState));
        return kCtlFailed;
    }
    std::fprintf(context.out, "The web server has reloaded and is running: the filter has read "
                              "config.xml again.\n");
    return kCtlOk;
}

int RestartVerb(const CtlContext& context)
{
    if (int status = RequireAdministrator(context); status != kCtlOk)
        return status;
    // The outcome is a string number, not an error code, so it is compared with the IDS_ values
    // and PrintReason cannot be used on it.
    const UINT outcome = RestartService(kWebService);
    switch (outcome)
    {
    case IDS_RESTART_DONE:
        break;
    case IDS_STOP_FAILED:
        std::fprintf(context.err, "ostractl: the web server could not be stopped, so it was not "
                                  "started again\n");
        return kCtlFailed;
    case IDS_START_FAILED:
        std::fprintf(context.err, "ostractl: the web server could not be started\n");
        return kCtlFailed;
    default:
        std::fprintf(context.err, "ostractl: the web server's unit could not be opened\n");
        return kCtlFailed;
    }
    // The desktop program stops here; a command waits until it knows how it ended.
    OpenedService opened(kWebService, SERVICE_QUERY_STATUS);
    SERVICE_STATUS status{};
    // The order matters: the handle is tested before it is used, and the query must fill `status`
    // before WaitUntilRunning, which reads the state before its own first query. With the zeroed
    // status it would return false at once.
    if (opened.service == nullptr || !QueryServiceStatus(opened.service, &status) ||
        !WaitUntilRunning(opened.service, status))
    {
        std::fprintf(context.err,
                     "ostractl: the web server did not come back after the "
                     "restart: it is %s\n",
                     StateText(status.dwCurrentState));
        return kCtlFailed;
    }
    std::fprintf(context.out, "The web server has restarted and is running: the filter has read "
                              "config.xml again.\n");
    return kCtlOk;
}
