// ostra-signin: the sign-in service. Reads its settings (the Signin* keys) and the site's secret
// from config.xml, listens where SigninListen says (or --listen), and runs until SIGTERM or
// SIGINT, when it answers the sign-ins under way before it ends.
#include "settings/CLocalSettings.h"
#include "signin/Backends.h"
#include "signin/Control.h"
#include "signin/ControlProtocol.h"
#include "signin/Log.h"
#include "signin/Service.h"

#include <CLI/CLI.hpp>

#include <csignal>
#include <pthread.h>
#include <thread>

// Starts things in the order they depend on each other: signal mask, settings, back end, service,
// control socket. A failure in any step after the command line is logged and ends the process with
// 1; a stop by signal returns 0.
int main(int argc, char** argv)
{
    std::string configDir = "/etc/ostragate";
    std::string listen;
    std::string control = signin::kDefaultControlSocket;
    // hardware_concurrency may return 0 when the count is unknown; the default is then 2, as it is
    // on a single core.
    int workers = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
    CLI::App app{"The sign-in service of the gate: serves the login pages under the virtual web "
                 "path behind the front web server."};
    app.add_option("--config-dir", configDir, "The folder of config.xml")->capture_default_str();
    app.add_option("--listen", listen, "unix:PATH or a loopback HOST:PORT; overrides SigninListen");
    app.add_option("--control", control,
                   "The control socket, for root only (bans, unban); empty: none")
        ->capture_default_str();
    app.add_option("--workers", workers, "Threads that ask the back end")
        ->check(CLI::Range(1, 256))
        ->capture_default_str();
    // The macro returns from main itself on a bad argument and also for --help.
    CLI11_PARSE(app, argc, argv);

    // Every thread started from here on leaves these signals to the wait below.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // A thread inherits the mask of the one that creates it, so this must precede every thread
    // start. sigwait also needs the signals blocked: otherwise their default action would end the
    // process without the stops below. One that arrives during start-up stays pending until
    // sigwait takes it.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A write to a socket closed by the other end then fails with an error instead of ending the
    // process, as the directory back end requires.
    std::signal(SIGPIPE, SIG_IGN);

    CLocalSettings settings{CString(configDir)};
    try
    {
        settings.Load();
    }
    catch (const std::exception& error)
    {
        signin::LogError("cannot read %s/config.xml: %s", configDir.c_str(), error.what());
        return 1;
    }
    // Loading can also fail without an exception, so the outcome is checked as well.
    if (settings.GetLoadOutcome() == CLocalSettings::LoadOutcome::Unreadable)
    {
        signin::LogError("cannot read %s/config.xml: %s", configDir.c_str(),
                         settings.GetLoadError().GetString());
        return 1;
    }
    std::string error;
    std::unique_ptr<signin::IAuthBackend> backend = signin::MakeBackend(settings, error);
    if (!backend)
    {
        signin::LogError("no back end: %s", error.c_str());
        return 1;
    }

    signin::ServiceOptions options;
    options.listen = listen.empty() ? std::string(settings.GetSigninListen().view()) : listen;
    options.workers = workers;
    options.failureDelayMs = settings.GetSigninFailureDelay();
    options.limits.pairFailures = settings.GetSigninBanFailures();
    // An address gets four times the failures of a pair: a setting of 5 gives 5 and 20.
    options.limits.addressFailures = 4 * settings.GetSigninBanFailures();
    // The int64_t factor makes the product 64-bit, so a long time does not overflow int: 600
    // becomes 600000.
    options.limits.windowMs = int64_t{1000} * settings.GetSigninBanWindow();
    options.limits.banTimeMs = int64_t{1000} * settings.GetSigninBanTime();

    signin::CSiteConfigStore config(configDir);
    config.Current(); // says at once whether a cookie can be minted
    // Takes over the back end, so `backend` is null from here on. `config` is declared earlier and
    // therefore outlives the service.
    signin::CService service(options, std::move(backend), config);
    if (!service.Start(error))
    {
        signin::LogError("cannot listen on %s: %s", options.listen.c_str(), error.c_str());
        return 1;
    }
    // The callback holds a reference to `service`, so this object is declared after it and
    // destroyed before it.
    signin::CControlSocket controlSocket(service.Throttle(),
                                         [&service] { return service.Metrics(); });
    if (!control.empty() && !controlSocket.Start(control, error))
    {
        signin::LogError("cannot open the control socket: %s", error.c_str());
        // The service is already running at this point and has to be stopped before main returns.
        service.Stop();
        return 1;
    }
    signin::LogInfo("listening on %s, back end %s", options.listen.c_str(),
                    settings.GetSigninBackend().GetString());

    int received = 0;
    sigwait(&signals, &received);
    signin::LogInfo("stopping (signal %d): answering the sign-ins under way", received);
    // Goes first because the control socket still reaches into the service through its throttle
    // and metrics.
    controlSocket.Stop();
    service.Stop();
    signin::LogInfo("stopped");
    return 0;
}
