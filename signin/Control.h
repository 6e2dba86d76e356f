#pragma once
// The control socket (ControlProtocol.h): a Unix socket of mode 0600 on which the service answers
// peers running as root (or as the service's own user) only, checked with SO_PEERCRED.

#include "signin/Throttle.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace signin
{

class CControlSocket
{
public:
    // `metrics` gives the answer to "metrics".
    CControlSocket(CThrottle& throttle, std::function<std::string()> metrics)
        : m_throttle(throttle), m_metrics(std::move(metrics))
    {
    }
    ~CControlSocket() { Stop(); }
    CControlSocket(const CControlSocket&) = delete;
    CControlSocket& operator=(const CControlSocket&) = delete;

    bool Start(const std::string& path, std::string& error);
    void Stop();

    // The answer to one command line (without its line end).
    std::string Answer(const std::string& command);

private:
    void Run();

    CThrottle& m_throttle;
    std::function<std::string()> m_metrics;
    std::string m_path;
    int m_fd = -1;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

} // namespace signin
