// The line that every verb which writes or reloads leaves in the system log: what an
// administrator changed stays on record beside sudo's own line.
#include "ctl/Ctl.h"
#include "platform/text/TextBytes.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace
{

// A value of the line: escaped visibly, blanks as "\x20", so that it stays one field.
std::string Field(std::string_view text)
{
    std::string field;
    for (const char ch : VisibleText(text))
    {
        if (ch == ' ')
            field += "\\x20";
        else
            field += ch;
    }
    return field.empty() ? "-" : field;
}

std::string Joined(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items)
        text += (text.empty() ? "" : ",") + item;
    return Field(text);
}

// Who ran the program: the user that sudo names when root runs it through sudo, else the real
// user's name (or number).
std::string InvokingUser()
{
    const uid_t uid = ::getuid();
    std::string name;
    if (const struct passwd* entry = ::getpwuid(uid))
        name = entry->pw_name;
    else
        name = std::to_string(uid);
    const char* sudoUser = std::getenv("SUDO_USER");
    std::string text =
        "user=" +
        Field(uid == 0 && sudoUser != nullptr && *sudoUser != '\0' ? std::string(sudoUser) : name);
    text += " uid=" + std::to_string(uid);
    if (uid == 0 && sudoUser != nullptr && *sudoUser != '\0')
        text += " via=sudo";
    return text;
}

const char* OutcomeOf(int status)
{
    switch (status)
    {
    case kCtlOk:
        return "ok";
    case kCtlFailed:
        return "failed";
    case kCtlBadUsage:
        return "refused";
    case kCtlFileError:
        return "file-error";
    default:
        return "error";
    }
}

// The line in syslog's own form (RFC 3164, as glibc's syslog writes it) to a datagram socket.
void SendTo(const char* socketPath, int priority, const std::string& line)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(socketPath) >= sizeof(address.sun_path))
        return;
    std::strcpy(address.sun_path, socketPath);
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    struct tm local
    {
    };
    ::localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%b %e %T", &local);
    const std::string datagram = "<" + std::to_string(priority) + ">" + stamp + " ostractl[" +
                                 std::to_string(::getpid()) + "]: " + line;
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address),
             sizeof address);
    ::close(fd);
}

} // namespace

void NoteStep(const CtlContext& context, std::string step)
{
    if (context.record != nullptr)
        context.record->steps.push_back(std::move(step));
}

void WriteAdministrationLog(const char* verb, const CtlAdminRecord& record, int status)
{
    std::string line = InvokingUser();
    line += " verb=";
    line += verb;
    line += " keys=" + Joined(record.keys);
    line += " changed=" + Joined(record.changed);
    line += " steps=" + Joined(record.steps);
    line += " outcome=";
    line += OutcomeOf(status);
    line += " status=" + std::to_string(status);
    const int priority = status == kCtlOk ? LOG_NOTICE : LOG_WARNING;
    if (const char* socketPath = std::getenv("OSTRACTL_SYSLOG_SOCKET");
        socketPath != nullptr && *socketPath != '\0')
    {
        SendTo(socketPath, LOG_AUTHPRIV | priority, line);
        return;
    }
    ::openlog("ostractl", LOG_PID, LOG_AUTHPRIV);
    ::syslog(priority, "%s", line.c_str());
    ::closelog();
}
