/*
 * Stops and starts a service through the service control functions and turns the result into text
 * for the user. RestartServiceOutcome drives the work: it opens a CService, stops the service if
 * it is running, starts it, and records the failed step, the error code and the unit in a
 * CRestartOutcome. RestartDetails later puts that record into words, taking its texts from
 * ServiceText. Error codes travel through the thread's last error, so they have to be read before
 * another call can replace them.
 */
#include "configtool/CService.h"

#include "configtool/ServiceTexts.h"
#include "platform/base/LastError.h"
#include "platform/dialogs/CException.h"
#include "platform/service/ServiceNames.h"

#include <thread>

CService::CService(LPCSTR name, CStopWait wait) : m_wait(wait)
{
    m_hSCManager = OpenSCManager(nullptr, SERVICES_ACTIVE_DATABASEA, SC_MANAGER_CONNECT);
    if (m_hSCManager == nullptr)
        throw CUserException();
    // The rights match the calls made later: stop for ControlService, start for StartService,
    // query for QueryServiceStatus. Another kind of call needs its right added here.
    m_hService =
        OpenService(m_hSCManager, name, SERVICE_STOP | SERVICE_START | SERVICE_QUERY_STATUS);
    // The destructor does not run when a constructor throws, so the manager handle has to be
    // closed by hand on this path.
    if (m_hService == nullptr)
    {
        const DWORD error = GetLastError(); // the reason, not the close's
        CloseServiceHandle(m_hSCManager);
        m_hSCManager = nullptr;
        // RestartServiceOutcome reads this value in its catch block, so it is put back after the
        // close and before the throw.
        SetLastError(error);
        throw CUserException();
    }
}

CString CService::UnitName() const { return CString(ServiceUnitName(m_hService)); }

CService::~CService() { Close(); }

void CService::Close()
{
    if (m_hService != nullptr)
        CloseServiceHandle(m_hService);
    if (m_hSCManager != nullptr)
        CloseServiceHandle(m_hSCManager);
    // With both handles null a second call does nothing, so the destructor can follow an explicit
    // Close.
    m_hService = m_hSCManager = nullptr;
}

BOOL CService::QueryStatus(SERVICE_STATUS* status)
{
    return QueryServiceStatus(m_hService, status);
}

bool CService::Stop()
{
    SERVICE_STATUS status;
    if (!ControlService(m_hService, SERVICE_CONTROL_STOP, &status))
        return false;
    // A steady clock keeps the limit right even when the system time is set during the wait.
    auto deadline = std::chrono::steady_clock::now() + m_wait.limit;
    // ControlService has already filled in the first status, so a service that is past
    // stop-pending by then costs no sleep.
    while (status.dwCurrentState == SERVICE_STOP_PENDING)
    {
        // Gives up before a sleep that would overrun the limit, not after it: with a pause of 250
        // ms and a limit of 100000 ms, no sleep begins later than 99750 ms into the wait.
        if (std::chrono::steady_clock::now() + m_wait.pause > deadline)
        {
            SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
            return false;
        }
        std::this_thread::sleep_for(m_wait.pause);
        if (!QueryServiceStatus(m_hService, &status))
            return false;
    }
    return true;
}

BOOL CService::Start() { return StartService(m_hService, 0, nullptr); }

// The units that may stand for the service, for a message: "apache2.service, httpd.service or
// nginx.service".
CString ServiceUnitCandidates(LPCSTR name)
{
    const std::vector<std::string> units = UnitCandidates(name != nullptr ? name : "");
    CString text;
    for (size_t i = 0; i < units.size(); ++i)
    {
        // With three units, the second follows a comma and the third, where i + 1 equals 3,
        // follows "or"; a single unit gets neither.
        if (i > 0)
            text += i + 1 == units.size() ? " or " : ", ";
        text += units[i].c_str();
    }
    return text.IsEmpty() ? CString(name != nullptr ? name : "") : text;
}

CRestartOutcome RestartServiceOutcome(LPCSTR name, CStopWait wait)
{
    CRestartOutcome outcome;
    try
    {
        CService service(name, wait);
        outcome.unit = service.UnitName();
        SERVICE_STATUS status;
        // When the query fails or the service is not running, the stop is skipped and the start
        // request alone decides the outcome.
        if (service.QueryStatus(&status) && status.dwCurrentState == SERVICE_RUNNING &&
            !service.Stop())
        {
            // Read before the return, because the destructor of service closes handles on the way
            // out and may change the last error.
            outcome.error = GetLastError();
            outcome.message = IDS_STOP_FAILED;
            outcome.step = CRestartOutcome::Stop;
            if (outcome.error == ERROR_SERVICE_REQUEST_TIMEOUT)
                outcome.waited = wait.limit;
            return outcome;
        }
        if (!service.Start())
        {
            outcome.error = GetLastError();
            outcome.message = IDS_START_FAILED;
            outcome.step = CRestartOutcome::Start;
        }
        return outcome;
    }
    catch (const CException&)
    {
        // Taken first, before ServiceUnitCandidates makes calls of its own. No service was opened,
        // so the unit can only be given as a list of candidates.
        outcome.error = GetLastError();
        outcome.message = IDS_RESTART_FAILED;
        outcome.step = CRestartOutcome::Open;
        outcome.unit = ServiceUnitCandidates(name);
        return outcome;
    }
}

UINT RestartService(LPCSTR name, CStopWait wait)
{
    return RestartServiceOutcome(name, wait).message;
}

const char* ServiceText(UINT id)
{
    // An id without a case gives nullptr. RestartDetails hands the result straight to Format, so
    // an id newly used there needs its case here too.
    switch (id)
    {
    case IDS_ADMIN_REQUIRED:
        return kTextAdminRequired;
    case IDS_STOP_FAILED:
        return kTextStopFailed;
    case IDS_START_FAILED:
        return kTextStartFailed;
    case IDS_RESTART_FAILED:
        return kTextRestartFailed;
    case IDS_RESTART_DONE:
        return kTextRestartDone;
    case IDS_RESTART_NOT_OPENED:
        return kTextNotOpened;
    case IDS_RESTART_NOT_STOPPED:
        return kTextNotStopped;
    case IDS_RESTART_NOT_STARTED:
        return kTextNotStarted;
    case IDS_RESTART_STOP_TIMED_OUT:
        return kTextStopTimedOut;
    case IDS_REASON_NO_SYSTEMD:
        return kTextReasonNoSystemd;
    case IDS_REASON_ACCESS_DENIED:
        return kTextReasonAccessDenied;
    case IDS_REASON_NO_SUCH_UNIT:
        return kTextReasonNoSuchUnit;
    case IDS_REASON_NOT_STOPPED:
        return kTextReasonNotStopped;
    case IDS_REASON_NO_ANSWER:
        return kTextReasonNoAnswer;
    case IDS_REASON_MASKED:
        return kTextReasonMasked;
    case IDS_REASON_OTHER:
        return kTextReasonOther;
    default:
        return nullptr;
    }
}

CString RestartDetails(const CRestartOutcome& outcome)
{
    CString text;
    if (outcome.step == CRestartOutcome::Done)
        return text;
    const char* unit = outcome.unit.GetString();
    // A stop that ran out of time has a text of its own that tells how long the wait was. In the
    // switch below the same error code stands for a missing answer.
    if (outcome.step == CRestartOutcome::Stop && outcome.error == ERROR_SERVICE_REQUEST_TIMEOUT &&
        outcome.waited.count() > 0)
    {
        CString seconds;
        // %g drops needless zeros: 100000 ms becomes "100" and 2500 ms becomes "2.5".
        seconds.Format("%g", static_cast<double>(outcome.waited.count()) / 1000.0);
        CString name(unit);
        // Cuts the 8 characters of the suffix: "apache2.service" has 15, so the first 7,
        // "apache2", remain. A name that is nothing but the suffix is left whole.
        if (name.GetLength() > 8 && name.Right(8) == ".service")
            name = name.Left(name.GetLength() - 8);
        text.Format(ServiceText(IDS_RESTART_STOP_TIMED_OUT), unit, seconds.GetString(),
                    name.GetString());
        return text;
    }
    CString reason;
    switch (outcome.error)
    {
    case RPC_S_SERVER_UNAVAILABLE:
        reason = ServiceText(IDS_REASON_NO_SYSTEMD);
        break;
    case ERROR_ACCESS_DENIED:
        reason = ServiceText(IDS_REASON_ACCESS_DENIED);
        break;
    case ERROR_SERVICE_DOES_NOT_EXIST:
        reason = ServiceText(IDS_REASON_NO_SUCH_UNIT);
        break;
    case ERROR_SERVICE_ALREADY_RUNNING:
        reason = ServiceText(IDS_REASON_NOT_STOPPED);
        break;
    case ERROR_SERVICE_REQUEST_TIMEOUT:
        reason = ServiceText(IDS_REASON_NO_ANSWER);
        break;
    case ERROR_SERVICE_DISABLED:
        reason = ServiceText(IDS_REASON_MASKED);
        break;
    default:
        // Unlike the other reasons, this text is itself a format and takes the error code.
        reason.Format(ServiceText(IDS_REASON_OTHER), static_cast<unsigned long>(outcome.error));
        break;
    }
    // Done has returned at the top, so the last branch can only mean Start.
    UINT format = outcome.step == CRestartOutcome::Open   ? IDS_RESTART_NOT_OPENED
                  : outcome.step == CRestartOutcome::Stop ? IDS_RESTART_NOT_STOPPED
                                                          : IDS_RESTART_NOT_STARTED;
    text.Format(ServiceText(format), unit, reason.GetString());
    return text;
}
