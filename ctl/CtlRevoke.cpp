// revoke: ends every session of some users that exists now. The cookie carries no issue time, so
// the gate refuses a revoked user's cookie by its expiry: no later than the cut-off (now + the
// margin within which every front end has reloaded) + the longest lifetime a cookie is issued
// with. A sign-in after the revocation is minted with a later expiry and passes at once.
#include "ctl/Ctl.h"

#include "filter/Revocation.h"
#include "platform/base/Clock.h"
#include "settings/SettingKeys.h"

#include <ctime>
#include <string>
#include <vector>

namespace
{

std::string UtcText(int64_t seconds)
{
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    gmtime_r(&time, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

int64_t LongestLifetime(CSettings& settings)
{
    return LongestCookieLifetime(static_cast<uint32_t>(settings.GetIdleTime()),
                                 settings.GetMaxSessionLifetime());
}

int List(const CtlContext& context)
{
    CCtlSettings settings(context.configDir.c_str());
    if (int status = LoadForReading(context, settings, false); status != kCtlOk)
        return status;
    const int64_t now = CSystemClock::Instance().Now();
    const int64_t lifetime = LongestLifetime(settings);
    size_t shown = 0;
    for (const CString& text : settings.GetRevokedSessions())
    {
        CRevocationEntry entry;
        if (!ReadRevocationEntry(text.view(), entry))
        {
            std::fprintf(context.out, "%s: not of the form name:cut-off; the filter skips it\n",
                         text.GetString());
            continue;
        }
        if (!IsRevocationInForce(entry.cutOff, lifetime, now))
            continue;
        std::fprintf(context.out, "%s: cut-off %s; cookies expiring up to %s are refused\n",
                     entry.user.c_str(), UtcText(entry.cutOff).c_str(),
                     UtcText(RevocationLimit(entry.cutOff, lifetime)).c_str());
        ++shown;
    }
    if (shown == 0)
        std::fprintf(context.out, "No revocation is in force.\n");
    return kCtlOk;
}

int Revoke(const CtlContext& context, const CtlRevokeRequest& request)
{
    CCtlSettings settings(context.configDir.c_str());
    if (int status = LoadForReading(context, settings, false); status != kCtlOk)
        return status;
    const int64_t now = CSystemClock::Instance().Now();
    const int64_t lifetime = LongestLifetime(settings);
    const int64_t cutOff = now + request.margin;

    // The entries kept: every other user's, and entries the filter skips (not ours to drop;
    // --list names them). A user named again gets the new cut-off, which is the later one. The
    // save drops the spent ones, as every save does.
    CStringArray entries;
    for (const CString& text : settings.GetRevokedSessions())
    {
        CRevocationEntry entry;
        if (ReadRevocationEntry(text.view(), entry))
        {
            bool named = false;
            for (const std::string& user : request.users)
                named = named || AsciiEqualsNoCase(user, entry.user);
            if (named)
                continue;
        }
        entries.Add(text);
    }
    for (const std::string& user : request.users)
        entries.Add(CString(MakeRevocationEntry(user, cutOff)));
    settings.SetRevokedSessions(entries);
    if (int status = SaveOrSay(context, settings); status != kCtlOk)
        return status;
    if (context.record != nullptr)
        context.record->keys = context.record->changed = {"RevokedSessions"};

    for (const std::string& user : request.users)
        std::fprintf(context.out,
                     "%s: revoked; every session cookie of this user expiring up to %s is "
                     "refused once the web server has reloaded\n",
                     user.c_str(), UtcText(cutOff + lifetime).c_str());
    std::fprintf(context.out,
                 "Next, before %s (within the margin of %lld s):\n"
                 "  1. With several front ends: copy %s to each of them, keeping its mode and "
                 "group.\n"
                 "  2. Reload the web server on each: \"ostractl reload\".%s\n"
                 "A node that has not reloaded by then may re-issue a stolen cookie past the "
                 "cut-off. A new sign-in of these users is accepted at once.\n",
                 UtcText(cutOff).c_str(), request.margin, settings.GetConfigPath().GetString(),
                 request.reload ? " (done below on this one)" : "");
    if (request.reload)
        return ReloadVerb(context);
    return kCtlOk;
}

} // namespace

int RevokeVerb(const CtlContext& context, const CtlRevokeRequest& request)
{
    if (request.list)
    {
        if (!request.users.empty() || request.reload)
        {
            std::fprintf(context.err, "ostractl: revoke --list takes no user and no --reload\n");
            return kCtlBadUsage;
        }
        return List(context);
    }
    if (request.users.empty())
    {
        std::fprintf(context.err, "ostractl: revoke needs at least one user (or --list)\n");
        return kCtlBadUsage;
    }
    for (const std::string& user : request.users)
    {
        if (user.empty())
        {
            std::fprintf(context.err, "ostractl: an empty user name cannot be revoked\n");
            return kCtlBadUsage;
        }
    }
    if (int status = RequireAdministrator(context); status != kCtlOk)
        return status;
    return Revoke(context, request);
}
