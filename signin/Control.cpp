/*
 * Answers short text commands on a Unix socket from a thread of its own. Run takes one client at a
 * time, checks its user, reads a line, passes it to Answer and sends back the reply before closing
 * the connection. Answer reads or changes the bans in the throttle, or returns the metrics text.
 * Start creates the socket and then the thread; Stop ends the thread before it releases the
 * socket.
 */
#include "signin/Control.h"

#include "signin/Client.h"
#include "signin/ControlProtocol.h"
#include "signin/Log.h"
#include "signin/Service.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace signin
{

namespace
{

// As the audit lines write a user name.
std::string Field(const std::string& text)
{
    if (text.empty())
        return "-";
    std::string out;
    for (unsigned char ch : text)
    {
        // Blanks separate the fields of a reply line, so "a b" becomes "a%20b"; escaping "%"
        // itself as "%25" keeps the result unambiguous.
        if (ch <= 0x20 || ch >= 0x7f || ch == '%')
        {
            char escaped[4];
            std::snprintf(escaped, sizeof(escaped), "%%%02X", ch);
            out += escaped;
        }
        else
        {
            out += static_cast<char>(ch);
        }
    }
    return out;
}

} // namespace

bool CControlSocket::Start(const std::string& path, std::string& error)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminator, which the copy below includes.
    if (path.size() >= sizeof(address.sun_path))
    {
        error = "the control socket path is too long: " + path;
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct stat st
    {
    };
    // A socket left by an earlier run would make bind fail. Only a socket is removed: lstat does
    // not follow a symbolic link, and any other kind of file stays and makes bind fail.
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        ::unlink(path.c_str());
    // Created 0600 from the start: no moment in which another user could connect.
    const mode_t mask = ::umask(0177);
    const bool bound =
        m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::umask(mask);
    if (!bound || ::listen(m_fd, 16) != 0)
    {
        error = path + ": " + std::strerror(errno);
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        return false;
    }
    m_path = path;
    // Started last, because Run uses m_fd at once.
    m_thread = std::thread([this] { Run(); });
    return true;
}

void CControlSocket::Stop()
{
    // Nothing to do if Start failed or was not called, or if Stop has already run.
    if (!m_thread.joinable())
        return;
    m_stopping = true;
    // The join comes before the close, so Run cannot poll a descriptor that is closed or reused.
    m_thread.join();
    ::close(m_fd);
    m_fd = -1;
    ::unlink(m_path.c_str());
}

std::string CControlSocket::Answer(const std::string& command)
{
    const int64_t now = NowMs();
    if (command == kBansCommand)
    {
        std::string reply;
        // Remaining time is rounded up to whole seconds: 1 ms shows as 1 and 1001 ms as 2, so a
        // running ban does not show as 0.
        for (const BanEntry& ban : m_throttle.ListBans(now))
            reply += Field(ban.address) + " " + Field(ban.user) + " " +
                     std::to_string((ban.remainingMs + 999) / 1000) + "\n";
        return reply;
    }
    if (command == kMetricsCommand && m_metrics)
        return m_metrics();
    const std::string unban = std::string(kUnbanCommand) + " ";
    if (command.rfind(unban, 0) == 0)
    {
        // The address as the throttle counts it (an IPv6 address: its /64).
        const std::string given = command.substr(unban.size());
        std::string key = ClientKey(given);
        // ClientKey does not parse its own IPv6 form, so the "/64" is cut off and the rest tried
        // again; a key copied from the bans listing then works.
        if (key.empty() && given.size() > 3 && given.compare(given.size() - 3, 3, "/64") == 0)
            key = ClientKey(given.substr(0, given.size() - 3));
        if (key.empty())
            return "error: not an address: " + given + "\n";
        const size_t lifted = m_throttle.LiftBans(key, now);
        LogInfo("control: lifted %zu ban(s) of %s", lifted, key.c_str());
        return "lifted " + std::to_string(lifted) + "\n";
    }
    return "error: unknown command (bans, unban ADDRESS, metrics)\n";
}

void CControlSocket::Run()
{
    while (!m_stopping)
    {
        pollfd listening{m_fd, POLLIN, 0};
        // The 200 ms limit lets an idle loop notice m_stopping.
        if (::poll(&listening, 1, 200) <= 0)
            continue;
        const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        ucred peer{};
        socklen_t length = sizeof(peer);
        // The kernel supplies the peer's user id. Only root and the user this process runs as get
        // an answer; others are disconnected without a reply.
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
            (peer.uid != 0 && peer.uid != ::getuid()))
        {
            ::close(client);
            continue;
        }
        // One line, read within two seconds.
        std::string line;
        char buffer[256];
        while (line.find('\n') == std::string::npos && line.size() < 512)
        {
            pollfd readable{client, POLLIN, 0};
            if (::poll(&readable, 1, 2000) <= 0)
                break;
            const ssize_t got = ::read(client, buffer, sizeof(buffer));
            if (got <= 0)
                break;
            line.append(buffer, static_cast<size_t>(got));
        }
        // Without a line break find returns npos and the whole text is kept, so a command ended by
        // closing the sending side also counts.
        line = line.substr(0, line.find('\n'));
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::string reply = Answer(line);
        size_t sent = 0;
        while (sent < reply.size())
        {
            // A send may take only part of the reply, hence the loop. MSG_NOSIGNAL turns a client
            // that has gone away into an error return instead of a SIGPIPE, which by default ends
            // the process.
            const ssize_t wrote =
                ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (wrote <= 0)
                break;
            sent += static_cast<size_t>(wrote);
        }
        ::close(client);
    }
}

} // namespace signin
