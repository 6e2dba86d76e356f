// bans and unban: ask the sign-in service over its control socket, which only root reaches.
#include "ctl/Ctl.h"
#include "signin/ControlProtocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace
{

// Sends one command line and returns the whole answer; false with `error` when the service
// cannot be asked.
bool Ask(const std::string& path, const std::string& command, std::string& reply,
         std::string& error)
{
    // Value-initialising zeroes the whole structure, so no stray stack bytes are left in the
    // unused part of sun_path.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The test is >= because the terminating zero byte must fit as well: with the 108 bytes that
    // Linux gives sun_path, a path of 107 characters passes and one of 108 is refused. The copy of
    // size() + 1 bytes below relies on this.
    if (path.size() >= sizeof(address.sun_path))
    {
        error = "the socket path is too long";
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    {
        // errno is turned into text before close(), which may overwrite it.
        error = std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    const std::string line = command + "\n";
    // MSG_NOSIGNAL makes a peer that has already closed show up as a failed send; without it
    // SIGPIPE would end the tool. A partly sent line counts as a failure too.
    bool ok =
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
    char buffer[4096];
    while (ok)
    {
        pollfd readable{fd, POLLIN, 0};
        // The ten seconds apply to each wait, not to the whole answer, so a reply that keeps
        // arriving in pieces may take longer. A timeout and a poll error are treated alike.
        if (::poll(&readable, 1, 10'000) <= 0)
        {
            ok = false;
            break;
        }
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got < 0)
            ok = false;
        // Zero bytes mean the service closed its end, which is what marks the answer as complete.
        // `ok` stays true then, even if nothing was received.
        if (got <= 0)
            break;
        reply.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    if (!ok)
        error = "no answer";
    return ok;
}

int AskAndPrint(const CtlContext& context, const CtlBansRequest& request,
                const std::string& command)
{
    // The administrator check comes first, so a caller without the rights gets its status before
    // the socket is touched.
    if (int status = RequireAdministrator(context); status != kCtlOk)
        return status;
    std::string reply, error;
    if (!Ask(request.socket, command, reply, error))
    {
        std::cerr << "ostractl: cannot reach the sign-in service at " << request.socket << ": "
                  << error << "\n";
        return kCtlFailed;
    }
    // A refusal is recognised by how the reply starts. It goes to stderr with its "error: " prefix
    // kept and gives a usage status, unlike a service that could not be asked, which gives
    // kCtlFailed.
    if (reply.rfind("error: ", 0) == 0)
    {
        std::cerr << "ostractl: " << reply;
        return kCtlBadUsage;
    }
    std::cout << reply;
    return kCtlOk;
}

} // namespace

int BansVerb(const CtlContext& context, const CtlBansRequest& request)
{
    return AskAndPrint(context, request, signin::kBansCommand);
}

int UnbanVerb(const CtlContext& context, const CtlBansRequest& request)
{
    return AskAndPrint(context, request,
                       std::string(signin::kUnbanCommand) + " " + request.address);
}
