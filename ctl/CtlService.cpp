// reload and restart: the web server's unit through the same service layer as the desktop program,
// with the same texts for what failed and why.
#include "configtool/CService.h"
#include "configtool/ServiceTexts.h"
#include "ctl/Ctl.h"

#include "platform/base/LastError.h"
#include "platform/service/WinSvc.h"
#include "settings/CLocalSettings.h"

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace
{

// The service that makes the web server load the filter again.
const char kWebService[] = "W3SVC";

// How long ostractl waits for the web server to be running again, and how often it looks.
constexpr std::chrono::milliseconds kPause{250};
constexpr std::chrono::milliseconds kLimit{100000};

// Why a reload of `unit` failed: the restart's reasons, and those only a reload has.
CString ReloadReason(DWORD error, const std::string& unit)
{
    switch (error)
    {
    case RPC_S_SERVER_UNAVAILABLE:
        return kTextReasonNoSystemd;
    case ERROR_ACCESS_DENIED:
        return kTextReasonAccessDenied;
    case ERROR_SERVICE_DOES_NOT_EXIST:
        return kTextReasonNoSuchUnit;
    case ERROR_SERVICE_REQUEST_TIMEOUT:
        return kTextReasonNoAnswer;
    case ERROR_SERVICE_DISABLED:
        return kTextReasonMasked;
    case ERROR_SERVICE_NOT_ACTIVE:
        return CString("it is not running; start it with: systemctl start ") + unit.c_str();
    case ERROR_SERVICE_SPECIFIC_ERROR:
        return "its reload command failed (for Apache: its configuration test, apache2ctl "
               "configtest, failed); it goes on serving with the settings it had.";
    case ERROR_INVALID_SERVICE_CONTROL:
        return "the unit cannot reload.";
    default:
    {
        CString text;
        text.Format(kTextReasonOther, static_cast<unsigned long>(error));
        return text;
    }
    }
}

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
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (status.dwCurrentState == SERVICE_START_PENDING &&
           std::chrono::steady_clock::now() + kPause <= deadline)
    {
        std::this_thread::sleep_for(kPause);
        if (!QueryServiceStatus(service, &status))
            return false;
    }
    return status.dwCurrentState == SERVICE_RUNNING;
}

// The manager and the service, closed at the end of the scope.
struct OpenedService
{
    SC_HANDLE manager = nullptr;
    SC_HANDLE service = nullptr;
    DWORD error = 0;
    OpenedService(const char* name, DWORD access)
    {
        manager = OpenSCManager(nullptr, SERVICES_ACTIVE_DATABASEA, SC_MANAGER_CONNECT);
        if (manager == nullptr)
        {
            error = GetLastError();
            return;
        }
        service = OpenService(manager, name, access);
        if (service == nullptr)
            error = GetLastError();
    }
    ~OpenedService()
    {
        if (service != nullptr)
            CloseServiceHandle(service);
        if (manager != nullptr)
            CloseServiceHandle(manager);
    }
};

// Why the filter could not read config.xml at the reload just made, or empty when it could: the
// filter reads the same file, and keeps the settings it was running with when it cannot.
std::string UnreadableReason(const CtlContext& context, std::string& path)
{
    CCtlSettings settings(context.configDir.c_str());
    path = settings.GetConfigPath().str();
    try
    {
        settings.Load();
    }
    catch (const std::exception& error)
    {
        return error.what();
    }
    if (settings.GetLoadOutcome() == CLocalSettings::LoadOutcome::Unreadable)
        return settings.GetLoadError().str();
    return std::string();
}

} // namespace

std::string ReloadAdvice()
{
    // reload goes through systemd; without it (a container, another init) it cannot work, and
    // the web servers' own commands do.
    if (SC_HANDLE manager = OpenSCManager(nullptr, SERVICES_ACTIVE_DATABASEA, SC_MANAGER_CONNECT))
    {
        CloseServiceHandle(manager);
        return "\"ostractl reload\"";
    }
    const bool apache = ::access("/usr/sbin/apache2ctl", X_OK) == 0;
    const bool nginx = ::access("/usr/sbin/nginx", X_OK) == 0;
    if (apache && nginx)
        return "\"apache2ctl graceful\" (Apache) or \"nginx -t && nginx -s reload\" (nginx)";
    if (nginx)
        return "\"nginx -t && nginx -s reload\"";
    return "\"apache2ctl graceful\"";
}

int ReloadVerb(const CtlContext& context)
{
    if (int status = RequireAdministrator(context); status != kCtlOk)
        return status;
    OpenedService opened(kWebService, SERVICE_PAUSE_CONTINUE | SERVICE_QUERY_STATUS);
    if (opened.service == nullptr)
    {
        CString text;
        text.Format(kTextNotOpened, ServiceUnitCandidates(kWebService).GetString(),
                    ReloadReason(opened.error, std::string()).GetString());
        std::fprintf(context.err, "ostractl: %s\n", text.GetString());
        NoteStep(context, "reload-failed");
        return kCtlFailed;
    }
    const std::string unit = ServiceUnitName(opened.service);
    SERVICE_STATUS status{};
    if (!ControlService(opened.service, SERVICE_CONTROL_PARAMCHANGE, &status))
    {
        const DWORD error = GetLastError();
        std::fprintf(context.err, "ostractl: %s could not be reloaded: %s\n", unit.c_str(),
                     ReloadReason(error, unit).GetString());
        NoteStep(context, "reload-failed:" + unit);
        return kCtlFailed;
    }
    if (!WaitUntilRunning(opened.service, status))
    {
        std::fprintf(context.err, "ostractl: %s did not come back after the reload: it is %s\n",
                     unit.c_str(), StateText(status.dwCurrentState));
        NoteStep(context, "reload-failed:" + unit);
        return kCtlFailed;
    }
    std::string path;
    const std::string unreadable = UnreadableReason(context, path);
    if (!unreadable.empty())
    {
        std::fprintf(context.err,
                     "ostractl: %s has reloaded and is running, but the filter could not read %s "
                     "(%s): it goes on with the settings it was running with. Mend the file "
                     "(\"ostractl check\" says what is wrong) and reload again.\n",
                     unit.c_str(), path.c_str(), unreadable.c_str());
        NoteStep(context, "reloaded-settings-kept:" + unit);
        return kCtlFileError;
    }
    NoteStep(context, "reloaded:" + unit);
    if (unit == "nginx.service")
        // nginx's reload signals nginx and succeeds whether or not the new configuration passes
        // its test; nginx keeps the old one, with the filter as it was, when it fails.
        std::fprintf(context.out,
                     "%s has reloaded and is running: nginx has read its configuration again, "
                     "and the filter config.xml, unless the new configuration failed its test "
                     "(nginx then keeps the old one and says why in its error log; nginx -t "
                     "shows it).\n",
                     unit.c_str());
    else
        std::fprintf(context.out,
                     "%s has reloaded and is running: the filter has read config.xml again.\n",
                     unit.c_str());
    return kCtlOk;
}

int RestartVerb(const CtlContext& context)
{
    if (int status = RequireAdministrator(context); status != kCtlOk)
        return status;
    // What the desktop program's "Restart" does, with its outcome message and details.
    const CRestartOutcome outcome = RestartServiceOutcome(kWebService);
    if (outcome.message != IDS_RESTART_DONE)
    {
        std::fprintf(context.err, "ostractl: %s\nostractl: %s\n", ServiceText(outcome.message),
                     RestartDetails(outcome).GetString());
        NoteStep(context, "restart-failed");
        return kCtlFailed;
    }
    // The desktop program stops once the start is accepted; a command waits until it knows how
    // it ended.
    OpenedService opened(kWebService, SERVICE_QUERY_STATUS);
    SERVICE_STATUS status{};
    if (opened.service == nullptr || !QueryServiceStatus(opened.service, &status) ||
        !WaitUntilRunning(opened.service, status))
    {
        std::fprintf(context.err, "ostractl: %s did not come back after the restart: it is %s\n",
                     outcome.unit.GetString(), StateText(status.dwCurrentState));
        NoteStep(context, "restart-failed:" + outcome.unit.str());
        return kCtlFailed;
    }
    NoteStep(context, "restarted:" + outcome.unit.str());
    std::fprintf(context.out,
                 "%s has restarted and is running: the filter has read config.xml again.\n",
                 outcome.unit.GetString());
    return kCtlOk;
}
