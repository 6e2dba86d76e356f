// ostractl: the configuration program's second front end, for the command line. Its verbs work on
// the same config.xml as the desktop program, through the same settings store and the same table
// of keys; reload and restart go through the same service layer.
#pragma once

#include "settings/CLocalSettings.h"

#include <cstdio>
#include <string>
#include <vector>

// The exit statuses, as the manual page lists them.
enum CtlStatus : int
{
    kCtlOk = 0,
    kCtlFailed = 1,    // check found errors; the web server did not come back
    kCtlBadUsage = 2,  // bad usage or a bad value; a verb only root may use
    kCtlFileError = 3, // config.xml cannot be read, or cannot be written
};

// What a verb that writes config.xml or reloads the web server did, for its one line in the
// system log (WriteAdministrationLog).
struct CtlAdminRecord
{
    std::vector<std::string> keys;    // the keys it was asked to change
    std::vector<std::string> changed; // the keys it changed in the file
    std::vector<std::string> steps;   // "saved", "reloaded apache2.service", "reload-failed", ...
};

// What every verb works with.
struct CtlContext
{
    // The directory of config.xml: the program's own, as for the deliverables, unless
    // --config-dir names another.
    std::string configDir;
    FILE* out = stdout;
    FILE* err = stderr;
    // Filled in by the verbs that write or reload; null for the others.
    CtlAdminRecord* record = nullptr;
};

// Adds a step to the context's record, if it keeps one.
void NoteStep(const CtlContext& context, std::string step);

// The verb's line in the system log (facility authpriv, as sudo's): who ran it (the user sudo
// names, else the real user), the verb, the keys asked for and changed (names only, never a
// value), its steps and its outcome by exit status. The environment variable
// OSTRACTL_SYSLOG_SOCKET, for tests, names a datagram socket that takes the line in syslog's
// form instead of the system's log.
void WriteAdministrationLog(const char* verb, const CtlAdminRecord& record, int status);

// The settings store with the raw text of a key as the file holds it, which check reads.
class CCtlSettings : public CLocalSettings
{
public:
    using CLocalSettings::CLocalSettings;
    // The value attribute of the key's property element; false when the file does not hold it.
    bool GetFileText(const char* key, CString& text) { return GetPropertyValue(key, text); }
};

// The secrets: shown as "xxxx", never printed, not set by hand.
bool IsSecretKey(const char* name);

// The value of a key as show prints it: the text as Save writes it, lists joined with ",", a
// secret that is set as "xxxx".
std::string ShownValue(CSettings& settings, const SettingKey& key);

// Loads config.xml for reading. Prints why and returns kCtlFileError when the file is there but
// cannot be read; a missing file gives the defaults (with a note on the error stream when
// `noteMissing`).
int LoadForReading(const CtlContext& context, CCtlSettings& settings, bool noteMissing);

// Saves the settings. Prints why not and returns kCtlFileError when that fails; warns of each key
// that another program changed meanwhile and this save wrote over.
int SaveOrSay(const CtlContext& context, CCtlSettings& settings);

// kCtlOk for root; otherwise prints the desktop program's refusal and returns kCtlBadUsage.
int RequireAdministrator(const CtlContext& context);

// The verbs.
int ShowVerb(const CtlContext& context, bool json);
int GetVerb(const CtlContext& context, const std::string& name);
struct CtlSetRequest
{
    std::vector<std::string> assignments; // KEY=VALUE, as given
    bool reload = false;
    bool restart = false;
};
int SetVerb(const CtlContext& context, const CtlSetRequest& request);
int ReloadVerb(const CtlContext& context);
// The command that reloads the web server on this machine, in double quotes, for the advice
// after a change: "ostractl reload" where systemd answers, else the web servers' own commands.
std::string ReloadAdvice();
struct CtlRotateRequest
{
    bool finish = false; // empty PreviousCookieSecret instead
    bool reload = false;
};
int RotateSecretVerb(const CtlContext& context, const CtlRotateRequest& request);
int RestartVerb(const CtlContext& context);
struct CtlRevokeRequest
{
    std::vector<std::string> users;
    bool list = false;      // print the revocations in force instead
    bool reload = false;    // then reload the web server
    long long margin = 120; // seconds within which every front end has reloaded
};
int RevokeVerb(const CtlContext& context, const CtlRevokeRequest& request);

struct CtlCheckRequest
{
    // The Apache and nginx configuration directories that check looks at (Debian's layout).
    std::string apacheDir = "/etc/apache2";
    std::string nginxDir = "/etc/nginx";
    // The web server's group, when given; otherwise Apache's APACHE_RUN_GROUP, or www-data.
    std::string webGroup;
    // The sign-in service's user, which must read config.xml where it exists (and whose group,
    // where it exists, is the one config.xml should have).
    std::string signinUser = "ostra-signin";
    // Also reach the sign-in service's directory: bind with its service account, try the user
    // search and read the groups. Without it check stays off the network.
    bool directory = false;
};
int CheckVerb(const CtlContext& context, const CtlCheckRequest& request);

struct CtlExplainRequest
{
    std::string url;
    std::string from;          // the client address; empty: none
    std::string cookie;        // the session cookie's value, or a Cookie header
    std::string user;          // mint a cookie for this user
    long long age = 0;         // seconds since the minted cookie was issued
    std::string fetchMode;     // the Sec-Fetch-Mode header; empty: none
    std::string requestedWith; // the X-Requested-With header; empty: none
};
int ExplainVerb(const CtlContext& context, const CtlExplainRequest& request);

// bans and unban: the sign-in service's bans, through its control socket (root only).
struct CtlBansRequest
{
    std::string socket;  // the control socket
    std::string address; // unban only
};
int BansVerb(const CtlContext& context, const CtlBansRequest& request);
int UnbanVerb(const CtlContext& context, const CtlBansRequest& request);

// Looks a key up by its exact name; prints the refusal (with the key of that name in other
// letter case, if there is one) and returns null when there is none.
const SettingKey* FindKeyOrSay(const CtlContext& context, const std::string& name);
