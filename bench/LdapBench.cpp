// Sign-ins per second of the directory back end against a local slapd (started here, as the
// tests start it), with its kept connections, beside one bare bind on a kept connection: the
// difference is what the back end adds over the directory's own work.
#include "signin/ldap/LdapBackend.h"
#include "tests/signin/ldap/Slapd.h"

#include <benchmark/benchmark.h>
#include <ldap.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>

namespace
{

CSlapd& Server()
{
    static const std::unique_ptr<CSlapd> server = []
    {
        ::signal(SIGPIPE, SIG_IGN);
        return std::make_unique<CSlapd>(CSlapd::Setup{});
    }();
    return *server;
}

signin::LdapOptions Options(bool search)
{
    signin::LdapOptions options;
    options.uris = {Server().Uri()};
    options.caFile = Server().CaFile();
    if (search)
    {
        options.searchBase = "ou=people,dc=example,dc=org";
        options.bindDn = "cn=reader,dc=example,dc=org";
        options.bindPasswordFile = Server().Directory() + "/bench-reader.pw";
        std::ofstream(options.bindPasswordFile) << "reader-pw\n";
        ::chmod(options.bindPasswordFile.c_str(), 0600);
    }
    else
        options.userDnTemplate = "uid={user},ou=people,dc=example,dc=org";
    return options;
}

// One simple bind after another on one StartTLS connection: the directory's own cost.
void BM_BareBind(benchmark::State& state)
{
    LDAP* ld = nullptr;
    ldap_initialize(&ld, Server().Uri().c_str());
    const int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, Server().CaFile().c_str());
    const int demand = LDAP_OPT_X_TLS_DEMAND;
    ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    const int server = 0;
    ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &server);
    if (ldap_start_tls_s(ld, nullptr, nullptr) != LDAP_SUCCESS)
    {
        state.SkipWithError("StartTLS failed");
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        return;
    }
    char password[] = "alice-pw";
    berval credentials{sizeof password - 1, password};
    for (auto _ : state)
    {
        if (ldap_sasl_bind_s(ld, "uid=Alice,ou=people,dc=example,dc=org", LDAP_SASL_SIMPLE,
                             &credentials, nullptr, nullptr, nullptr) != LDAP_SUCCESS)
            state.SkipWithError("bind failed");
    }
    state.SetItemsProcessed(state.iterations());
    ldap_unbind_ext_s(ld, nullptr, nullptr);
}
BENCHMARK(BM_BareBind)->UseRealTime();

// A whole sign-in: DN template (bind, then the entry read for the name) or search then bind.
void SignIn(benchmark::State& state, bool search, const char* password, signin::AuthResult want)
{
    static std::unique_ptr<signin::IAuthBackend> backends[2];
    if (state.thread_index() == 0 && !backends[search])
    {
        std::string error;
        backends[search] = signin::MakeLdapBackend(Options(search), error);
    }
    for (auto _ : state)
    {
        if (!backends[search] || backends[search]->Authenticate("alice", password).result != want)
            state.SkipWithError("unexpected answer");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SignInByTemplate(benchmark::State& state)
{
    SignIn(state, false, "alice-pw", signin::AuthResult::Ok);
}
void BM_SignInBySearch(benchmark::State& state)
{
    SignIn(state, true, "alice-pw", signin::AuthResult::Ok);
}
void BM_WrongPasswordBySearch(benchmark::State& state)
{
    SignIn(state, true, "wrong", signin::AuthResult::BadCredentials);
}
BENCHMARK(BM_SignInByTemplate)->UseRealTime();
BENCHMARK(BM_SignInBySearch)->UseRealTime();
BENCHMARK(BM_WrongPasswordBySearch)->UseRealTime();
BENCHMARK(BM_SignInBySearch)->Threads(4)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
