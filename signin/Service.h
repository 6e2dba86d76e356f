#pragma once
// The sign-in service: an HTTP server (libmicrohttpd) behind the front web server that serves
// the login pages under the virtual web path and signs users in through one back end.
//
// A sign-in attempt never holds a server thread while it waits: its connection is suspended,
// the back end is asked on a worker thread, and the answer is sent when it is due. Every refusal
// (wrong password, unknown user, throttled) is due at one jittered floor after the request came
// in, so its timing tells nothing.

#include "signin/AuthBackend.h"
#include "signin/SiteConfig.h"
#include "signin/Throttle.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct MHD_Daemon;
struct MHD_Connection;
struct MHD_Response;

namespace signin
{

struct ServiceOptions
{
    // "unix:/path/to.sock" or "HOST:PORT" (loopback addresses only: the service trusts the
    // front server's client headers on its socket).
    std::string listen;
    ThrottleLimits limits;
    int64_t failureDelayMs = 400; // the floor of every refusal; a jitter of up to a fifth adds
    int workers = 4;              // threads that ask the back end
};

class CService
{
public:
    CService(ServiceOptions options, std::unique_ptr<IAuthBackend> backend,
             CSiteConfigStore& config);
    ~CService();
    CService(const CService&) = delete;
    CService& operator=(const CService&) = delete;

    // Binds the socket and starts serving; false with `error` when it cannot.
    bool Start(std::string& error);
    // Stops taking connections, answers the attempts under way, then stops.
    void Stop();

    CThrottle& Throttle() { return m_throttle; }
    // The counters in Prometheus's text format: attempts by result, the back end's latency.
    std::string Metrics() const;

    // The results of the audit lines, in the order the counters are kept.
    static constexpr const char* kResults[] = {"ok",        "bad-credentials", "account-refused",
                                               "throttled", "backend-error",   "refused-csrf",
                                               "bad-input"};
    static constexpr int64_t kLatencyBucketsMs[] = {5, 10, 25, 50, 100, 250, 500, 1000, 2500, 5000};

    // For the server's callbacks.
    struct Request;
    int OnRequest(MHD_Connection* connection, const char* url, const char* method,
                  const char* uploadData, size_t* uploadSize, Request*& request);
    void OnCompleted(Request* request);

private:
    // Queues `response` (and releases it), closing the connection after it while stopping.
    int Queue(MHD_Connection* connection, unsigned status, MHD_Response* response);
    // Until no connection is suspended, however long a back end takes (each has its own time
    // limit; the service manager's stop timeout bounds the rest), saying so every 30 s.
    void WaitForSignIns();
    // Until the server holds no connection (answers being written), for at most `limit`.
    void WaitForConnections(std::chrono::milliseconds limit);
    int Dispatch(MHD_Connection* connection, const char* url, const char* method, Request& request);
    int SignIn(MHD_Connection* connection, Request& request, const std::string& page);
    void Decide(MHD_Connection* connection, Request* request);
    // Sends `request`'s response when `dueMs` comes (now, when it has passed).
    void AnswerAt(MHD_Connection* connection, Request* request, int64_t dueMs);
    int64_t FailureDue(const Request& request);
    // The audit line of an attempt, counted.
    void Audit(const Request& request, std::string_view user, const char* result);
    void ObserveBackend(int64_t ms);

    void RunWorker();
    void RunTimer();
    void Submit(std::function<void()> job);
    void At(int64_t dueMs, std::function<void()> job);

    const ServiceOptions m_options;
    const std::unique_ptr<IAuthBackend> m_backend;
    CSiteConfigStore& m_config;
    CThrottle m_throttle;
    MHD_Daemon* m_daemon = nullptr;
    int m_listenFd = -1;
    std::string m_socketPath; // a Unix socket's file, removed on Stop

    std::mutex m_mutex;
    std::condition_variable m_workReady;
    std::condition_variable m_timerChanged;
    std::condition_variable m_idle;
    std::deque<std::function<void()>> m_jobs;
    std::multimap<int64_t, std::function<void()>> m_timers;
    int m_suspended = 0;    // connections waiting for their answer
    bool m_closing = false; // no connection may be suspended any more: the server stops
    bool m_stopping = false;
    std::atomic<bool> m_draining{false}; // stopping: every answer closes its connection
    std::vector<std::thread> m_threads;

    std::atomic<uint64_t> m_attempts[std::size(kResults)] = {};
    std::atomic<uint64_t> m_latencyBuckets[std::size(kLatencyBucketsMs)] = {};
    std::atomic<uint64_t> m_latencyCount{0};
    std::atomic<int64_t> m_latencySumMs{0};
};

// Milliseconds of a monotonic clock.
int64_t NowMs();

} // namespace signin
