/*
 * Carries out the Windows service control calls against systemd over the D-Bus system bus. A
 * manager handle opens the connection, and the service handles opened from it share that
 * connection and remember one unit's name and object path. The query, control and start calls look
 * their handle up among the live ones, check the rights it was opened with, and then call systemd.
 * Results flow back through UNIT_STATE into a SERVICE_STATUS, and bus failures become Windows
 * codes in the last error. Stop and start only queue a job, while a parameter change waits until
 * its reload job has ended.
 */
#include "platform/service/WinSvc.h"

#include "platform/base/LastError.h"
#include "platform/service/ServiceNames.h"
#include "platform/service/UnitState.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <strings.h>
#include <unordered_map>
#include <unordered_set>

struct SC_HANDLE__
{
    bool isManager = false;
    std::shared_ptr<sd_bus> bus; // the manager's connection, shared with its services
    // The rights asked for at opening, stored as given; HasAccess tests them locally, and systemd
    // may still refuse the call itself.
    DWORD access = 0;
    std::string unitName; // service handles only
    // Object path for property reads; the Manager methods take unitName instead.
    std::string unitPath;
};

namespace
{

const char kSystemd[] = "org.freedesktop.systemd1";
const char kManagerPath[] = "/org/freedesktop/systemd1";
const char kManagerInterface[] = "org.freedesktop.systemd1.Manager";
const char kUnitInterface[] = "org.freedesktop.systemd1.Unit";
const char kJobInterface[] = "org.freedesktop.systemd1.Job";

// Live handles, so that a stale or foreign handle is refused instead of followed.
std::mutex g_handlesLock;
std::unordered_set<SC_HANDLE> g_handles;

// Makes the handle usable: Lookup refuses a handle that has not passed through here. The handle is
// returned so that an opening call can end with it.
SC_HANDLE Register(SC_HANDLE handle)
{
    std::lock_guard<std::mutex> lock(g_handlesLock);
    g_handles.insert(handle);
    return handle;
}

// True for just one caller per handle, since the erase happens under the lock; CloseServiceHandle
// relies on this to delete a handle once.
bool Unregister(SC_HANDLE handle)
{
    std::lock_guard<std::mutex> lock(g_handlesLock);
    return g_handles.erase(handle) == 1;
}

SC_HANDLE__* Lookup(SC_HANDLE handle, bool manager)
{
    std::lock_guard<std::mutex> lock(g_handlesLock);
    // The set is consulted before isManager is read, so a pointer that is not in it is never
    // dereferenced. A manager handle passed where a service is expected, or the reverse, fails
    // like an unknown one.
    if (handle == nullptr || g_handles.count(handle) == 0 || handle->isManager != manager)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return handle;
}

// An sd-bus error, freed when it goes out of scope.
struct BusError
{
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~BusError() { sd_bus_error_free(&error); }
    bool Is(const char* name) const { return sd_bus_error_has_name(&error, name); }
};

// Owns one reference to a bus reply. Strings read from the message point into it, so they must be
// copied before this goes out of scope; unref accepts a null message, as after a failed call.
struct Reply
{
    sd_bus_message* message = nullptr;
    ~Reply() { sd_bus_message_unref(message); }
};

// The Windows error code for a failed bus call: `r` is its negative errno result.
DWORD ErrorFromBus(int r, const BusError& e)
{
    // Named D-Bus errors say more than the errno value, so at each step the names come first.
    // NoSuchUnit, for example, yields ERROR_SERVICE_DOES_NOT_EXIST before -ENOENT is looked at
    // further down, where it means that the bus could not be reached.
    if (e.Is(SD_BUS_ERROR_ACCESS_DENIED) || e.Is(SD_BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED) ||
        e.Is(SD_BUS_ERROR_AUTH_FAILED))
        return ERROR_ACCESS_DENIED;
    if (e.Is("org.freedesktop.systemd1.UnitMasked"))
        return ERROR_SERVICE_DISABLED;
    if (e.Is("org.freedesktop.systemd1.UnitInactive"))
        return ERROR_SERVICE_NOT_ACTIVE;
    if (e.Is("org.freedesktop.systemd1.JobTypeNotApplicable"))
        return ERROR_INVALID_SERVICE_CONTROL;
    if (e.Is("org.freedesktop.systemd1.NoSuchUnit") ||
        e.Is("org.freedesktop.systemd1.LoadFailed") || e.Is(SD_BUS_ERROR_UNKNOWN_OBJECT))
        return ERROR_SERVICE_DOES_NOT_EXIST;
    if (e.Is(SD_BUS_ERROR_NO_REPLY) || e.Is(SD_BUS_ERROR_TIMEOUT) || r == -ETIMEDOUT)
        return ERROR_SERVICE_REQUEST_TIMEOUT;
    if (e.Is(SD_BUS_ERROR_SERVICE_UNKNOWN) || e.Is(SD_BUS_ERROR_NAME_HAS_NO_OWNER) ||
        e.Is(SD_BUS_ERROR_DISCONNECTED) || e.Is(SD_BUS_ERROR_NO_SERVER) || r == -ECONNRESET ||
        r == -ENOTCONN || r == -ECONNREFUSED || r == -ENOENT)
        return RPC_S_SERVER_UNAVAILABLE;
    if (r == -EACCES || r == -EPERM)
        return ERROR_ACCESS_DENIED;
    return ERROR_GEN_FAILURE;
}

BOOL Fail(DWORD code)
{
    SetLastError(code);
    return FALSE;
}

// Calls a Manager method taking the unit name (and the job mode) and returning an object path.
int CallForPath(sd_bus* bus, const char* method, const std::string& unit, const char* mode,
                std::string* path, BusError* e)
{
    Reply reply;
    // GetUnit and LoadUnit take the name alone (signature "s"); the calls that queue a job also
    // take a mode ("ss"). The signature has to match the arguments passed, hence two calls.
    int r = mode != nullptr
                ? sd_bus_call_method(bus, kSystemd, kManagerPath, kManagerInterface, method,
                                     &e->error, &reply.message, "ss", unit.c_str(), mode)
                : sd_bus_call_method(bus, kSystemd, kManagerPath, kManagerInterface, method,
                                     &e->error, &reply.message, "s", unit.c_str());
    if (r < 0)
        return r;
    const char* p = nullptr;
    // The path read here belongs to the reply, so it is copied into the caller's string before the
    // reply is released.
    r = sd_bus_message_read(reply.message, "o", &p);
    if (r < 0)
        return r;
    *path = p;
    return 0;
}

// Reads one string property. sd-bus allocates the text and leaves freeing it to the caller; on
// failure the value is left untouched and the negative errno is returned.
int GetStringProperty(sd_bus* bus, const std::string& path, const char* interface, const char* name,
                      std::string* value, BusError* e)
{
    char* text = nullptr;
    int r =
        sd_bus_get_property_string(bus, kSystemd, path.c_str(), interface, name, &e->error, &text);
    if (r < 0)
        return r;
    *value = text;
    std::free(text);
    return 0;
}

// Reads the unit's states in one GetAll, then the type of its pending job, if any.
int ReadUnitState(SC_HANDLE__* service, UNIT_STATE* state, BusError* e)
{
    Reply reply;
    int r = sd_bus_call_method(service->bus.get(), kSystemd, service->unitPath.c_str(),
                               "org.freedesktop.DBus.Properties", "GetAll", &e->error,
                               &reply.message, "s", kUnitInterface);
    if (r < 0)
        return r;
    sd_bus_message* m = reply.message;
    uint32_t jobId = 0;
    std::string jobPath;
    if ((r = sd_bus_message_enter_container(m, 'a', "{sv}")) < 0)
        return r;
    // The reply is an array of name and variant pairs. Entering an entry gives 1 while there is
    // one, 0 at the end of the array and a negative value on error, which is why r is tested again
    // after the loop.
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0)
    {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0)
            return r;
        const char* text = nullptr;
        if (std::strcmp(key, "ActiveState") == 0 || std::strcmp(key, "FreezerState") == 0)
        {
            if ((r = sd_bus_message_read(m, "v", "s", &text)) < 0)
                return r;
            (key[0] == 'A' ? state->activeState : state->freezerState) = text;
        }
        else if (std::strcmp(key, "Job") == 0)
        {
            const char* p = nullptr;
            // The Job property is a pair of job id and job path; id 0 means that no job is
            // pending, and the path is then not used.
            if ((r = sd_bus_message_read(m, "v", "(uo)", &jobId, &p)) < 0)
                return r;
            jobPath = p;
        }
        else if ((r = sd_bus_message_skip(m, "v")) < 0)
            return r;
        // An entry can be left only when its value has been consumed, which is why properties of
        // no interest are skipped explicitly above.
        if ((r = sd_bus_message_exit_container(m)) < 0)
            return r;
    }
    if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0)
        return r;
    if (jobId != 0)
    {
        // The job may finish between the two reads; then there is no job to consider.
        BusError ignored;
        if (GetStringProperty(service->bus.get(), jobPath, kJobInterface, "JobType",
                              &state->jobType, &ignored) < 0)
            state->jobType.clear();
    }
    return 0;
}

// Turns the unit's present state into a SERVICE_STATUS. The record is written only once the state
// is known, so on failure the caller's copy stays as it was.
BOOL FillStatus(SC_HANDLE__* service, LPSERVICE_STATUS status)
{
    UNIT_STATE unit;
    BusError e;
    int r = ReadUnitState(service, &unit, &e);
    if (r < 0)
        return Fail(ErrorFromBus(r, e));
    DWORD state = ServiceStateOf(unit);
    if (state == 0)
        return Fail(ERROR_INVALID_DATA);
    // Fields not set below stay zero, so a pending state reports no accepted controls and a
    // normally stopped unit reports exit code 0.
    std::memset(status, 0, sizeof(*status));
    status->dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status->dwCurrentState = state;
    if (state == SERVICE_RUNNING || state == SERVICE_PAUSED)
        status->dwControlsAccepted = SERVICE_ACCEPT_STOP;
    // A failed unit with a start job queued is start-pending, so it gets no exit code here; only
    // one that remains stopped reports its failure.
    if (state == SERVICE_STOPPED && unit.activeState == "failed")
        status->dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    return TRUE;
}

// All bits of the right must be present, not just one of them.
bool HasAccess(const SC_HANDLE__* service, DWORD right)
{
    return (service->access & right) == right;
}

// The results of the jobs that ended while a reload was awaited, by job path.
struct JobResults
{
    std::unordered_map<std::string, std::string> byPath;
};

// Stores the result under the job's path, whichever unit the job was for, because the caller may
// not know its own job's path yet. A signal that cannot be read is ignored, and returning 0 lets
// other handlers see the message.
int OnJobRemoved(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    uint32_t id = 0;
    const char* path = nullptr;
    const char* unit = nullptr;
    const char* result = nullptr;
    if (sd_bus_message_read(m, "uoss", &id, &path, &unit, &result) >= 0)
        static_cast<JobResults*>(userdata)->byPath[path] = result;
    return 0;
}

constexpr DWORD kNoError = 0;

// The Windows error for a job that ended with `result` ("done" is success).
DWORD ErrorFromJobResult(const std::string& result)
{
    if (result == "done")
        return kNoError;
    if (result == "timeout")
        return ERROR_SERVICE_REQUEST_TIMEOUT;
    if (result == "failed")
        return ERROR_SERVICE_SPECIFIC_ERROR;
    if (result == "unsupported")
        return ERROR_INVALID_SERVICE_CONTROL;
    return ERROR_GEN_FAILURE; // canceled, dependency, skipped, invalid
}

// systemd's ReloadUnit, awaited until its job has ended: the JobRemoved signal names the job and
// its result. The signal may come before the method's reply, so every result is kept.
BOOL ReloadAndWait(SC_HANDLE__* s, LPSERVICE_STATUS status)
{
    sd_bus* bus = s->bus.get();
    JobResults results;
    sd_bus_slot* slot = nullptr;
    // The match must be in place before ReloadUnit is called: a short reload could otherwise end
    // unnoticed and the wait would run to its deadline.
    int r = sd_bus_match_signal(bus, &slot, kSystemd, kManagerPath, kManagerInterface, "JobRemoved",
                                OnJobRemoved, &results);
    if (r < 0)
        return Fail(ERROR_GEN_FAILURE);
    // Declared after the results, so it is destroyed first: the handler is detached before the map
    // it writes to goes away, on each return path.
    std::unique_ptr<sd_bus_slot, sd_bus_slot* (*)(sd_bus_slot*)> match(slot, sd_bus_slot_unref);
    {
        // systemd sends job signals to the client that queued the job; Subscribe asks for them
        // explicitly, as systemctl does.
        BusError ignored;
        sd_bus_call_method(bus, kSystemd, kManagerPath, kManagerInterface, "Subscribe",
                           &ignored.error, nullptr, "");
    }
    std::string job;
    BusError e;
    r = CallForPath(bus, "ReloadUnit", s->unitName, "replace", &job, &e);
    if (r < 0)
        return Fail(ErrorFromBus(r, e));
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(CONTROL_WAIT_LIMIT_MS);
    for (;;)
    {
        // Looked up before the bus is processed again, and once more after each processed message,
        // since that is when the handler may have added this job.
        auto found = results.byPath.find(job);
        if (found != results.byPath.end())
        {
            DWORD error = ErrorFromJobResult(found->second);
            if (error != kNoError)
            {
                // Gives the caller the state after the failed reload. Fail comes afterwards
                // because this read may set a last error of its own, and the job's error is the
                // one to report.
                FillStatus(s, status);
                return Fail(error);
            }
            return FillStatus(s, status);
        }
        // Handles pending bus traffic and runs OnJobRemoved on this thread, so the map needs no
        // lock. A positive result means that something was processed and more may be waiting; 0
        // means there is nothing to do but wait.
        r = sd_bus_process(bus, nullptr);
        if (r < 0)
            return Fail(RPC_S_SERVER_UNAVAILABLE);
        if (r > 0)
            continue;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
        // sd_bus_wait takes a relative time in microseconds, so the remainder is worked out anew
        // each round: with 1.5 seconds left it is passed 1500000.
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
        r = sd_bus_wait(bus, static_cast<uint64_t>(left.count()));
        if (r < 0)
            return Fail(RPC_S_SERVER_UNAVAILABLE);
    }
}

} // namespace

SC_HANDLE OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD access)
{
    if (machine != nullptr && machine[0] != '\0')
    {
        SetLastError(ERROR_NOT_SUPPORTED); // only the local machine's manager is reachable
        return nullptr;
    }
    if (database != nullptr && strcasecmp(database, SERVICES_ACTIVE_DATABASEA) != 0)
    {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0)
    {
        SetLastError(RPC_S_SERVER_UNAVAILABLE);
        return nullptr;
    }
    // The bus alone is not enough: the service manager must answer on it.
    BusError e;
    r = sd_bus_call_method(bus, kSystemd, kManagerPath, "org.freedesktop.DBus.Peer", "Ping",
                           &e.error, nullptr, "");
    if (r < 0)
    {
        // No handle owns the connection yet, so it is closed by hand here.
        sd_bus_flush_close_unref(bus);
        SetLastError(ErrorFromBus(r, e) == ERROR_ACCESS_DENIED ? ERROR_ACCESS_DENIED
                                                               : RPC_S_SERVER_UNAVAILABLE);
        return nullptr;
    }
    auto* handle = new SC_HANDLE__;
    handle->isManager = true;
    // The deleter runs when the last handle sharing the connection goes, so a manager handle may
    // be closed before the services opened from it.
    handle->bus.reset(bus, [](sd_bus* b) { sd_bus_flush_close_unref(b); });
    handle->access = access;
    return Register(handle);
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR name, DWORD access)
{
    SC_HANDLE__* scm = Lookup(manager, true);
    if (scm == nullptr)
        return nullptr;
    std::vector<std::string> candidates = UnitCandidates(name != nullptr ? name : "");
    if (candidates.empty())
    {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    // First a unit that systemd already holds, then one it can load from its unit files.
    DWORD error = ERROR_SERVICE_DOES_NOT_EXIST;
    // The method is the outer loop, so a unit already held wins over an earlier name that is only
    // on disk. For W3SVC, GetUnit tries apache2, httpd and nginx; a loaded nginx.service is taken
    // before LoadUnit is tried for apache2.service.
    for (const char* method : {"GetUnit", "LoadUnit"})
    {
        for (const std::string& unit : candidates)
        {
            std::string path;
            std::string loadState;
            BusError e;
            int r = CallForPath(scm->bus.get(), method, unit, nullptr, &path, &e);
            if (r >= 0)
                r = GetStringProperty(scm->bus.get(), path, kUnitInterface, "LoadState", &loadState,
                                      &e);
            if (r < 0)
            {
                // A missing unit is expected while trying names, so it does not replace a more
                // telling code such as access denied. If several such codes occur, the last one is
                // reported.
                DWORD code = ErrorFromBus(r, e);
                if (code != ERROR_SERVICE_DOES_NOT_EXIST)
                    error = code;
                if (code == RPC_S_SERVER_UNAVAILABLE)
                    break;
                continue;
            }
            // LoadUnit can return a path even for a unit without a unit file, whose LoadState is
            // then "not-found"; only "loaded" makes the unit a match.
            if (loadState != "loaded")
                continue;
            auto* handle = new SC_HANDLE__;
            handle->bus = scm->bus;
            handle->access = access;
            handle->unitName = unit;
            handle->unitPath = path;
            return Register(handle);
        }
    }
    SetLastError(error);
    return nullptr;
}

BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status)
{
    SC_HANDLE__* s = Lookup(service, false);
    if (s == nullptr)
        return FALSE;
    if (status == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (!HasAccess(s, SERVICE_QUERY_STATUS))
        return Fail(ERROR_ACCESS_DENIED);
    return FillStatus(s, status);
}

BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status)
{
    SC_HANDLE__* s = Lookup(service, false);
    if (s == nullptr)
        return FALSE;
    if (status == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (control == SERVICE_CONTROL_INTERROGATE)
    {
        // Either right will do, as this only reads the status.
        if (!HasAccess(s, SERVICE_INTERROGATE) && !HasAccess(s, SERVICE_QUERY_STATUS))
            return Fail(ERROR_ACCESS_DENIED);
        return FillStatus(s, status);
    }
    if (control == SERVICE_CONTROL_PARAMCHANGE)
    {
        if (!HasAccess(s, SERVICE_PAUSE_CONTINUE))
            return Fail(ERROR_ACCESS_DENIED);
        return ReloadAndWait(s, status);
    }
    if (control != SERVICE_CONTROL_STOP)
        return Fail(ERROR_INVALID_SERVICE_CONTROL);
    if (!HasAccess(s, SERVICE_STOP))
        return Fail(ERROR_ACCESS_DENIED);
    // "replace": this stop supersedes whatever job the unit has queued.
    std::string job;
    BusError e;
    int r = CallForPath(s->bus.get(), "StopUnit", s->unitName, "replace", &job, &e);
    if (r < 0)
        return Fail(ErrorFromBus(r, e));
    // The stop is not awaited: while the job is still pending the status shows
    // SERVICE_STOP_PENDING, and a caller that needs the end has to query again.
    return FillStatus(s, status);
}

BOOL StartServiceA(SC_HANDLE service, DWORD argumentCount, LPCSTR* arguments)
{
    (void)arguments;
    SC_HANDLE__* s = Lookup(service, false);
    if (s == nullptr)
        return FALSE;
    if (argumentCount != 0)
        return Fail(ERROR_INVALID_PARAMETER); // a unit takes no start arguments
    if (!HasAccess(s, SERVICE_START))
        return Fail(ERROR_ACCESS_DENIED);
    // Only a stopped service can be started: a start request would merge silently into a
    // pending start, or undo a stop that is still under way.
    SERVICE_STATUS status;
    if (!FillStatus(s, &status))
        return FALSE;
    // A failed unit reads as stopped and may be started; paused and pending states are refused
    // along with running.
    if (status.dwCurrentState != SERVICE_STOPPED)
        return Fail(ERROR_SERVICE_ALREADY_RUNNING);
    std::string job;
    BusError e;
    int r = CallForPath(s->bus.get(), "StartUnit", s->unitName, "replace", &job, &e);
    if (r < 0)
        return Fail(ErrorFromBus(r, e));
    // The job has only been queued at this point; whether the unit comes up shows in later status
    // queries.
    return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE handle)
{
    // Unregistering comes before the delete, so a second close of the same handle finds nothing to
    // erase and gets ERROR_INVALID_HANDLE instead of freeing twice.
    if (!Unregister(handle))
        return Fail(ERROR_INVALID_HANDLE);
    delete handle; // the connection closes with the last handle that shares it

    return TRUE;
}

// Gives the unit name the handle was resolved to, such as "httpd.service" for W3SVC, or an empty
// string for a manager handle or an unknown one.
std::string ServiceUnitName(SC_HANDLE service)
{
    const DWORD error = GetLastError(); // a lookup for a message leaves the reason in place
    SC_HANDLE__* s = Lookup(service, false);
    SetLastError(error);
    return s != nullptr ? s->unitName : std::string();
}
