// show, get and set: the settings of config.xml through the settings store and its table of keys.
#include "ctl/Ctl.h"
#include "platform/text/TextBytes.h"

#include "configtool/ServiceTexts.h"

#include "platform/base/UserRights.h"
#include "settings/SettingKeys.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <strings.h>

namespace
{

// Reads, prints and changes the settings of config.xml for the commands show, get and set, and
// gives the other verbs their shared steps for loading, saving, the administrator check and key
// lookup. Each verb here builds its own CCtlSettings and fills it through LoadForReading before it
// touches a value. Only set goes on to save, and it parses and checks all its arguments before it
// loads, so one refused argument leaves the file untouched. Scalars read from the settings are
// printed through ShownValue or JsonValue, which put xxxx for a non-empty value of the keys listed
// here.
const char* const kSecretKeys[] = {"CookieSecret", "Secret", "PreviousCookieSecret"};

// Cuts spaces and tabs only, at both ends: " a b " has its first other character at 1 and its last
// at 3, so substr(1, 3) gives "a b". A text of blanks alone becomes empty, which AddEntries relies
// on to drop it.
std::string Trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// A text as a JSON string.
std::string JsonString(std::string_view text)
{
    std::string json = "\"";
    for (const char ch : text)
    {
        const auto byte = static_cast<unsigned char>(ch);
        switch (ch)
        {
        case '"':
            json += "\\\"";
            break;
        case '\\':
            json += "\\\\";
            break;
        case '\n':
            json += "\\n";
            break;
        case '\r':
            json += "\\r";
            break;
        case '\t':
            json += "\\t";
            break;
        default:
            if (byte < 0x20 || byte == 0x7f)
            {
                char escaped[8];
                std::snprintf(escaped, sizeof(escaped), "\\u%04x", byte);
                json += escaped;
            }
            else
                json += ch;
        }
    }
    return json + "\"";
}

// Numbers and booleans go out without quotes, so the text GetSettingText gives for them has to be
// a JSON literal already.
std::string JsonValue(CSettings& settings, const SettingKey& key)
{
    switch (key.type)
    {
    case SettingType::Bool:
    case SettingType::Int:
        return GetSettingText(settings, key).str();
    case SettingType::String:
    {
        // JSON escapes control bytes its own way; only the secret is hidden here.
        const CString text = GetSettingText(settings, key);
        // An empty secret stays "", so the reader can tell a secret that is not set from a hidden
        // one.
        return JsonString(IsSecretKey(key.name) && !text.IsEmpty() ? "xxxx" : text.view());
    }
    case SettingType::List:
    {
        CStringArray entries;
        GetSetting(settings, key.id, entries);
        std::string json = "[";
        // The separator goes before each entry but the first: a and b give ["a", "b"], and no
        // entries give [].
        for (int i = 0; i < entries.GetSize(); ++i)
            json += (i > 0 ? ", " : "") + JsonString(entries[i].view());
        return json + "]";
    }
    }
    return "null";
}

} // namespace

// Compares exactly, case included, which suits the callers here because they pass names from the
// key table. A new key that holds a secret must be added to kSecretKeys, or show, get and the
// messages of set print its value.
bool IsSecretKey(const char* name)
{
    for (const char* secret : kSecretKeys)
    {
        if (std::strcmp(secret, name) == 0)
            return true;
    }
    return false;
}

// Joins a list with commas, the form set accepts. SetVerb calls this before and after its changes
// to print the old and the new value.
std::string ShownValue(CSettings& settings, const SettingKey& key)
{
    if (key.type == SettingType::List)
    {
        CStringArray entries;
        GetSetting(settings, key.id, entries);
        std::string text;
        for (int i = 0; i < entries.GetSize(); ++i)
            text += (i > 0 ? "," : "") + VisibleText(entries[i].view());
        return text;
    }
    const CString text = GetSettingText(settings, key);
    if (IsSecretKey(key.name) && !text.IsEmpty())
        return "xxxx";
    // A value from a file written by other hands may hold control bytes: they are shown, not
    // sent to the terminal.
    return VisibleText(text.view());
}

// Load can fail in two ways, by an exception or by its outcome, and both end in kCtlFileError with
// a message. A missing file is a success with the defaults in place: set relies on that to create
// the file, and noteMissing only decides whether the user is told. A caller that needs an existing
// file must check GetLoadOutcome itself.
int LoadForReading(const CtlContext& context, CCtlSettings& settings, bool noteMissing)
{
    try
    {
        settings.Load();
    }
    catch (const std::exception& error)
    {
        std::fprintf(context.err, "ostractl: %s cannot be read: %s\n",
                     settings.GetConfigPath().GetString(), error.what());
        return kCtlFileError;
    }
    switch (settings.GetLoadOutcome())
    {
    case CLocalSettings::LoadOutcome::Read:
        return kCtlOk;
    case CLocalSettings::LoadOutcome::NoFile:
        if (noteMissing)
            std::fprintf(context.err, "ostractl: %s does not exist yet: these are the defaults\n",
                         settings.GetConfigPath().GetString());
        return kCtlOk;
    case CLocalSettings::LoadOutcome::Unreadable:
        std::fprintf(context.err, "ostractl: %s cannot be read: %s\n",
                     settings.GetConfigPath().GetString(), settings.GetLoadError().GetString());
        return kCtlFileError;
    case CLocalSettings::LoadOutcome::NotLoaded:
        break;
    }
    std::fprintf(context.err, "ostractl: %s cannot be read\n",
                 settings.GetConfigPath().GetString());
    return kCtlFileError;
}

int SaveOrSay(const CtlContext& context, CCtlSettings& settings)
{
    try
    {
        settings.Save();
        NoteStep(context, "saved");
    }
    catch (const std::exception& error)
    {
        NoteStep(context, "save-failed");
        std::fprintf(context.err, "ostractl: the settings could not be saved to %s: %s\n",
                     settings.GetConfigPath().GetString(), error.what());
        std::fprintf(context.err, "ostractl: the file has been left as it was\n");
        return kCtlFileError;
    }
    // Runs only after a successful save. These are warnings, so the status stays kCtlOk.
    for (SettingId id : settings.GetOverwrittenKeys())
        std::fprintf(context.err,
                     "ostractl: warning: another program changed %s in %s meanwhile; the value "
                     "written here was saved\n",
                     SettingKeyOf(id).name, settings.GetConfigPath().GetString());
    return kCtlOk;
}

// Verbs that change something call this before any other work, so a refusal leaves nothing half
// done.
int RequireAdministrator(const CtlContext& context)
{
    if (IsUserAnAdmin())
        return kCtlOk;
    std::fprintf(context.err, "ostractl: %s\n", kTextAdminRequired);
    return kCtlBadUsage;
}

// On null the message has already been printed, so callers just return or go on to the next
// argument.
const SettingKey* FindKeyOrSay(const CtlContext& context, const std::string& name)
{
    if (const SettingKey* key = FindSettingKey(name.c_str()))
        return key;
    // This pass ignores case and only finds a name to suggest: a key in the wrong case is still
    // refused.
    for (const SettingKey& key : kSettingKeys)
    {
        if (strcasecmp(key.name, name.c_str()) == 0)
        {
            std::fprintf(context.err, "ostractl: no setting \"%s\" (did you mean %s?)\n",
                         VisibleText(name).c_str(), key.name);
            return nullptr;
        }
    }
    std::fprintf(context.err,
                 "ostractl: no setting \"%s\"; \"ostractl show\" lists every setting\n",
                 VisibleText(name).c_str());
    return nullptr;
}

// ---- show

int ShowVerb(const CtlContext& context, bool json)
{
    CCtlSettings settings(context.configDir.c_str());
    // The note about a missing file goes to err, so out holds nothing but the settings and its
    // JSON can still be parsed.
    if (int status = LoadForReading(context, settings, true); status != kCtlOk)
        return status;
    if (json)
    {
        std::fprintf(context.out, "{\n");
        for (size_t i = 0; i < kSettingKeyCount; ++i)
        {
            const SettingKey& key = kSettingKeys[i];
            std::fprintf(context.out, "  %s: %s%s\n", JsonString(key.name).c_str(),
                         JsonValue(settings, key).c_str(), i + 1 < kSettingKeyCount ? "," : "");
        }
        std::fprintf(context.out, "}\n");
        return kCtlOk;
    }
    for (const SettingKey& key : kSettingKeys)
        std::fprintf(context.out, "%s=%s\n", key.name, ShownValue(settings, key).c_str());
    return kCtlOk;
}

// ---- get

int GetVerb(const CtlContext& context, const std::string& name)
{
    // The name is checked before the file is read, so a misspelt key is reported even when
    // config.xml cannot be loaded.
    const SettingKey* key = FindKeyOrSay(context, name);
    if (key == nullptr)
        return kCtlBadUsage;
    CCtlSettings settings(context.configDir.c_str());
    if (int status = LoadForReading(context, settings, true); status != kCtlOk)
        return status;
    if (key->type == SettingType::List)
    {
        // One entry per line, for scripts.
        CStringArray entries;
        GetSetting(settings, key->id, entries);
        // An empty list prints no line at all, while an empty scalar below prints a blank one.
        for (const CString& entry : entries)
            std::fprintf(context.out, "%s\n", VisibleText(entry.view()).c_str());
        return kCtlOk;
    }
    std::fprintf(context.out, "%s\n", ShownValue(settings, *key).c_str());
    return kCtlOk;
}

// ---- set

namespace
{

// What set is asked to do with one key.
struct Assignment
{
    // Set as soon as ParseAssignments adds the element; later code dereferences it without a test.
    const SettingKey* key = nullptr;
    std::string text;                 // a scalar's value, as given
    std::vector<std::string> entries; // a list's entries, from every argument that names it
    std::string given;                // a list's values as given, joined with ",", for messages
};

// Splits a list value at commas; blanks around an entry go, empty entries vanish (as the page
// drops empty lines).
void AddEntries(Assignment& assignment, const std::string& value)
{
    // Empty values before the first non-empty one leave no comma: "" then "a" gives "a", but "a"
    // then "" gives "a,".
    if (!assignment.given.empty() || !value.empty())
        assignment.given += (assignment.given.empty() ? "" : ",") + value;
    size_t start = 0;
    // The bound includes value.size() so that the piece after the last comma is visited too. For
    // "a, b," the pieces start at 0, 2 and 5 and give "a", "b" and an empty one, which is dropped;
    // start then becomes 6 and the loop ends. An empty value adds no entry.
    while (start <= value.size())
    {
        size_t end = value.find(',', start);
        if (end == std::string::npos)
            end = value.size();
        std::string entry = Trimmed(value.substr(start, end - start));
        if (!entry.empty())
            assignment.entries.push_back(entry);
        start = end + 1;
    }
}

// Parses and checks every argument; prints each refusal. True when all pass.
bool ParseAssignments(const CtlContext& context, const std::vector<std::string>& arguments,
                      std::vector<Assignment>& assignments)
{
    bool good = true;
    // Maps a key to its position in assignments. A position stays valid when the vector grows,
    // where a pointer to an element would not.
    std::map<const SettingKey*, size_t> index;
    for (const std::string& argument : arguments)
    {
        // Splits at the first equals sign, so the value may hold more of them: A=b=c sets A to
        // b=c. "A=" is accepted here with an empty value.
        const size_t equals = argument.find('=');
        if (equals == std::string::npos || equals == 0)
        {
            std::fprintf(context.err, "ostractl: \"%s\" is not KEY=VALUE\n",
                         VisibleText(argument).c_str());
            good = false;
            continue;
        }
        const std::string name = argument.substr(0, equals);
        const std::string value = argument.substr(equals + 1);
        const SettingKey* key = FindKeyOrSay(context, name);
        if (key == nullptr)
        {
            good = false;
            continue;
        }
        // Refused before the key enters assignments, so SetVerb does not record it either.
        if (std::strcmp(key->name, "CookieSecret") == 0 ||
            std::strcmp(key->name, "PreviousCookieSecret") == 0)
        {
            std::fprintf(context.err,
                         "ostractl: %s is not set by hand: the filter draws the cookie secret at "
                         "its first start, and \"ostractl rotate-secret\" replaces it\n",
                         key->name);
            good = false;
            continue;
        }
        // assignments.size() is the position the new element gets from the push_back below. For a
        // key seen before, emplace changes nothing and yields the earlier position.
        auto [at, added] = index.emplace(key, assignments.size());
        if (added)
        {
            assignments.push_back(Assignment{});
            assignments.back().key = key;
        }
        Assignment& assignment = assignments[at->second];
        if (key->type == SettingType::List)
        {
            AddEntries(assignment, value);
            continue;
        }
        // The same value twice is accepted. The test of added is needed because a new element's
        // text is empty and would differ from any non-empty value.
        if (!added && assignment.text != value)
        {
            if (IsSecretKey(key->name))
                std::fprintf(context.err, "ostractl: %s is given twice, with different values\n",
                             key->name);
            else
                std::fprintf(context.err, "ostractl: %s is given twice (\"%s\" and \"%s\")\n",
                             key->name, VisibleText(assignment.text).c_str(),
                             VisibleText(value).c_str());
            good = false;
            continue;
        }
        assignment.text = value;
    }
    // Values are checked only now because a list may be spread over several arguments. The loop
    // runs even after a refusal above, so one run reports all the problems.
    for (const Assignment& assignment : assignments)
    {
        const SettingKey& key = *assignment.key;
        CString refusal;
        if (key.type == SettingType::List)
        {
            CStringArray entries;
            for (const std::string& entry : assignment.entries)
            {
                entries.Add(entry.c_str());
            }
            refusal = CheckSettingList(key, entries);
            // A message about a single entry is kept, known by the words "an entry " or by being
            // what CheckSettingEntries returns. This depends on the wording of those messages:
            // changing it there changes which refusals are rewritten here.
            if (!refusal.IsEmpty() && refusal.Find("an entry ") < 0 &&
                refusal != CheckSettingEntries(key, entries))
            {
                // The rule's message names the value as config.xml would hold it; name it as
                // given instead.
                refusal.Format("%s \"%s\": must be %s", key.name,
                               VisibleText(assignment.given).c_str(),
                               SettingRuleText(key).GetString());
            }
        }
        else
            refusal = CheckSettingText(key, assignment.text.c_str());
        if (!refusal.IsEmpty() && IsSecretKey(key.name))
        {
            // The server's secret is no secret to the table's messages; here it is.
            const CString wrong = CheckValueBytes(assignment.text, false);
            // Gives the problem with the bytes if CheckValueBytes finds one, else the key's rule.
            // The temporary text lives until the end of the statement, so its pointer is valid
            // during Format.
            refusal.Format("%s \"xxxx\": %s", key.name,
                           wrong.IsEmpty() ? ("must be " + SettingRuleText(key)).GetString()
                                           : wrong.GetString());
        }
        if (!refusal.IsEmpty())
        {
            std::fprintf(context.err, "ostractl: %s\n", refusal.GetString());
            good = false;
        }
    }
    return good;
}

// Checks nothing itself: it must run only after ParseAssignments has returned true.
void Apply(CSettings& settings, const Assignment& assignment)
{
    const SettingKey& key = *assignment.key;
    if (key.type == SettingType::List)
    {
        CStringArray entries;
        for (const std::string& entry : assignment.entries)
            entries.Add(entry.c_str());
        SetSetting(settings, key.id, entries);
        return;
    }
    SetSettingText(settings, key, assignment.text.c_str());
}

// Keeps an empty side of "old -> new" visible in the output.
std::string Shown(const std::string& value) { return value.empty() ? "(empty)" : value; }

} // namespace

int SetVerb(const CtlContext& context, const CtlSetRequest& request)
{
    if (int status = RequireAdministrator(context); status != kCtlOk)
        return status;
    std::vector<Assignment> assignments;
    const bool parsed = ParseAssignments(context, request.assignments, assignments);
    // The keys are recorded before the result is looked at, so a refused command still leaves the
    // names it was about.
    if (context.record != nullptr)
    {
        for (const Assignment& assignment : assignments)
            context.record->keys.emplace_back(assignment.key->name);
    }
    if (!parsed)
    {
        std::fprintf(context.err, "ostractl: nothing was written\n");
        return kCtlBadUsage;
    }

    CCtlSettings settings(context.configDir.c_str());
    if (int status = LoadForReading(context, settings, false); status != kCtlOk)
    {
        std::fprintf(context.err, "ostractl: nothing was written\n");
        return status;
    }
    const bool created = settings.GetLoadOutcome() == CLocalSettings::LoadOutcome::NoFile;
    // Must be filled before Apply changes the values. It follows the order of kSettingKeys and is
    // read below with the SettingId as index, so the ids and the table must keep the same order.
    std::vector<std::string> before;
    for (const SettingKey& key : kSettingKeys)
        before.push_back(ShownValue(settings, key));
    for (const Assignment& assignment : assignments)
        Apply(settings, assignment);

    const std::vector<SettingId> changed = settings.GetChangedKeys();
    // Without a change nothing is saved and no file is created, but a requested reload or restart
    // still runs below.
    if (changed.empty())
        std::fprintf(context.out, "No setting changed; %s was left as it is.\n",
                     settings.GetConfigPath().GetString());
    else
    {
        if (int status = SaveOrSay(context, settings); status != kCtlOk)
            return status;
        if (context.record != nullptr)
        {
            for (SettingId id : changed)
                context.record->changed.emplace_back(SettingKeyOf(id).name);
        }
        if (created)
            std::fprintf(context.out, "Created %s.\n", settings.GetConfigPath().GetString());
        std::vector<const char*> reloadKeys;
        for (SettingId id : changed)
        {
            const SettingKey& key = SettingKeyOf(id);
            if (IsSecretKey(key.name))
                std::fprintf(context.out, "%s: changed\n", key.name);
            else
                std::fprintf(context.out, "%s: %s -> %s\n", key.name,
                             Shown(before[static_cast<size_t>(id)]).c_str(),
                             Shown(ShownValue(settings, key)).c_str());
            // The comparison asks for all the bits of kRaisesRestart, not just one of them.
            if ((key.flags & kRaisesRestart) == kRaisesRestart)
                reloadKeys.push_back(key.name);
        }
        if (reloadKeys.empty())
            std::fprintf(context.out, "The filter does not use %s: no reload is needed.\n",
                         changed.size() == 1 ? "this setting" : "these settings");
        else
        {
            std::string names;
            for (const char* name : reloadKeys)
                names += (names.empty() ? "" : ", ") + std::string(name);
            // With --reload or --restart the command does the work itself below, so the sentence
            // just ends. Otherwise ReloadAdvice names a command that fits this machine.
            const std::string advice =
                request.reload || request.restart ? "." : ": run " + ReloadAdvice() + ".";
            std::fprintf(context.out, "The web server must reload for the filter to use %s%s\n",
                         names.c_str(), advice.c_str());
        }
    }
    // The settings are already saved here: a failed reload or restart sets the exit status but
    // does not undo them. If both are requested, only the reload runs.
    if (request.reload)
        return ReloadVerb(context);
    if (request.restart)
        return RestartVerb(context);
    return kCtlOk;
}
