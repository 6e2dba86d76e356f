#include "configtool/CService.h"

#include "platform/dialogs/CException.h"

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
        CloseServiceHandle(m_hSCManager);
        m_hSCManager = nullptr;
        throw CUserException();
    }
}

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
            return false;
        std::this_thread::sleep_for(m_wait.pause);
        if (!QueryServiceStatus(m_hService, &status))
            return false;
    }
    return true;
}

BOOL CService::Start() { return StartService(m_hService, 0, nullptr); }

UINT RestartService(LPCSTR name, CStopWait wait)
{
    try
    {
        CService service(name, wait);
        SERVICE_STATUS status;
        if (service.QueryStatus(&status) && status.dwCurrentState == SERVICE_RUNNING &&
            !service.Stop())
            return IDS_STOP_FAILED;
        return service.Start() ? IDS_RESTART_DONE : IDS_START_FAILED;
    }
    catch (const CException&)
    {
        return IDS_RESTART_FAILED;
    }
}
