#include "configtool/CService.h"

#include "platform/base/LastError.h"
#include "platform/dialogs/CException.h"
#include "platform/service/ServiceNames.h"

#include <thread>

CService::CService(LPCSTR name, CStopWait wait) : m_wait(wait)
{
    m_hSCManager = OpenSCManager(nullptr, SERVICES_ACTIVE_DATABASEA, SC_MANAGER_CONNECT);
    if (m_hSCManager == nullptr)
        throw CUserException();
    m_hService =
        OpenService(m_hSCManager, name, SERVICE_STOP | SERVICE_START | SERVICE_QUERY_STATUS);
    if (m_hService == nullptr)
    {
        const DWORD error = GetLastError(); // the reason, not the close's
        CloseServiceHandle(m_hSCManager);
        m_hSCManager = nullptr;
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
    auto deadline = std::chrono::steady_clock::now() + m_wait.limit;
    while (status.dwCurrentState == SERVICE_STOP_PENDING)
    {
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

namespace
{

// The units that may stand for the service, for a message: "apache2.service or httpd.service".
CString CandidateUnits(LPCSTR name)
{
    CString text;
    for (const std::string& unit : UnitCandidates(name != nullptr ? name : ""))
    {
        if (!text.IsEmpty())
            text += " or ";
        text += unit.c_str();
    }
    return text.IsEmpty() ? CString(name != nullptr ? name : "") : text;
}

} // namespace

CRestartOutcome RestartServiceOutcome(LPCSTR name, CStopWait wait)
{
    CRestartOutcome outcome;
    try
    {
        CService service(name, wait);
        outcome.unit = service.UnitName();
        SERVICE_STATUS status;
        if (service.QueryStatus(&status) && status.dwCurrentState == SERVICE_RUNNING &&
            !service.Stop())
        {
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
        outcome.error = GetLastError();
        outcome.message = IDS_RESTART_FAILED;
        outcome.step = CRestartOutcome::Open;
        outcome.unit = CandidateUnits(name);
        return outcome;
    }
}

UINT RestartService(LPCSTR name, CStopWait wait)
{
    return RestartServiceOutcome(name, wait).message;
}
