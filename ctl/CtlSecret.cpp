// rotate-secret: a new CookieSecret without signing anyone out. The secret in use moves to
// PreviousCookieSecret, under which the filter still accepts the sessions it signed and re-issues
// them under the new one; --finish empties PreviousCookieSecret once they have moved over.
#include "ctl/Ctl.h"

#include "filter/TextUtils.h"
#include "settings/SettingKeys.h"

#include <climits>
#include <cstdlib>
#include <exception>
#include <string>

namespace
{

// The file to copy to the other front ends: config.xml itself, where the path is a link to it (as
// the package's is), so that a copy takes the file and not the link.
std::string FileToCopy(const CString& path)
{
    char real[PATH_MAX];
    if (::realpath(path.GetString(), real) != nullptr)
        return real;
    return path.str();
}

// Loads config.xml for a change of the secrets: it must be there and hold a secret already.
int LoadWithSecret(const CtlContext& context, CCtlSettings& settings)
{
    if (int status = LoadForReading(context, settings, false); status != kCtlOk)
        return status;
    if (settings.GetLoadOutcome() == CLocalSettings::LoadOutcome::NoFile ||
        settings.GetCookieSecret().IsEmpty())
    {
        std::fprintf(context.err,
                     "ostractl: %s holds no CookieSecret yet: the filter draws the first one at "
                     "its first start; there is nothing to rotate\n",
                     settings.GetConfigPath().GetString());
        return kCtlBadUsage;
    }
    return kCtlOk;
}

int Rotate(const CtlContext& context, const CtlRotateRequest& request)
{
    CCtlSettings settings(context.configDir.c_str());
    if (int status = LoadWithSecret(context, settings); status != kCtlOk)
        return status;
    const CString path = settings.GetConfigPath();
    // A second rotation now would drop the secret of the sessions that have not moved over yet.
    if (!settings.GetPreviousCookieSecret().IsEmpty())
    {
        std::fprintf(context.err,
                     "ostractl: a rotation is under way: %s still holds the secret before the "
                     "current one (PreviousCookieSecret). Once the sessions signed with it have "
                     "moved over or expired, end it with \"ostractl rotate-secret --finish\" and "
                     "rotate again; nothing was written\n",
                     path.GetString());
        return kCtlBadUsage;
    }
    // The filter's own random source and length, as at its first start.
    const CString secret = RandomPrintableString();
    if (secret.IsEmpty())
    {
        std::fprintf(context.err,
                     "ostractl: no new secret could be drawn from the random source; nothing "
                     "was written\n");
        return kCtlFailed;
    }
    settings.SetPreviousCookieSecret(settings.GetCookieSecret());
    settings.SetCookieSecret(secret);
    if (int status = SaveOrSay(context, settings); status != kCtlOk)
        return status;
    if (context.record != nullptr)
        context.record->changed = {"CookieSecret", "PreviousCookieSecret"};

    const int idle = settings.GetIdleTime();
    std::fprintf(context.out,
                 "CookieSecret: changed (a new one was drawn)\n"
                 "PreviousCookieSecret: changed (the secret it replaced)\n"
                 "Next:\n"
                 "  1. With several front ends: copy %s to each of them, keeping its mode and "
                 "group.\n"
                 "  2. Reload the web server on each, one after the other: %s.%s\n"
                 "     Sessions signed with the old secret stay valid, and each moves to the new "
                 "one with its next request.\n"
                 "  3. When those that are going to come back have done so (a session unused for "
                 "IdleTime, %d s, has expired), run \"ostractl rotate-secret --finish\", then "
                 "copy and reload as in 1 and 2.\n",
                 FileToCopy(path).c_str(), ReloadAdvice().c_str(),
                 request.reload ? " (done below on this one)" : "", idle);
    if (request.reload)
        return ReloadVerb(context);
    return kCtlOk;
}

int Finish(const CtlContext& context, const CtlRotateRequest& request)
{
    CCtlSettings settings(context.configDir.c_str());
    if (int status = LoadWithSecret(context, settings); status != kCtlOk)
        return status;
    const CString path = settings.GetConfigPath();
    if (settings.GetPreviousCookieSecret().IsEmpty())
    {
        std::fprintf(context.out, "No rotation is under way; %s was left as it is.\n",
                     path.GetString());
        return kCtlOk;
    }
    settings.SetPreviousCookieSecret("");
    if (int status = SaveOrSay(context, settings); status != kCtlOk)
        return status;
    if (context.record != nullptr)
        context.record->changed = {"PreviousCookieSecret"};
    std::fprintf(context.out,
                 "PreviousCookieSecret: emptied; sessions signed with it are refused from each "
                 "web server's reload on\n"
                 "Next:\n"
                 "  1. With several front ends: copy %s to each of them, keeping its mode and "
                 "group.\n"
                 "  2. Reload the web server on each, one after the other: %s.%s\n",
                 FileToCopy(path).c_str(), ReloadAdvice().c_str(),
                 request.reload ? " (done below on this one)" : "");
    if (request.reload)
        return ReloadVerb(context);
    return kCtlOk;
}

} // namespace

int RotateSecretVerb(const CtlContext& context, const CtlRotateRequest& request)
{
    if (int status = RequireAdministrator(context); status != kCtlOk)
        return status;
    if (context.record != nullptr)
    {
        context.record->keys =
            request.finish ? std::vector<std::string>{"PreviousCookieSecret"}
                           : std::vector<std::string>{"CookieSecret", "PreviousCookieSecret"};
    }
    return request.finish ? Finish(context, request) : Rotate(context, request);
}
