// ostractl's command line: its verbs and options, parsed with CLI11.
#include "ctl/Ctl.h"

#include "settings/ModuleDirectory.h"

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace
{

const char kVersion[] = "1.2.0.1";

const char kStatusFooter[] = "Exit status: 0 success; 1 check found errors, or the web server "
                             "did not come back; 2 bad usage or a bad value, or a verb that only "
                             "root may use; 3 config.xml cannot be read or written.\n"
                             "See ostractl(8).";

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
    context.configDir = GetModuleDirectory().str();
    app.add_option("--config-dir", context.configDir,
                   "The directory of config.xml (default: the directory of ostractl's own file, "
                   "where the filter's config.xml is)")
        ->type_name("DIR");

    CLI::App* show = app.add_subcommand("show", "Print every setting and its value; the secrets "
                                                "as xxxx");
    bool json = false;
    show->add_flag("--json", json, "Print one JSON object, lists as arrays");

    CLI::App* get = app.add_subcommand("get", "Print one setting's value; a list one entry a "
                                              "line");
    std::string getKey;
    get->add_option("KEY", getKey, "The setting, as config.xml names it (IdleTime, ...)")
        ->required();

    CLI::App* set = app.add_subcommand(
        "set", "Change settings (root only): all are checked by the settings pages' rules before "
               "any is written, and either all are saved or none");
    CtlSetRequest setRequest;
    set->add_option("KEY=VALUE", setRequest.assignments,
                    "A setting and its new value. A list takes its entries separated by commas, "
                    "or in several arguments naming it; KEY= empties it")
        ->required();
    CLI::Option* reloadFlag =
        set->add_flag("--reload", setRequest.reload, "Then reload the web server gracefully");
    set->add_flag("--restart", setRequest.restart,
                  "Then stop and start the web server, as the desktop program's Restart does")
        ->excludes(reloadFlag);

    CLI::App* check = app.add_subcommand(
        "check", "Report what would go wrong with config.xml and the web server's set-up; "
                 "exit status 1 when anything is an error");
    CtlCheckRequest checkRequest;
    check->add_option("--apache-dir", checkRequest.apacheDir, "Apache's configuration directory")
        ->type_name("DIR")
        ->capture_default_str();
    check
        ->add_option("--web-group", checkRequest.webGroup,
                     "The web server's group, which must read config.xml (default: "
                     "APACHE_RUN_GROUP of Apache's envvars, or www-data)")
        ->type_name("GROUP");

    CLI::App* explain = app.add_subcommand(
        "explain", "Run the gate's own decision on config.xml for one request and print the "
                   "verdict, the rule that decided it, the session cookie's fate and the debug "
                   "lines the filter would write");
    CtlExplainRequest explainRequest;
    explain
        ->add_option("URL", explainRequest.url,
                     "The request target as sent (\"/exchange/inbox?x=1\"), or an http:// or "
                     "https:// address")
        ->required();
    explain->add_option("--from", explainRequest.from, "The client address")->type_name("ADDRESS");
    CLI::Option* cookieOption =
        explain
            ->add_option("--cookie", explainRequest.cookie,
                         "The session cookie's value (or a Cookie header holding CORVANE=)")
            ->type_name("VALUE");
    CLI::Option* userOption =
        explain
            ->add_option("--user", explainRequest.user,
                         "Mint a valid session cookie for NAME with the file's CookieSecret, as "
                         "the login pages do (it is never printed)")
            ->type_name("NAME")
            ->excludes(cookieOption);
    explain
        ->add_option("--age", explainRequest.age,
                     "How many seconds ago the minted cookie was issued (default 0)")
        ->type_name("SECONDS")
        ->check(CLI::NonNegativeNumber)
        ->needs(userOption);

    app.add_subcommand("reload", "Reload the web server gracefully (root only), so that the "
                                 "filter reads config.xml again; waits until it runs again");
    app.add_subcommand("restart", "Stop and start the web server (root only), as the desktop "
                                  "program's Restart does; waits until it runs again");

    try
    {
        app.parse(argc, argv);
    }
    catch (const CLI::ParseError& error)
    {
        const int status = app.exit(error);
        return status == 0 ? kCtlOk : kCtlBadUsage;
    }

    if (show->parsed())
        return ShowVerb(context, json);
    if (get->parsed())
        return GetVerb(context, getKey);
    if (set->parsed())
        return SetVerb(context, setRequest);
    if (check->parsed())
        return CheckVerb(context, checkRequest);
    if (explain->parsed())
        return ExplainVerb(context, explainRequest);
    if (app.got_subcommand("reload"))
        return ReloadVerb(context);
    if (app.got_subcommand("restart"))
        return RestartVerb(context);
    return kCtlBadUsage;
}
