// Service Control Manager calls over systemd's D-Bus interface (org.freedesktop.systemd1).
//
// A manager handle owns one connection to the system bus (sd-bus honours
// DBUS_SYSTEM_BUS_ADDRESS); a service handle names one loaded unit and shares its manager's
// connection, which closes when the last handle on it is closed. Handles are not thread-safe:
// use each on one thread at a time. Failing calls return FALSE or null and leave the reason in
// GetLastError().
//
// Service names map to unit names through a small table (ServiceNames.h): "W3SVC" is the web
// server's unit, apache2.service, httpd.service or nginx.service, whichever systemd has loaded.
#pragma once

#include "platform/base/WinTypes.h"

#include <string>

struct SC_HANDLE__;
typedef SC_HANDLE__* SC_HANDLE;

#define SERVICES_ACTIVE_DATABASEA "ServicesActive"

// Access rights.
#define SC_MANAGER_CONNECT 0x0001
#define SC_MANAGER_ALL_ACCESS 0xF003F
#define SERVICE_QUERY_STATUS 0x0004
#define SERVICE_START 0x0010
#define SERVICE_STOP 0x0020
#define SERVICE_PAUSE_CONTINUE 0x0040
#define SERVICE_INTERROGATE 0x0080
#define SERVICE_ALL_ACCESS 0xF01FF

// Controls.
#define SERVICE_CONTROL_STOP 0x00000001
#define SERVICE_CONTROL_INTERROGATE 0x00000004
#define SERVICE_CONTROL_PARAMCHANGE 0x00000006

// Service states (dwCurrentState).
#define SERVICE_STOPPED 0x00000001
#define SERVICE_START_PENDING 0x00000002
#define SERVICE_STOP_PENDING 0x00000003
#define SERVICE_RUNNING 0x00000004
#define SERVICE_CONTINUE_PENDING 0x00000005
#define SERVICE_PAUSE_PENDING 0x00000006
#define SERVICE_PAUSED 0x00000007

#define SERVICE_WIN32_OWN_PROCESS 0x00000010
#define SERVICE_ACCEPT_STOP 0x00000001

// Error codes the calls leave in GetLastError().
#ifndef ERROR_ACCESS_DENIED
#define ERROR_ACCESS_DENIED 5L
#endif
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_INVALID_NAME 123L
#define ERROR_INVALID_DATA 13L
#define ERROR_INVALID_SERVICE_CONTROL 1052L
#define ERROR_SERVICE_REQUEST_TIMEOUT 1053L
#define ERROR_SERVICE_ALREADY_RUNNING 1056L
#define ERROR_SERVICE_DOES_NOT_EXIST 1060L
#define ERROR_SERVICE_NOT_ACTIVE 1062L
#define ERROR_SERVICE_DISABLED 1058L
#define ERROR_DATABASE_DOES_NOT_EXIST 1065L
#define ERROR_SERVICE_SPECIFIC_ERROR 1066L
#define ERROR_GEN_FAILURE 31L
#define RPC_S_SERVER_UNAVAILABLE 1722L

struct SERVICE_STATUS
{
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};
typedef SERVICE_STATUS* LPSERVICE_STATUS;

// Connects to the service manager of this machine (`machine` null or empty; the only database is
// "ServicesActive", also when `database` is null). Fails when the system bus cannot be reached or
// no service manager answers on it.
SC_HANDLE OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD access);

// Opens the service `name` with the rights `access` (checked by later calls). Fails with
// ERROR_SERVICE_DOES_NOT_EXIST when no unit of that name is loaded or can be loaded.
SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR name, DWORD access);

// Reads the unit's state into `status` (needs SERVICE_QUERY_STATUS).
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);

// SERVICE_CONTROL_STOP (needs SERVICE_STOP) asks the service manager to stop the unit and fills
// `status` with the state that follows the request; SERVICE_CONTROL_INTERROGATE only fills it.
// SERVICE_CONTROL_PARAMCHANGE (needs SERVICE_PAUSE_CONTINUE) tells the service to read its
// configuration again: systemd's ReloadUnit (for Apache a graceful restart). Like the control on
// Windows, which returns once the service's handler has dealt with it, it returns once the reload
// job has ended (at most CONTROL_WAIT_LIMIT_MS), with the state that follows in `status`. It fails
// with ERROR_SERVICE_NOT_ACTIVE when the unit is not running, ERROR_INVALID_SERVICE_CONTROL when
// it cannot reload, ERROR_SERVICE_SPECIFIC_ERROR when its reload command failed (the service goes
// on with the configuration it had), ERROR_SERVICE_REQUEST_TIMEOUT when the job did not end in
// time. A refused request fails (the service manager asks polkit when the caller is not root).
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);

// Asks the service manager to start the unit (needs SERVICE_START); arguments are not supported
// (count 0). Fails with ERROR_SERVICE_ALREADY_RUNNING unless the service is stopped, and when
// the request is refused. Success means the start was accepted, not that it has completed.
BOOL StartServiceA(SC_HANDLE service, DWORD argumentCount, LPCSTR* arguments);

// How long SERVICE_CONTROL_PARAMCHANGE waits for the reload job to end: longer than systemd's
// own job timeout (90 s by default), after which systemd ends the job itself.
#define CONTROL_WAIT_LIMIT_MS 100000

// Closes a manager or service handle.
BOOL CloseServiceHandle(SC_HANDLE handle);

// Not of the Windows API, for messages: the systemd unit that an open service handle stands for
// ("apache2.service"); the empty text for anything else.
std::string ServiceUnitName(SC_HANDLE service);

#define OpenSCManager OpenSCManagerA
#define OpenService OpenServiceA
#define StartService StartServiceA
