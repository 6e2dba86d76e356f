// check: reads config.xml as the filter does and reports what would go wrong, one line each.
#include "ctl/Ctl.h"
#include "platform/text/TextBytes.h"

#include "settings/AddressEntry.h"
#include "settings/SettingKeys.h"
#include "settings/SettingList.h"
#include "signin/ldap/LdapBackend.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <grp.h>
#include <initializer_list>
#include <pwd.h>
#include <sstream>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// The numeric value of a level is the index into both the printed names and the counters of
// CFindings, so a new level has to be added in the same position in both arrays.
enum class Level
{
    Error,
    Warning,
    Note,
};

// Collects the result of one run: each finding is printed at once as one line and counted by
// level, and CheckVerb reads the counts at the end for the summary and the exit status. It keeps a
// reference to the context, so the context must outlive it.
class CFindings
{
public:
    explicit CFindings(const CtlContext& context) : m_context(context) {}

    void Add(Level level, const std::string& text)
    {
        // In the order of Level: Add(Level::Warning, "x") takes index 1, prints "warning: x" and
        // raises m_counts[1].
        static const char* const kNames[] = {"error", "warning", "note"};
        std::fprintf(m_context.out, "%s: %s\n", kNames[static_cast<int>(level)], text.c_str());
        ++m_counts[static_cast<int>(level)];
    }
    int Count(Level level) const { return m_counts[static_cast<int>(level)]; }

private:
    const CtlContext& m_context;
    int m_counts[3] = {0, 0, 0};
};

// Declared apart from its definition to carry the attribute, which lets the compiler check the
// arguments against the format. The arguments are C varargs, so a std::string has to be passed
// through c_str().
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    CString text;
    text.FormatV(format, args);
    va_end(args);
    return text.str();
}

// Keeps the permission bits with set-user-ID, set-group-ID and sticky, and drops the file type: a
// regular file's 0100640 becomes "0640".
std::string ModeText(mode_t mode) { return Format("%04o", static_cast<unsigned>(mode & 07777)); }

// Falls back to the bare number when an ID has no name, so a file left by a deleted account still
// gives a usable text such as "1003:root". The names are copied into the result because getpwuid
// and getgrgid return storage that later lookups may overwrite.
std::string OwnerText(const struct stat& st)
{
    const struct passwd* user = getpwuid(st.st_uid);
    const struct group* group = getgrgid(st.st_gid);
    std::string text = user != nullptr ? user->pw_name : std::to_string(st.st_uid);
    text += ":";
    text += group != nullptr ? group->gr_name : std::to_string(st.st_gid);
    return text;
}

// Resolves links and relative parts. An empty result means that the path could not be resolved,
// for example because the file does not exist; CheckFilterPaths relies on that to tell a missing
// file from a present one.
std::string RealPath(const std::string& path)
{
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr)
        return std::string();
    return resolved;
}

// A variable of Apache's envvars file ("export APACHE_RUN_GROUP=www-data"), or empty.
std::string EnvvarsValue(const std::string& apacheDir, const std::string& name)
{
    // A file that is missing or cannot be opened makes the first getline fail, so the result is
    // empty and the caller goes on to its own default.
    std::ifstream file(apacheDir + "/envvars");
    std::string line;
    const std::string prefix = "export " + name + "=";
    while (std::getline(file, line))
    {
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, prefix.size(), prefix) != 0)
            continue;
        // The value is cut at the first blank or "#" before the quotes come off: the rest of the
        // line "\"www-data\" # group" becomes "\"www-data\"" and then "www-data".
        std::string value = line.substr(start + prefix.size());
        value = value.substr(0, value.find_first_of(" \t#"));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\''))
            value = value.substr(1, value.size() - 2);
        // A value that refers to another variable would need a shell to expand it, so it is passed
        // over and the search goes on with the following lines.
        if (value.find('$') == std::string::npos)
            return value;
    }
    return std::string();
}

// A user as the kernel checks its access: its uid and every group it is in.
struct Reader
{
    // The initial value stands for no user: Permits then finds no owner match and decides by the
    // groups or by the bits for others.
    uid_t uid = static_cast<uid_t>(-1);
    std::vector<gid_t> groups;
};

// The user `name` with its groups (and `extraGroup` besides, when it is not -1); false when
// there is no such user and no extra group.
bool ReaderOf(const std::string& name, gid_t extraGroup, Reader& reader)
{
    // CheckAccess uses one Reader for two users in turn; without this reset the second would keep
    // the groups of the first.
    reader = Reader{};
    // Added before the user is looked up, so that a known group can still be judged when the user
    // name does not exist. The uid then stays -1 and the result is true.
    if (extraGroup != static_cast<gid_t>(-1))
        reader.groups.push_back(extraGroup);
    const struct passwd* user = getpwnam(name.c_str());
    if (user == nullptr)
        return !reader.groups.empty();
    reader.uid = user->pw_uid;
    // getgrouplist takes the room in the array through count and gives back the number of groups.
    // With more than 64 it returns a negative value and the number needed, and the second call
    // runs with an array of that size.
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0)
    {
        groups.resize(static_cast<size_t>(count));
        getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count);
    }
    // Cuts the array to the groups really filled in. The unused elements are zero and would
    // otherwise count as membership of group 0, root's group.
    groups.resize(static_cast<size_t>(std::max(count, 0)));
    reader.groups.insert(reader.groups.end(), groups.begin(), groups.end());
    return true;
}

// Whether `reader` has `permission` (4 read, 1 search) on `st`.
bool Permits(const struct stat& st, const Reader& reader, unsigned permission)
{
    // As in the kernel, the first class that fits decides alone: an owner whose own bits lack the
    // permission is refused even if the group or others have it. With mode 0640 and permission 4,
    // the owner gives 6 & 4 = 4 and a group member 4 & 4 = 4, both allowed, while anyone else
    // gives 0 & 4 = 0.
    if (st.st_uid == reader.uid)
        return ((st.st_mode >> 6) & permission) == permission;
    if (std::find(reader.groups.begin(), reader.groups.end(), st.st_gid) != reader.groups.end())
        return ((st.st_mode >> 3) & permission) == permission;
    return (st.st_mode & permission) == permission;
}

// Why `reader` cannot read the file at `real` (its resolved path, with `st` its status): a
// directory on the way that does not let it through, or the file's own owner and mode; empty
// when it can.
std::string Unreadable(const std::string& real, const struct stat& st, const Reader& reader)
{
    // Starts after the leading slash and tests each directory prefix for search permission:
    // "/a/b/config.xml" tests "/a" and then "/a/b". The first one that refuses is the answer,
    // since nothing below it can be reached. A prefix whose status cannot be read is passed over.
    for (size_t slash = real.find('/', 1); slash != std::string::npos;
         slash = real.find('/', slash + 1))
    {
        const std::string dir = real.substr(0, slash);
        struct stat dirStat;
        if (stat(dir.c_str(), &dirStat) == 0 && !Permits(dirStat, reader, 1))
            return Format("the directory %s (%s, mode %s) does not let it through", dir.c_str(),
                          OwnerText(dirStat).c_str(), ModeText(dirStat.st_mode).c_str());
    }
    // Only reached when the directories let the reader through; the file itself needs read
    // permission, not search.
    if (!Permits(st, reader, 4))
        return Format("%s, mode %s", OwnerText(st).c_str(), ModeText(st.st_mode).c_str());
    return std::string();
}

// Whether the sample login pages (ostragate-samples), which run as the web server's user, are
// enabled: their SetEnv (Apache) or fastcgi_param (nginx) OSTRAGATE_DIR in the enabled files.
bool SamplePagesEnabled(const CtlCheckRequest& request);

// ---- the file

// Who may read the file: its owner and group, and the sign-in service, which mints the cookie;
// not the web server's user, under which every CGI or PHP program of the server runs (the web
// servers read the file as root before they drop privileges), unless the sample login pages
// need it.
void CheckAccess(CFindings& findings, const std::string& path, const CtlCheckRequest& request)
{
    // A missing file is no finding here, because CheckVerb reports it from the load outcome. The
    // status is that of a link's target, the same file that the resolved path below names.
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    // Kept for the web server's check further down, which stays silent when this error has already
    // been given. Readable and writable by everyone give one finding between them, since the same
    // chmod takes both away.
    const bool everyone = (st.st_mode & S_IROTH) != 0;
    if (everyone)
        findings.Add(Level::Error,
                     Format("%s is readable by every user (mode %s): whoever reads CookieSecret "
                            "can sign in as any user; run: chmod o-rwx %s",
                            path.c_str(), ModeText(st.st_mode).c_str(), path.c_str()));
    else if ((st.st_mode & S_IWOTH) != 0)
        findings.Add(Level::Error,
                     Format("%s is writable by every user (mode %s): run: chmod o-rwx %s",
                            path.c_str(), ModeText(st.st_mode).c_str(), path.c_str()));

    // The directory is needed beside the file because the suggested command changes the group of
    // both: a group that may read the file still needs to pass through its directory.
    const std::string real = RealPath(path);
    const std::string dir = real.substr(0, real.rfind('/'));
    // The sign-in user's name is looked up as a group name too. Where no such group exists, the
    // advice names root's group, so that the printed command does not fail on an unknown group.
    const struct group* signinGroup = getgrnam(request.signinUser.c_str());
    const std::string ownGroup = signinGroup != nullptr ? request.signinUser : "root";
    const std::string chgrp = Format("chgrp %s %s %s && chmod 0640 %s", ownGroup.c_str(),
                                     dir.c_str(), real.c_str(), real.c_str());

    // The sign-in service, where it is installed.
    Reader reader;
    // No extra group is passed, so this is false when the user does not exist, and a machine
    // without the sign-in service gets no finding about it.
    if (ReaderOf(request.signinUser, static_cast<gid_t>(-1), reader))
    {
        const std::string why = Unreadable(real, st, reader);
        if (!why.empty())
            findings.Add(Level::Error,
                         Format("the sign-in service's user %s cannot read %s (%s): it mints no "
                                "session cookie; run: %s",
                                request.signinUser.c_str(), path.c_str(), why.c_str(),
                                chgrp.c_str()));
    }

    // The group is taken from the request first, then from Apache's envvars file, then the
    // default. The user comes from the envvars file or else has the group's name, so with neither
    // given both are "www-data".
    std::string groupName = request.webGroup;
    if (groupName.empty())
        groupName = EnvvarsValue(request.apacheDir, "APACHE_RUN_GROUP");
    if (groupName.empty())
        groupName = "www-data";
    const struct group* group = getgrnam(groupName.c_str());
    std::string userName = EnvvarsValue(request.apacheDir, "APACHE_RUN_USER");
    if (userName.empty())
        userName = groupName;
    // The group counts even if the user is not listed as a member of it, because a web server can
    // be set to run with that group. If neither the user nor the group exists, there is nobody to
    // judge.
    if (!ReaderOf(userName, group != nullptr ? group->gr_gid : static_cast<gid_t>(-1), reader))
        return;
    const std::string why = Unreadable(real, st, reader);
    const bool samples = SamplePagesEnabled(request);
    // Reading is wanted exactly when the sample pages are enabled, so two of the four combinations
    // are reported: readable without samples, and unreadable with them. Readable with samples, and
    // unreadable without, are the intended states.
    if (why.empty() && !samples && !everyone)
        findings.Add(Level::Warning,
                     Format("the web server's user %s can read %s (%s, mode %s): so can every "
                            "CGI or PHP program of the server, and whoever reads CookieSecret "
                            "can sign in as any user; the web servers read the file as root and "
                            "the sign-in service through its own group, so unless login pages "
                            "of your own run as %s, run: %s",
                            userName.c_str(), path.c_str(), OwnerText(st).c_str(),
                            ModeText(st.st_mode).c_str(), userName.c_str(), chgrp.c_str()));
    else if (!why.empty() && samples)
        findings.Add(Level::Warning,
                     Format("the sample login pages (ostragate-samples) are enabled and run as "
                            "the web server's user %s, which cannot read %s (%s): they mint no "
                            "session cookie; for a trial run: adduser %s %s, then restart the "
                            "web server (in production, use the sign-in service, "
                            "ostragate-signin)",
                            userName.c_str(), path.c_str(), why.c_str(), userName.c_str(),
                            ownGroup.c_str()));
}

// How an ExcludedAddresses entry's meaning changed since entries were compared with the
// beginning of the client address as text, or empty when it did not.
std::string MeaningChanged(const std::string& entry)
{
    // Only a complete single address goes on to the text comparison below. An invalid entry gives
    // nothing here because CheckLists reports it through AddressEntryProblem, and an entry that is
    // itself the beginning of an IPv4 address counts as unchanged.
    const CAddressEntry read = ReadAddressEntry(entry);
    switch (read.form)
    {
    case EAddressEntryForm::kInvalid:
        return std::string();
    case EAddressEntryForm::kCidr:
        return "it used to match no client address (it was compared with the beginning of the "
               "address as text); it now covers its network";
    case EAddressEntryForm::kIPv4Beginning:
        return std::string();
    case EAddressEntryForm::kAddress:
        break;
    }
    if (entry.find(':') == std::string::npos)
    {
        // An IPv4 address whose last part can take another digit: "10.1.2.3" also covered
        // 10.1.2.30 to 10.1.2.39.
        const std::string last = entry.substr(entry.rfind('.') + 1);
        if (last != "0" && std::stoi(last) * 10 <= 255)
            return "it used to cover every address that begins with it as text (" + entry +
                   "0, ...); it now covers that address only";
        return std::string();
    }
    // An IPv6 address as servers write client addresses (lower case) whose text could go on:
    // "2001:db8::1" also covered 2001:db8::1a, "2001:db8::" every address beginning so.
    std::string lowered = entry;
    // The cast matters because tolower is undefined for a negative char value other than EOF.
    for (char& ch : lowered)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Tested before the length of the last group: an entry with upper-case letters matched nothing
    // as text, so the question of what else it covered does not arise.
    if (lowered != entry)
        return "it used to match no client address (servers write IPv6 addresses in lower "
               "case); it now covers that address";
    const size_t colon = entry.rfind(':');
    // A group of an IPv6 address has at most four hexadecimal digits. "2001:db8::12" has two after
    // the last colon and could go on, while "2001:db8::1234" has four and could not, so its
    // meaning is the same as before.
    if (entry.back() == ':' || entry.size() - colon - 1 < 4)
        return "it used to cover every address that begins with it as text; it now covers that "
               "address only (write a network in CIDR notation, such as 2001:db8::/32)";
    return std::string();
}

// Why the gate would never match `entry` of list `key`, or empty.
std::string NeverMatches(const char* key, const std::string& entry)
{
    if (std::strcmp(key, "ExcludedAddresses") == 0)
        return AddressEntryProblem(entry);
    // An entry "mail" gets this reason, while "/mail" passes and gives an empty result.
    if (entry.empty() || entry[0] != '/')
        return "every request path begins with \"/\"";
    return std::string();
}

// Works on the text as the file holds it, not on the list from the getter, so that an entry the
// filter skips is still seen and can be named in a finding. Only the last check, on the two path
// lists together, uses the getters.
void CheckLists(CFindings& findings, CCtlSettings& settings)
{
    for (const char* key : {"ExcludedAddresses", "ExcludedPaths", "IncludedPaths"})
    {
        CString text;
        if (!settings.GetFileText(key, text) || text.IsEmpty())
            continue;
        const bool included = std::strcmp(key, "IncludedPaths") == 0;
        // Keep leaves empty entries in the result; the warning about them just below depends on
        // it.
        for (const CString& item : SplitSettingList(text.view(), EmptyListEntries::Keep))
        {
            const std::string entry = item.str();
            if (entry.empty())
            {
                findings.Add(Level::Warning,
                             Format("%s \"%s\" has an empty entry, which the filter skips", key,
                                    VisibleText(text.view()).c_str()));
                continue;
            }
            // Addresses have their own two checks, validity and changed meaning, and leave the
            // loop here; what follows is for the path lists.
            if (std::strcmp(key, "ExcludedAddresses") == 0)
            {
                const std::string problem = AddressEntryProblem(entry);
                if (!problem.empty())
                    findings.Add(Level::Warning,
                                 Format("ExcludedAddresses entry \"%s\" is %s: the filter skips "
                                        "it (the settings pages and \"ostractl set\" refuse it)",
                                        VisibleText(entry).c_str(), problem.c_str()));
                const std::string changed = MeaningChanged(entry);
                if (!changed.empty())
                    findings.Add(Level::Warning,
                                 Format("ExcludedAddresses entry \"%s\" means something else "
                                        "since this version: %s",
                                        VisibleText(entry).c_str(), changed.c_str()));
                continue;
            }
            const std::string why = NeverMatches(key, entry);
            if (why.empty())
                continue;
            // The same mistake weighs differently by list. An included path that never matches
            // leaves pages open that were meant to be protected, which is an error and makes check
            // fail. An excluded path that never matches only leaves its pages behind the sign-in,
            // which is a warning.
            if (included)
                findings.Add(Level::Error,
                             Format("%s entry \"%s\" never matches (%s): the paths it was meant "
                                    "for are not protected",
                                    key, VisibleText(entry).c_str(), why.c_str()));
            else
                findings.Add(Level::Warning, Format("%s entry \"%s\" never matches (%s)", key,
                                                    VisibleText(entry).c_str(), why.c_str()));
        }
    }
    if (!settings.GetIncludedPaths().IsEmpty() && !settings.GetExcludedPaths().IsEmpty())
        findings.Add(Level::Warning,
                     "ExcludedPaths is ignored while IncludedPaths is set: only the included "
                     "paths are protected, and all of them are");
}

void CheckSettings(CFindings& findings, CCtlSettings& settings)
{
    // Bytes that no value may hold: a line break that a later save turns into another entry,
    // a control byte other XML readers refuse.
    for (const SettingKey& key : kSettingKeys)
    {
        // A list is checked entry by entry, a string as one entry with its text from the file. For
        // other types, and for a string the file does not hold, the array stays empty and the loop
        // below does nothing.
        CStringArray entries;
        if (key.type == SettingType::List)
            GetSetting(settings, key.id, entries);
        else if (CString text;
                 key.type == SettingType::String && settings.GetFileText(key.name, text))
            entries.Add(text);
        for (const CString& entry : entries)
        {
            // The second argument tells whether the text is an entry of a list, so the rule for
            // entries applies to lists only.
            const CString wrong = CheckValueBytes(entry.view(), key.type == SettingType::List);
            if (!wrong.IsEmpty())
                findings.Add(Level::Error,
                             Format("%s \"%s\": %s%s (the settings pages and \"ostractl set\" "
                                    "refuse it)",
                                    key.name, ShownInMessage(key, entry.view()).GetString(),
                                    key.type == SettingType::List ? "an entry " : "",
                                    wrong.GetString()));
        }
    }
    // Values that the settings pages would refuse.
    for (const SettingKey& key : kSettingKeys)
    {
        // Lists are left to CheckLists, and a key that the file does not hold is passed over,
        // since there is no written value to refuse.
        CString text;
        if (key.type == SettingType::List || !settings.GetFileText(key.name, text))
            continue;
        const CString refusal = CheckSettingText(key, text);
        // A value with forbidden bytes was already reported as an error by the loop above; testing
        // the bytes again keeps it from also appearing here as a warning.
        if (!refusal.IsEmpty() && CheckValueBytes(text.view(), false).IsEmpty())
            findings.Add(Level::Warning,
                         Format("%s (the settings pages and \"ostractl set\" refuse it)",
                                refusal.GetString()));
    }
    // Only a note, so it changes neither the summary's counts nor the exit status: a new
    // installation without a secret still passes.
    if (settings.GetCookieSecret().IsEmpty())
        findings.Add(Level::Note, "there is no CookieSecret yet: the filter draws one and writes "
                                  "it into the file when it starts");
    if (settings.GetUsernameHeader().IsEmpty())
        findings.Add(Level::Warning,
                     "UsernameHeader is empty: the filter hands no user name to the site and "
                     "leaves a client's own copy of such a header alone; set the header the "
                     "site trusts, for example: ostractl set UsernameHeader=X-User");
    if (settings.GetLogoutPath().IsEmpty())
        findings.Add(Level::Warning,
                     "LogoutPath is empty: signing out ends no session (the site's sign-out page "
                     "is served with the session still valid); set the site's sign-out path, for "
                     "example: ostractl set LogoutPath=/exchange/logout");
    CheckLists(findings, settings);
}

// ---- the web servers

// How far a web server of this machine is set up to run the filter.
enum class HostState
{
    Absent,       // not installed
    ModuleOff,    // its host module is not enabled
    NoFilterLine, // the module is enabled, but nothing loads the filter
    Hosting,      // it loads a filter
    Refusing,     // its configuration names a filter that it cannot load (an error said so)
};

// A line of the enabled configuration files that holds a directive (case-insensitive, not
// commented out): the file and the rest of the line.
struct DirectiveLine
{
    // Named in the findings, so that the administrator knows which file to edit.
    std::string file;
    // Without the directive's name, the blanks around it and a pair of enclosing quotes; for nginx
    // it also ends before the semicolon.
    std::string argument;
};

bool IsDirectory(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The length is compared first; with a text shorter than the suffix the subtraction would wrap
// around to a huge position.
bool EndsWith(const std::string& text, const char* suffix)
{
    const size_t length = std::strlen(suffix);
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

// The main file, then the files of each folder in `subs` whose name ends with one of
// `suffixes` (every file that is not hidden when there are none), each folder sorted by name.
std::vector<std::string> ConfigFiles(const std::string& dir, const char* main,
                                     std::initializer_list<const char*> subs,
                                     std::initializer_list<const char*> suffixes)
{
    // The main file is listed without a look at whether it exists: FindDirective finds no lines in
    // a file that it cannot open.
    std::vector<std::string> files = {dir + "/" + main};
    for (const char* sub : subs)
    {
        const std::string folder = dir + "/" + sub;
        DIR* handle = opendir(folder.c_str());
        if (handle == nullptr)
            continue;
        std::vector<std::string> names;
        while (const dirent* entry = readdir(handle))
        {
            const std::string name = entry->d_name;
            // Without suffixes a name is wanted unless it begins with a dot, which also drops "."
            // and "..". With suffixes one must match and leave something before it: for ".conf",
            // "site.conf" is taken, while "site.conf.bak" and a file named just ".conf" are not.
            bool wanted = suffixes.size() == 0 ? name[0] != '.' : false;
            for (const char* suffix : suffixes)
                wanted = wanted || (name.size() > std::strlen(suffix) && EndsWith(name, suffix));
            if (wanted)
                names.push_back(folder + "/" + name);
        }
        closedir(handle);
        // readdir returns names in no fixed order; sorting makes the findings come out in the same
        // order on every run.
        std::sort(names.begin(), names.end());
        files.insert(files.end(), names.begin(), names.end());
    }
    return files;
}

// The lines that hold `directive`. nginx's arguments end at ";".
std::vector<DirectiveLine> FindDirective(const std::vector<std::string>& files,
                                         const char* directive, bool nginx = false)
{
    // Reads line by line, and a directive counts only when it is the first word of its line. This
    // also leaves out commented lines, since those begin with "#".
    std::vector<DirectiveLine> found;
    const size_t length = std::strlen(directive);
    for (const std::string& file : files)
    {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line))
        {
            const size_t start = line.find_first_not_of(" \t");
            // The length test makes sure that a character follows the name, and that character
            // must be a blank. Without it a search for "ISAPIFilter" would also take
            // "ISAPIFilterGate On" and treat "Gate On" as the path of a filter.
            if (start == std::string::npos || line.size() < start + length + 1 ||
                strncasecmp(line.c_str() + start, directive, length) != 0 ||
                (line[start + length] != ' ' && line[start + length] != '\t'))
                continue;
            // The order of the cuts matters. For nginx, " \"/a/f.so\"; # x" first loses everything
            // from the semicolon, then the blanks at both ends, and only then stands the closing
            // quote last, so that the pair can be removed, leaving "/a/f.so".
            std::string argument = line.substr(start + length);
            if (nginx)
                argument = argument.substr(0, argument.find(';'));
            const size_t first = argument.find_first_not_of(" \t");
            argument = first == std::string::npos ? "" : argument.substr(first);
            // Also removes the carriage return of a file with CR LF line ends. For an empty
            // argument find_last_not_of gives npos, and npos + 1 is 0, so the result stays empty.
            argument = argument.substr(0, argument.find_last_not_of(" \t\r") + 1);
            if (argument.size() >= 2 && (argument.front() == '"' || argument.front() == '\'') &&
                argument.back() == argument.front())
                argument = argument.substr(1, argument.size() - 2);
            found.push_back({file, argument});
        }
    }
    return found;
}

// Every filter that `server` loads must read this config.xml.
void CheckFilterPaths(CFindings& findings, const char* server,
                      const std::vector<DirectiveLine>& filters, const std::string& configPath)
{
    // Resolved paths are compared, so a filter that reaches the same file through a link is
    // accepted.
    const std::string ours = RealPath(configPath);
    for (const DirectiveLine& line : filters)
    {
        // The filter is taken to read the config.xml beside its own library: "/a/f.so" gives
        // "/a/config.xml".
        const std::string dir = line.argument.substr(0, line.argument.rfind('/'));
        const std::string theirs = RealPath(dir + "/config.xml");
        const std::string expected = dir + "/config.xml";
        // When neither file exists there is nothing to resolve and the two paths are compared as
        // written. When only one exists, its path differs from the empty one, so the mismatch is
        // reported.
        if (ours.empty() && theirs.empty() ? expected != configPath : theirs != ours)
            findings.Add(Level::Error, Format("%s loads the filter %s (%s), which reads %s, not %s",
                                              server, line.argument.c_str(), line.file.c_str(),
                                              expected.c_str(), configPath.c_str()));
    }
}

// The gate's switch: on unless a server says off; an off with no on anywhere protects nothing.
void CheckGateSwitch(CFindings& findings, const std::vector<DirectiveLine>& gates,
                     const char* offLine, const char* onLine, const char* where)
{
    // No gate line at all leaves the gate on. Otherwise a single "On" in any file is enough to
    // stay silent, since a server-wide "Off" with "On" for one site is a normal setup; the
    // comparison ignores letter case.
    bool anyOn = gates.empty();
    for (const DirectiveLine& gate : gates)
        anyOn = anyOn || strcasecmp(gate.argument.c_str(), "On") == 0;
    if (!anyOn)
        findings.Add(Level::Warning,
                     Format("the filter is loaded with the gate switched off (%s) and no site "
                            "switches it on: nothing is protected; add \"%s\" to the webmail "
                            "site's %s",
                            offLine, onLine, where));
}

HostState CheckApache(CFindings& findings, const std::string& configPath,
                      const CtlCheckRequest& request)
{
    if (!IsDirectory(request.apacheDir))
        return HostState::Absent;
    // The tests run from the outside in, and the first that fails names the state. The enabled
    // module is usually a link, and access follows it, so a link whose target is gone counts as
    // not enabled.
    const std::string load = request.apacheDir + "/mods-enabled/isapi_filter.load";
    if (access(load.c_str(), F_OK) != 0)
        return HostState::ModuleOff;
    const std::vector<std::string> files =
        ConfigFiles(request.apacheDir, "apache2.conf",
                    {"mods-enabled", "conf-enabled", "sites-enabled"}, {".conf", ".load"});
    const std::vector<DirectiveLine> filters = FindDirective(files, "ISAPIFilter");
    if (filters.empty())
        return HostState::NoFilterLine;
    // From here on a filter is loaded, so the result is Hosting whatever these two checks report.
    CheckFilterPaths(findings, "Apache", filters, configPath);
    CheckGateSwitch(findings, FindDirective(files, "ISAPIFilterGate"), "ISAPIFilterGate Off",
                    "ISAPIFilterGate On", "<VirtualHost>");
    return HostState::Hosting;
}

HostState CheckNginx(CFindings& findings, const std::string& configPath,
                     const CtlCheckRequest& request)
{
    if (!IsDirectory(request.nginxDir))
        return HostState::Absent;
    // The empty suffix list takes every file that is not hidden, so a site file named without an
    // extension is searched as well.
    const std::vector<std::string> files = ConfigFiles(
        request.nginxDir, "nginx.conf", {"modules-enabled", "conf.d", "sites-enabled"}, {});
    bool loaded = false;
    // The module is recognised by its file name anywhere in the argument, so a relative and an
    // absolute path both count.
    for (const DirectiveLine& line : FindDirective(files, "load_module", true))
        loaded =
            loaded || line.argument.find("ngx_http_isapi_filter_module.so") != std::string::npos;
    const std::vector<DirectiveLine> filters = FindDirective(files, "isapi_filter", true);
    // nginx does not start with a directive that no loaded module knows, so each such line is an
    // error of its own. Refusing then keeps CheckWebServers from adding a second finding for the
    // same cause; without any such line the module is merely off.
    if (!loaded)
    {
        for (const DirectiveLine& line : filters)
            findings.Add(Level::Error,
                         Format("nginx's configuration says isapi_filter (%s), but its module "
                                "ngx_http_isapi_filter_module is not loaded, so nginx refuses "
                                "the configuration; run: ln -s %s %s/modules-enabled/"
                                "50-mod-http-isapi-filter.conf",
                                line.file.c_str(),
                                "/usr/share/nginx/modules-available/mod-http-isapi-filter.conf",
                                request.nginxDir.c_str()));
        return filters.empty() ? HostState::ModuleOff : HostState::Refusing;
    }
    if (filters.empty())
        return HostState::NoFilterLine;
    CheckFilterPaths(findings, "nginx", filters, configPath);
    CheckGateSwitch(findings, FindDirective(files, "isapi_filter_gate", true),
                    "isapi_filter_gate off", "isapi_filter_gate on;", "server block");
    return HostState::Hosting;
}

// Defined down here because it needs the configuration readers above, while CheckAccess calls it
// earlier through the declaration.
bool SamplePagesEnabled(const CtlCheckRequest& request)
{
    // True when an argument begins with the variable's name, as in "OSTRAGATE_DIR /a"; rfind with
    // position 0 tests only the beginning.
    const auto samplesDir = [](const std::vector<DirectiveLine>& lines)
    {
        return std::any_of(lines.begin(), lines.end(),
                           [](const DirectiveLine& line)
                           { return line.argument.rfind("OSTRAGATE_DIR", 0) == 0; });
    };
    if (IsDirectory(request.apacheDir) &&
        samplesDir(FindDirective(ConfigFiles(request.apacheDir, "apache2.conf",
                                             {"conf-enabled", "sites-enabled"}, {".conf"}),
                                 "SetEnv")))
        return true;
    return IsDirectory(request.nginxDir) &&
           samplesDir(FindDirective(
               ConfigFiles(request.nginxDir, "nginx.conf", {"conf.d", "sites-enabled"}, {}),
               "fastcgi_param", true));
}

// Apache's and nginx's part. A server that is installed but not set up for the filter is worth a
// warning only when no server here is meant to run the filter.
void CheckWebServers(CFindings& findings, const std::string& configPath,
                     const CtlCheckRequest& request)
{
    // Both servers are examined before anything is decided, because each check also adds its own
    // findings about a server that does load the filter.
    const HostState apache = CheckApache(findings, configPath, request);
    const HostState nginx = CheckNginx(findings, configPath, request);
    // One server that runs the filter, or is meant to and fails, settles the matter: the other may
    // serve something else and needs no advice.
    for (HostState state : {apache, nginx})
        if (state == HostState::Hosting || state == HostState::Refusing)
            return;
    if (apache == HostState::ModuleOff)
        findings.Add(Level::Warning, "Apache's module isapi_filter is not enabled, so no request "
                                     "reaches the filter; run: a2enmod isapi_filter");
    if (apache == HostState::NoFilterLine)
        findings.Add(Level::Warning,
                     "Apache's module isapi_filter is enabled, but no ISAPIFilter line loads "
                     "the filter");
    // Advice for nginx's module is given only on a machine without Apache. With both installed and
    // both modules off, the single warning about Apache is printed.
    if (nginx == HostState::ModuleOff && apache == HostState::Absent)
        findings.Add(Level::Warning,
                     Format("nginx's module ngx_http_isapi_filter_module is not loaded, so no "
                            "request reaches the filter; run: ln -s %s "
                            "%s/modules-enabled/50-mod-http-isapi-filter.conf",
                            "/usr/share/nginx/modules-available/mod-http-isapi-filter.conf",
                            request.nginxDir.c_str()));
    if (nginx == HostState::NoFilterLine)
        findings.Add(Level::Warning,
                     "nginx loads the module ngx_http_isapi_filter_module, but no isapi_filter "
                     "line loads the filter (see /etc/nginx/sites-available/ostragate)");
}

} // namespace

namespace
{

// The sign-in service's directory back end: its options always, the directory itself only when
// asked (--directory).
void CheckDirectorySettings(CFindings& findings, CCtlSettings& settings, bool reach)
{
    // An empty address means that the directory is not in use, which is no finding by itself. It
    // becomes an error only when the caller asked for the directory to be reached.
    if (settings.GetSigninLdapUri().IsEmpty())
    {
        if (reach)
            findings.Add(Level::Error, "--directory: no directory is set (SigninLdapUri)");
        return;
    }
    signin::LdapOptions options;
    std::string error;
    // The second test runs only if the options could be read from the settings; error holds the
    // reason of whichever failed. Nothing is sent over the network up to here.
    if (!signin::LdapOptionsFromSettings(settings, options, error) ||
        !signin::CheckLdapOptions(options, error))
    {
        findings.Add(Level::Error, "directory: " + error);
        return;
    }
    // Placed before the return for reach, so that the warning appears in a plain check too.
    if (!options.requireTls)
        findings.Add(Level::Warning, "directory: SigninLdapRequireTls is false: passwords may "
                                     "cross the network in clear text");
    if (!reach)
        return;
    // The client library may write to a socket that the directory closed.
    std::signal(SIGPIPE, SIG_IGN);
    // The prefix of each line chooses the level and is cut off, 7, 9 or 4 characters long:
    // "warning: x" becomes a warning "directory: x". A line with none of the three prefixes is
    // passed on whole as a note.
    for (const std::string& line : signin::CheckDirectory(options).lines)
    {
        if (line.rfind("error: ", 0) == 0)
            findings.Add(Level::Error, "directory: " + line.substr(7));
        else if (line.rfind("warning: ", 0) == 0)
            findings.Add(Level::Warning, "directory: " + line.substr(9));
        else
            findings.Add(Level::Note,
                         "directory: " + (line.rfind("ok: ", 0) == 0 ? line.substr(4) : line));
    }
}

} // namespace

// Runs the checks in a fixed order, from the file's access through its settings and the directory
// to the web servers, and lets them all report before the summary. A problem in one part does not
// hide the others; only a file that this user may not read ends the run early.
int CheckVerb(const CtlContext& context, const CtlCheckRequest& request)
{
    CFindings findings(context);
    CCtlSettings settings(context.configDir.c_str());
    const std::string path = settings.GetConfigPath().str();

    struct stat st;
    const bool exists = lstat(path.c_str(), &st) == 0 && stat(path.c_str(), &st) == 0;
    // Lack of permission says something about who runs the command, not about the file, so it goes
    // to the error stream with its own status and is no finding. errno is tested last because it
    // is meaningful only after access has failed.
    if (exists && S_ISREG(st.st_mode) && access(path.c_str(), R_OK) != 0 && errno == EACCES)
    {
        std::fprintf(context.err, "ostractl: %s cannot be read by this user: %s\n", path.c_str(),
                     std::strerror(EACCES));
        return kCtlFileError;
    }
    // Cleared by either way a load can fail, an exception or the Unreadable outcome. The checks of
    // the values are then left out, while access and the web servers are still examined. A missing
    // file leaves it true, and the defaults are checked.
    bool readable = true;
    try
    {
        settings.Load();
    }
    catch (const std::exception& error)
    {
        findings.Add(Level::Error, Format("%s cannot be read: %s", path.c_str(), error.what()));
        readable = false;
    }
    if (readable)
    {
        switch (settings.GetLoadOutcome())
        {
        case CLocalSettings::LoadOutcome::NoFile:
            findings.Add(Level::Note, Format("there is no %s yet: the filter starts with the "
                                             "defaults and writes the file with its secret",
                                             path.c_str()));
            break;
        case CLocalSettings::LoadOutcome::Unreadable:
            findings.Add(Level::Error,
                         Format("%s cannot be read: %s; a reload keeps the running filter with "
                                "the settings it had, and a start answers 503 on the gated sites",
                                path.c_str(), settings.GetLoadError().GetString()));
            readable = false;
            break;
        default:
            break;
        }
    }
    // Does not need the file's contents, so it also runs when loading failed; wrong ownership or
    // modes are worth knowing then too.
    CheckAccess(findings, path, request);
    if (readable)
        CheckSettings(findings, settings);
    if (readable)
        CheckDirectorySettings(findings, settings, request.directory);
    CheckWebServers(findings, path, request);

    const int errors = findings.Count(Level::Error);
    const int warnings = findings.Count(Level::Warning);
    std::fprintf(context.out, "%s: %d error%s, %d warning%s\n", path.c_str(), errors,
                 errors == 1 ? "" : "s", warnings, warnings == 1 ? "" : "s");
    // Warnings and notes alone leave the status at kCtlOk, so a script that tests the exit status
    // stops only for errors. The summary gives no count of notes.
    return errors > 0 ? kCtlFailed : kCtlOk;
}
