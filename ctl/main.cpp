// ostractl's command line: its verbs and options, parsed with CLI11.
#include "ctl/Ctl.h"

#include "settings/ModuleDirectory.h"
#include "signin/ControlProtocol.h"

#include <CLI/CLI.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{

// The build has to define OSTRA_PRODUCT_VERSION as a string literal, since it initialises an array
// here; main appends it to the program's name for --version.
const char kVersion[] = OSTRA_PRODUCT_VERSION;

// The numbers are typed out by hand, so a change to the kCtl status values, or to which failure
// returns which of them, has to be made in this text as well.
const char kStatusFooter[] = "Exit status: 0 success; 1 check found errors, or the web server "
                             "did not come back; 2 bad usage or a bad value, or a verb that only "
                             "root may use; 3 config.xml cannot be read or written (after reload: "
                             "the filter kept its settings).\n"
                             "See ostractl(8).";

// What a verb runs once the command line is parsed.
using VerbRun = std::function<int()>;

// Adds a verb's arguments and options to its subcommand, bound to the verb's own request, and
// returns what runs it.
using VerbSetUp = VerbRun (*)(CLI::App& verb, const CtlContext& context);

// The pattern of the set-up functions below: options are bound now, main parses later, and the
// returned function then hands the filled-in values to the verb. The context is captured by
// reference because it is main's own object: --config-dir and the record are put into it after
// this function has returned, and a copy would miss them.
VerbRun SetUpShow(CLI::App& verb, const CtlContext& context)
{
    // CLI11 keeps a reference to the bool and writes it while parsing, after this function has
    // ended, so a plain local would dangle. The shared_ptr copied into the returned lambda keeps
    // it alive until the verb has run.
    auto json = std::make_shared<bool>(false);
    verb.add_flag("--json", *json, "Print one JSON object, lists as arrays");
    return [&context, json] { return ShowVerb(context, *json); };
}

VerbRun SetUpGet(CLI::App& verb, const CtlContext& context)
{
    auto key = std::make_shared<std::string>();
    verb.add_option("KEY", *key, "The setting, as config.xml names it (IdleTime, ...)")->required();
    return [&context, key] { return GetVerb(context, *key); };
}

VerbRun SetUpSet(CLI::App& verb, const CtlContext& context)
{
    auto request = std::make_shared<CtlSetRequest>();
    verb.add_option("KEY=VALUE", request->assignments,
                    "A setting and its new value. A list takes its entries separated by commas, "
                    "or in several arguments naming it; KEY= empties it")
        ->required();
    // The pointer is kept for the excludes below. In CLI11 an exclusion works in both directions,
    // so stating it once, at --restart, is enough: giving both flags is a parse error and SetVerb
    // does not run.
    CLI::Option* reload =
        verb.add_flag("--reload", request->reload, "Then reload the web server gracefully");
    verb.add_flag("--restart", request->restart,
                  "Then stop and start the web server, as the desktop program's Restart does")
        ->excludes(reload);
    return [&context, request] { return SetVerb(context, *request); };
}

VerbRun SetUpCheck(CLI::App& verb, const CtlContext& context)
{
    // The defaults are the values a new CtlCheckRequest holds: capture_default_str copies the
    // field's current value into the help text, so a default changed in the struct shows up there
    // by itself. --web-group captures none; its help describes the default in words.
    auto request = std::make_shared<CtlCheckRequest>();
    verb.add_option("--apache-dir", request->apacheDir, "Apache's configuration directory")
        ->type_name("DIR")
        ->capture_default_str();
    verb.add_option("--nginx-dir", request->nginxDir, "nginx's configuration directory")
        ->type_name("DIR")
        ->capture_default_str();
    verb.add_option("--web-group", request->webGroup,
                    "The web server's group, which should not read config.xml unless the sample "
                    "login pages need it (default: APACHE_RUN_GROUP of Apache's envvars, or "
                    "www-data)")
        ->type_name("GROUP");
    verb.add_option("--signin-user", request->signinUser,
                    "The sign-in service's user, which must read config.xml where it exists")
        ->type_name("USER")
        ->capture_default_str();
    verb.add_flag("--directory", request->directory,
                  "Also reach the sign-in service's directory (SigninLdapUri): bind with its "
                  "service account, try the user search without any user's password and read "
                  "every group named");
    return [&context, request] { return CheckVerb(context, *request); };
}

VerbRun SetUpExplain(CLI::App& verb, const CtlContext& context)
{
    auto request = std::make_shared<CtlExplainRequest>();
    verb.add_option("URL", request->url,
                    "The request target as sent (\"/exchange/inbox?x=1\"), or an http:// or "
                    "https:// address")
        ->required();
    verb.add_option("--from", request->from, "The client address")->type_name("ADDRESS");
    CLI::Option* cookie =
        verb.add_option("--cookie", request->cookie,
                        "The session cookie's value (or a Cookie header holding CORVANE=)")
            ->type_name("VALUE");
    CLI::Option* user =
        verb.add_option("--user", request->user,
                        "Mint a valid session cookie for NAME with the file's CookieSecret, as "
                        "the login pages do (it is never printed)")
            ->type_name("NAME")
            ->excludes(cookie);
    verb.add_option("--fetch-mode", request->fetchMode,
                    "The request's Sec-Fetch-Mode header (navigate, cors, no-cors, ...)")
        ->type_name("MODE");
    verb.add_option("--requested-with", request->requestedWith,
                    "The request's X-Requested-With header (XMLHttpRequest)")
        ->type_name("VALUE");
    // An age has a meaning only for a cookie minted here, hence needs(user). As --user excludes
    // --cookie, "--cookie VALUE --age 30" is refused with or without --user, while "--user NAME
    // --age 30" is accepted.
    verb.add_option("--age", request->age,
                    "How many seconds ago the minted cookie was issued (default 0)")
        ->type_name("SECONDS")
        ->check(CLI::NonNegativeNumber)
        ->needs(user);
    return [&context, request] { return ExplainVerb(context, *request); };
}

VerbRun SetUpRotateSecret(CLI::App& verb, const CtlContext& context)
{
    // The two flags may be combined: --finish selects the step in RotateSecretVerb, and --reload
    // follows either step once the file is saved. With no rotation under way, --finish returns
    // before the reload.
    auto request = std::make_shared<CtlRotateRequest>();
    verb.add_flag("--finish", request->finish,
                  "End the rotation: empty PreviousCookieSecret, once the sessions signed with "
                  "it have moved over or expired");
    verb.add_flag("--reload", request->reload, "Then reload the web server gracefully");
    return [&context, request] { return RotateSecretVerb(context, *request); };
}

VerbRun SetUpRevoke(CLI::App& verb, const CtlContext& context)
{
    auto request = std::make_shared<CtlRevokeRequest>();
    // Not marked required, because --list needs no names. The parser therefore also accepts
    // neither of them, or both together, and RevokeVerb receives the fields as given.
    verb.add_option("USER", request->users, "The users whose sessions end (as they sign in)");
    verb.add_flag("--list", request->list, "Print the revocations in force");
    verb.add_option("--margin", request->margin,
                    "Seconds within which every front end has the file and has reloaded "
                    "(default 120)")
        ->type_name("SECONDS")
        ->check(CLI::Range(0LL, 86400LL));
    verb.add_flag("--reload", request->reload, "Then reload the web server gracefully");
    return [&context, request] { return RevokeVerb(context, *request); };
}

// There is nothing to bind; the unused parameter stays so that the function matches VerbSetUp and
// fits into kVerbs.
VerbRun SetUpReload(CLI::App&, const CtlContext& context)
{
    return [&context] { return ReloadVerb(context); };
}

VerbRun SetUpRestart(CLI::App&, const CtlContext& context)
{
    return [&context] { return RestartVerb(context); };
}

void AddControlSocket(CLI::App& verb, CtlBansRequest& request)
{
    // This has to come before add_option: capture_default_str takes the value the field has at
    // that moment, and a later assignment would be missing from the help. CLI11 keeps a reference
    // to the field, so the request must outlive parsing, as the callers' shared_ptr sees to.
    request.socket = signin::kDefaultControlSocket;
    verb.add_option("--socket", request.socket, "The sign-in service's control socket")
        ->type_name("PATH")
        ->capture_default_str();
}

VerbRun SetUpBans(CLI::App& verb, const CtlContext& context)
{
    auto request = std::make_shared<CtlBansRequest>();
    AddControlSocket(verb, *request);
    return [&context, request] { return BansVerb(context, *request); };
}

VerbRun SetUpUnban(CLI::App& verb, const CtlContext& context)
{
    auto request = std::make_shared<CtlBansRequest>();
    verb.add_option("ADDRESS", request->address,
                    "The client address (an IPv6 address lifts its /64)")
        ->required();
    AddControlSocket(verb, *request);
    return [&context, request] { return UnbanVerb(context, *request); };
}

// The verbs, in the order of the usage text. A new verb is one row here (and its entry in the
// manual page and the bash completion, which the tests compare with this list).
struct CtlVerb
{
    // Serves both as the word typed on the command line and as the name handed to
    // WriteAdministrationLog.
    const char* name;
    const char* description;
    VerbSetUp setUp;
    // Rows that leave it out get false, and main then sets up no record for them. bans is such a
    // row although it is for root, since it only lists; unban is marked because it lifts bans.
    bool administers = false; // writes config.xml or reloads: one line in the system log
};

const CtlVerb kVerbs[] = {
    {"show", "Print every setting and its value; the secrets as xxxx", SetUpShow},
    {"get", "Print one setting's value; a list one entry a line", SetUpGet},
    {"set",
     "Change settings (root only): all are checked by the settings pages' rules before any is "
     "written, and either all are saved or none",
     SetUpSet, true},
    {"check",
     "Report what would go wrong with config.xml and the web server's set-up; exit status 1 "
     "when anything is an error",
     SetUpCheck},
    {"explain",
     "Run the gate's own decision on config.xml for one request and print the verdict, the rule "
     "that decided it, the session cookie's fate and the debug lines the filter would write",
     SetUpExplain},
    {"rotate-secret",
     "Draw a new CookieSecret (root only), keeping the one it replaces as PreviousCookieSecret "
     "so that nobody is signed out, and print the next steps; --finish empties "
     "PreviousCookieSecret",
     SetUpRotateSecret, true},
    {"revoke",
     "End every session that exists now of the users named (root only): a cut-off in "
     "RevokedSessions, within the margin by which every front end has reloaded; --list prints "
     "those in force",
     SetUpRevoke, true},
    {"reload",
     "Reload the web server gracefully (root only), so that the filter reads config.xml again; "
     "waits until it runs again",
     SetUpReload, true},
    {"restart",
     "Stop and start the web server (root only), as the desktop program's Restart does; waits "
     "until it runs again",
     SetUpRestart, true},
    {"bans",
     "List the sign-in service's active bans (root only): address, user (- for the whole "
     "address) and seconds left",
     SetUpBans},
    {"unban", "Lift the sign-in service's bans of one client address (root only)", SetUpUnban,
     true},
};

} // namespace

int main(int argc, char** argv)
{
    CLI::App app("Shows, checks and changes the settings of Ostragate (config.xml), explains the "
                 "gate's decisions and reloads the web server.",
                 "ostractl");
    app.footer(kStatusFooter);
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("ostractl ") + kVersion);

    CtlContext context;
    // Set before parsing, so that it stands when --config-dir is not given. That option belongs to
    // the program and not to a verb, so it goes before the verb's name: "ostractl --config-dir DIR
    // show".
    context.configDir = GetModuleDirectory().str();
    app.add_option("--config-dir", context.configDir,
                   "The directory of config.xml (default: the directory of ostractl's own file, "
                   "where the filter's config.xml is)")
        ->type_name("DIR");

    // Filled in the order of kVerbs, so index i means the same verb in both; the loop after
    // parsing relies on it. The App pointers belong to app and stay valid as long as it does.
    std::vector<std::pair<CLI::App*, VerbRun>> verbs;
    for (const CtlVerb& verb : kVerbs)
    {
        CLI::App* command = app.add_subcommand(verb.name, verb.description);
        // The set-up runs for every verb, chosen or not, and before anything is parsed. It may
        // only bind options; work that reads their values belongs in the function it returns.
        verbs.emplace_back(command, verb.setUp(*command, context));
    }

    try
    {
        // Parsing fills the bound requests but runs no verb. The verbs run after the try block, so
        // their results do not pass through app.exit.
        app.parse(argc, argv);
    }
    catch (const CLI::ParseError& error)
    {
        // --help and --version also arrive here as exceptions; app.exit prints their text and
        // returns 0. For real errors it returns CLI11's own codes, such as 106 for a missing KEY,
        // which are folded into the one status the footer documents.
        const int status = app.exit(error);
        return status == 0 ? kCtlOk : kCtlBadUsage;
    }

    for (size_t i = 0; i < verbs.size(); ++i)
    {
        if (!verbs[i].first->parsed())
            continue;
        if (!kVerbs[i].administers)
            return verbs[i].second();
        // The verb sees the record through its reference to context and fills it in as it goes.
        // The record lives until this block returns, so the pointer is valid for the whole run.
        CtlAdminRecord record;
        context.record = &record;
        const int status = verbs[i].second();
        // Called whatever the status, so a run that was refused or failed is handed over too, with
        // as much of the record as the verb had filled in.
        WriteAdministrationLog(kVerbs[i].name, record, status);
        return status;
    }
    // Not expected to be reached: require_subcommand(1) already turns a command line without a
    // verb into a parse error.
    return kCtlBadUsage;
}
