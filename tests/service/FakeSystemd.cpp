/*
 * Runs a private D-Bus daemon and, on request, a Python script standing in for systemd, and points
 * this process's system bus address at them. The constructor starts the bus first, reads its
 * address from the daemon's output, hands that to the script and then opens a control connection.
 * The other methods are calls over that connection, which set units, read their state and log, or
 * count the process's bus connections. The destructor ends the script before the bus and puts the
 * old address back, so the environment is shared state for as long as the object lives.
 */
#include "tests/service/FakeSystemd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace
{

// Starts `argv` with its standard output on a pipe; returns the pid and the read end. The child
// is ended when this process ends, so a crashed test leaves no bus behind.
pid_t Spawn(const std::vector<std::string>& argv, int* readFd, const char* logFile = nullptr)
{
    // Close-on-exec keeps both pipe ends out of the started program. The copy that dup2 makes on
    // standard output does not inherit the flag and stays open.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // The argument array is built before the fork, because a child forked from a process with
    // several threads should not allocate memory.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0)
    {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent ended before prctl took effect, no death signal would ever come. A changed
        // parent pid reveals that case, and the child leaves by itself.
        if (getppid() != parent)
            _exit(1);
        dup2(fds[1], STDOUT_FILENO);
        if (logFile != nullptr)
        {
            int log = open(logFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (log >= 0)
                dup2(log, STDERR_FILENO);
        }
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent has to give up its write end, or ReadLine would never see end of file when the
    // child dies early.
    close(fds[1]);
    if (pid < 0)
    {
        close(fds[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    *readFd = fds[0];
    return pid;
}

// The first line the child writes, within `seconds`; empty when none comes.
std::string ReadLine(int fd, int seconds)
{
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline)
    {
        pollfd p{fd, POLLIN, 0};
        // Waiting in slices of 100 ms lets the loop check its deadline again. End of file leaves
        // the loop at once, and a line without its newline is dropped.
        if (poll(&p, 1, 100) <= 0)
            continue;
        char ch;
        ssize_t n = read(fd, &ch, 1);
        if (n <= 0)
            break;
        if (ch == '\n')
            return line;
        line += ch;
    }
    return std::string();
}

// Asks the process to end, waits up to 100 times 20 ms, about 2 seconds, then kills it, and reaps
// it either way. Pids of 0 and below are skipped because kill would take them as a whole process
// group or more.
void Stop(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i)
    {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Turns a failed sd-bus call into an exception. The calls return a negative errno, so the system's
// text for -r is used when the error carries no message of its own.
void Check(int r, const sd_bus_error& e, const char* what)
{
    if (r < 0)
        throw std::runtime_error(std::string(what) + ": " +
                                 (e.message != nullptr ? e.message : std::strerror(-r)));
}

const char kControlPath[] = "/test/control";
const char kControlInterface[] = "test.FakeSystemd.Control";

} // namespace

CFakeSystemd::CFakeSystemd(const std::string& unitsJson, bool withManager)
{
    std::ifstream in(BUS_CONF_TEMPLATE);
    std::stringstream text;
    text << in.rdbuf();
    std::string conf = text.str();
    std::string socket = m_dir.File("bus");
    // The 8 is the length of "@SOCKET@". The template must contain it, since replace throws when
    // find returns npos.
    conf.replace(conf.find("@SOCKET@"), 8, socket);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the daemon reads it.
    std::ofstream(m_dir.File("bus.conf")) << conf;

    // As root, the bus complains that it cannot raise its file limit: keep that out of sight.
    std::string busLog = m_dir.File("bus.log");
    int busOut = -1;
    m_busPid = Spawn({"/usr/bin/dbus-daemon", "--nofork", "--nopidfile", "--print-address",
                      "--config-file=" + m_dir.File("bus.conf")},
                     &busOut, busLog.c_str());
    m_address = ReadLine(busOut, 20);
    close(busOut);
    if (m_address.empty())
    {
        // A constructor that throws never runs its destructor, so the children started so far have
        // to be stopped here and in the branch below.
        Stop(m_busPid);
        throw std::runtime_error("dbus-daemon did not start");
    }

    if (withManager)
    {
        int fakeOut = -1;
        m_fakePid =
            Spawn({"/usr/bin/python3", "-B", FAKE_SYSTEMD_SCRIPT, m_address, unitsJson}, &fakeOut);
        std::string ready = ReadLine(fakeOut, 30);
        close(fakeOut);
        if (ready != "ready")
        {
            Stop(m_fakePid);
            Stop(m_busPid);
            throw std::runtime_error("the fake systemd did not start");
        }
    }

    const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    m_hadAddress = previous != nullptr;
    if (m_hadAddress)
        m_previousAddress = previous;
    // This must come before sd_bus_open_system, which takes the address from this variable. The
    // earlier value was saved above, with a flag that keeps "not set" apart from "empty".
    setenv("DBUS_SYSTEM_BUS_ADDRESS", m_address.c_str(), 1);

    sd_bus_error e = SD_BUS_ERROR_NULL;
    int r = sd_bus_open_system(&m_bus);
    Check(r, e, "control connection");
}

CFakeSystemd::~CFakeSystemd()
{
    if (m_bus != nullptr && m_fakePid > 0)
        sd_bus_call_method(m_bus, "org.freedesktop.systemd1", kControlPath, kControlInterface,
                           "Quit", nullptr, nullptr, "");
    sd_bus_flush_close_unref(m_bus);
    // Quit lets the fake wait for the commands its units are running; then it ends.
    for (int i = 0; m_fakePid > 0 && i < 1500; ++i)
    {
        if (waitpid(m_fakePid, nullptr, WNOHANG) == m_fakePid)
            m_fakePid = -1;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Stop(m_fakePid);
    Stop(m_busPid);
    if (m_hadAddress)
        setenv("DBUS_SYSTEM_BUS_ADDRESS", m_previousAddress.c_str(), 1);
    else
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

void CFakeSystemd::SetUnit(const std::string& name, const std::string& settingsJson)
{
    sd_bus_error e = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(m_bus, "org.freedesktop.systemd1", kControlPath, kControlInterface,
                               "SetUnit", &e, nullptr, "ss", name.c_str(), settingsJson.c_str());
    Check(r, e, "SetUnit");
    sd_bus_error_free(&e);
}

std::string CFakeSystemd::Unit(const std::string& name)
{
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(m_bus, "org.freedesktop.systemd1", kControlPath, kControlInterface,
                               "Unit", &e, &reply, "s", name.c_str());
    Check(r, e, "Unit");
    const char* text = nullptr;
    sd_bus_message_read(reply, "s", &text);
    // The text belongs to the reply, so it is copied before the reply is released.
    std::string result = text != nullptr ? text : "";
    sd_bus_message_unref(reply);
    return result;
}

std::string CFakeSystemd::ActiveState(const std::string& name)
{
    std::string json = Unit(name);
    // The search needs exactly this spacing in the JSON. For {"active_state": "active"} the key
    // starts at 1 and is 17 long, so the value runs from 18 to the quote at 24. Without the key
    // the result is empty.
    const std::string key = "\"active_state\": \"";
    size_t at = json.find(key);
    if (at == std::string::npos)
        return std::string();
    at += key.size();
    return json.substr(at, json.find('"', at) - at);
}

std::vector<std::string> CFakeSystemd::Log()
{
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(m_bus, "org.freedesktop.systemd1", kControlPath, kControlInterface,
                               "Log", &e, &reply, "");
    Check(r, e, "Log");
    char** lines = nullptr;
    std::vector<std::string> result;
    // sd_bus_message_read_strv allocates the array and each string in it, so both are freed here
    // after copying. An empty log may leave the pointer null.
    if (sd_bus_message_read_strv(reply, &lines) >= 0 && lines != nullptr)
    {
        for (char** line = lines; *line != nullptr; ++line)
        {
            result.emplace_back(*line);
            std::free(*line);
        }
        std::free(lines);
    }
    sd_bus_message_unref(reply);
    return result;
}

void CFakeSystemd::ClearLog()
{
    sd_bus_error e = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(m_bus, "org.freedesktop.systemd1", kControlPath, kControlInterface,
                               "ClearLog", &e, nullptr, "");
    Check(r, e, "ClearLog");
}

// Counts the connections this process has on the bus, apart from the control connection, by asking
// the bus for the owning pid of each name.
int CFakeSystemd::ConnectionsOfThisProcess()
{
    const char* self = nullptr;
    sd_bus_get_unique_name(m_bus, &self);
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "ListNames", &e, &reply, "");
    Check(r, e, "ListNames");
    char** names = nullptr;
    sd_bus_message_read_strv(reply, &names);
    sd_bus_message_unref(reply);
    int count = 0;
    for (char** name = names; name != nullptr && *name != nullptr; ++name)
    {
        // Names starting with a colon are the unique ones, one for each connection. Well-known
        // names are skipped, or a connection that owns one would be counted twice.
        if ((*name)[0] == ':' && std::strcmp(*name, self) != 0)
        {
            sd_bus_message* pidReply = nullptr;
            uint32_t pid = 0;
            // A connection may close after the names were listed. The query then fails and the
            // name is simply not counted.
            if (sd_bus_call_method(m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "GetConnectionUnixProcessID", nullptr,
                                   &pidReply, "s", *name) >= 0 &&
                sd_bus_message_read(pidReply, "u", &pid) >= 0 && pid == uint32_t(getpid()))
                ++count;
            sd_bus_message_unref(pidReply);
        }
        std::free(*name);
    }
    std::free(names);
    return count;
}
