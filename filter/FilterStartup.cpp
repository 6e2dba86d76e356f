// Start-up of the filter: registration with the server, the settings object, the cookie secret
// shared with the login pages, and a summary of the configuration on the debug output.
#include "filter/COstragate.h"

#include "filter/FilterMessages.h"
#include "filter/GateConfig.h"
#include "filter/TextUtils.h"
#include "platform/base/DebugLog.h"
#include "platform/base/EventLog.h"
#include "platform/base/ModuleFile.h"
#include "platform/text/StringResources.h"
#include "platform/xml/ComError.h"
#include "settings/CLocalSettings.h"
#include "settings/ModuleDirectory.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace
{

constexpr UINT kDescriptionId = 101;
constexpr DWORD kFilterFlags = SF_NOTIFY_ORDER_HIGH | SF_NOTIFY_PREPROC_HEADERS |
                               SF_NOTIFY_NONSECURE_PORT | SF_NOTIFY_SECURE_PORT;
static_assert(kFilterFlags == 0x00084003);

// One line listing every entry in double quotes, separated by ", ", without a newline. The
// entries are copied as they are, so a "%" in one is never taken for a format directive.
void LogList(const char* title, const CStringArray& entries)
{
    if (entries.IsEmpty())
        return;
    CString line(title);
    for (const CString& entry : entries)
    {
        line += '"';
        line += entry;
        line += "\", ";
    }
    line.Delete(line.GetLength() - 2, 2);
    DebugLog("%s", line.GetString());
}

// Why start-up must not go on with what Load found, or empty: a config.xml that is there but
// could not be read holds someone's settings, which the defaults and a new secret saved over it
// would destroy.
CString RefusalReason(CSettings* settings)
{
    auto* local = dynamic_cast<CLocalSettings*>(settings);
    if (local == nullptr || local->GetLoadOutcome() != CLocalSettings::LoadOutcome::Unreadable)
        return CString();
    CString reason;
    reason.Format("the configuration file \"%s\" cannot be read: %s; it is left as it is",
                  local->GetConfigPath().GetString(), local->GetLoadError().GetString());
    return reason;
}

// Where config.xml is, for the event texts.
CString ConfigPath(CSettings* settings)
{
    auto* local = dynamic_cast<CLocalSettings*>(settings);
    return local != nullptr ? local->GetConfigPath() : CString("the settings");
}

// The length of a secret that RandomPrintableString made in full (TextUtils.h).
constexpr int kFullSecretLength = 64;

// The filter makes its cookie secret: 64 characters from the random source, saved to
// config.xml. False (after an error event) when it has none to save, or cannot save it.
bool MakeCookieSecret(CSettings* settings)
{
    CString secret = RandomPrintableString();
    if (secret.IsEmpty())
    {
        ReportEventText(EVENTLOG_ERROR_TYPE,
                        OSTRA_MSG_RANDOM_FAILED "the random source gave no bytes for the cookie "
                                                "secret; the filter does not start");
        return false;
    }
    if (secret.GetLength() < kFullSecretLength)
        ReportEventFormat(EVENTLOG_WARNING_TYPE,
                          OSTRA_MSG_RANDOM_SHORT "the random source failed part way: the new "
                                                 "cookie secret has %d characters instead of %d",
                          static_cast<int>(secret.GetLength()),
                          static_cast<int>(kFullSecretLength));
    settings->SetCookieSecret(secret);
    try
    {
        settings->Save();
    }
    catch (const CComError& error)
    {
        if (error.Error() == E_ACCESSDENIED)
            ReportEventFormat(EVENTLOG_ERROR_TYPE,
                              OSTRA_MSG_CONFIG_NOT_WRITABLE
                              "\"%s\" may not be written, so the new cookie secret cannot be "
                              "saved (%s); the filter does not start",
                              ConfigPath(settings).GetString(), error.what());
        else
            ReportEventFormat(EVENTLOG_ERROR_TYPE,
                              OSTRA_MSG_SECRET_NOT_SAVED
                              "the new cookie secret could not be saved to \"%s\" (%s); the "
                              "filter does not start",
                              ConfigPath(settings).GetString(), error.what());
        return false;
    }
    return true;
}

} // namespace

BOOL COstragate::CheckConfiguration(LPSTR message, DWORD size)
{
    CLocalSettings settings(GetModuleDirectory());
    settings.Load();
    const CString reason = RefusalReason(&settings);
    if (reason.IsEmpty())
        return TRUE;
    std::snprintf(message, size, "%s", reason.GetString());
    return FALSE;
}

BOOL COstragate::GetFilterVersion(PHTTP_FILTER_VERSION pVer)
{
    pVer->dwFilterVersion = HTTP_FILTER_REVISION;
    pVer->dwFlags = kFilterFlags;

    char description[SF_MAX_FILTER_DESC_LEN];
    LoadStringA(GetCurrentModuleHandle(), kDescriptionId, description, sizeof(description));
    std::memcpy(pVer->lpszFilterDesc, description, std::strlen(description) + 1);

    // A settings object that the host attached beforehand is kept: it chose where the settings
    // come from. Otherwise config.xml is the one beside this module's own file, saved on the
    // filter's own clock.
    if (m_pSettings == nullptr)
        m_pSettings = std::make_unique<CLocalSettings>(GetModuleDirectory(), m_clock);
    return PrepareSettings();
}

BOOL COstragate::PrepareSettings()
{
    if (m_pSettings == nullptr)
        return FALSE;
    m_pSettings->Load();
    // A file that could not be read is never written over: the filter does not start.
    const CString refusal = RefusalReason(m_pSettings.get());
    if (!refusal.IsEmpty())
    {
        ReportEventFormat(EVENTLOG_ERROR_TYPE,
                          OSTRA_MSG_CONFIG_UNREADABLE "%s; the filter does not start",
                          refusal.GetString());
        return FALSE;
    }

    if (m_pSettings->GetCookieSecret().IsEmpty() && !MakeCookieSecret(m_pSettings.get()))
        return FALSE;

    DebugLog("Ostragate: Idle time: \"%ld\", Cookie secret: \"xxxx\", Username header: \"%s\"\n",
             static_cast<long>(m_pSettings->GetIdleTime()),
             m_pSettings->GetUsernameHeader().GetString());
    // Only while a rotation is under way, and never in clear either.
    if (!m_pSettings->GetPreviousCookieSecret().IsEmpty())
        DebugLog("Ostragate: Previous cookie secret: \"xxxx\"\n");
    LogList("Ostragate: Excluded addresses: ", m_pSettings->GetExcludedAddresses());
    LogList("Ostragate: Excluded paths: ", m_pSettings->GetExcludedPaths());
    LogList("Ostragate: Included paths: ", m_pSettings->GetIncludedPaths());
    DebugLog("Ostragate: Virtual web path: \"%s\"\n", m_pSettings->GetVirtualWebPath().GetString());
    DebugLog("Ostragate: Logout path: \"%s\"\n", m_pSettings->GetLogoutPath().GetString());

    // From here on the settings are only read: the gate takes them in compiled form.
    CompileSettings();
    // Entries that the table's rule refuses, written by hand or by an older version: the gate
    // goes without them, and says so.
    for (const CGateConfig::CSkippedEntry& skipped : m_pConfig->SkippedAddresses())
        ReportEventFormat(EVENTLOG_WARNING_TYPE,
                          OSTRA_MSG_ADDRESS_SKIPPED
                          "ExcludedAddresses entry \"%s\" is %s; it is skipped",
                          skipped.entry.c_str(), skipped.problem.c_str());
    const CRevocationList& revocations = m_pConfig->Revocations();
    if (revocations.Skipped() != 0)
        ReportEventFormat(EVENTLOG_WARNING_TYPE,
                          OSTRA_MSG_REVOCATION_SKIPPED
                          "%zu RevokedSessions entries are not of the form name:cut-off; they are "
                          "skipped",
                          revocations.Skipped());
    if (!revocations.Empty())
        DebugLog("Ostragate: Users with revoked sessions: %zu\n", revocations.Size());
    if (!m_pConfig->Secret().IsValid())
        ReportEventText(EVENTLOG_ERROR_TYPE,
                        OSTRA_MSG_DIGEST_AT_START "the digest state of the cookie secret cannot be "
                                                  "made; every session cookie is refused");
    return TRUE;
}
