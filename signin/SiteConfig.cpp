/*
 * Keeps one parsed snapshot of config.xml and hands it out until a stat shows that the file has
 * changed. Current() compares the file's stamp with the remembered one and calls Read() only on a
 * difference, under the mutex, so callers share one immutable object. Read() reports failure
 * through `usable` and `reason`, and a failed result is kept like a good one.
 */
#include "signin/SiteConfig.h"

#include "settings/CLocalSettings.h"
#include "signin/Log.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace signin
{

CSiteConfigStore::CSiteConfigStore(std::string directory)
    : m_directory(std::move(directory)), m_path(m_directory + "/config.xml")
{
}

std::shared_ptr<const SiteConfig> CSiteConfigStore::Current()
{
    struct stat st
    {
    };
    // Taken before Read(): if the file is replaced between the two, the older stamp is stored, so
    // the next call sees a difference and reads again.
    const bool present = ::stat(m_path.c_str(), &st) == 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    // A missing file counts as a known state too, so its absence is read and logged once, not on
    // each call.
    if (m_known && present == m_present &&
        (!present ||
         (st.st_ino == m_ino && st.st_size == m_size && st.st_mtim.tv_sec == m_mtime.tv_sec &&
          st.st_mtim.tv_nsec == m_mtime.tv_nsec)))
        return m_config;
    m_config = Read();
    m_known = true;
    m_present = present;
    m_ino = st.st_ino;
    m_size = st.st_size;
    m_mtime = st.st_mtim;
    if (m_config->usable)
        LogInfo("read %s", m_path.c_str());
    else
        LogError("%s: no cookie can be minted: %s", m_path.c_str(), m_config->reason.c_str());
    // A caller's pointer keeps its snapshot alive after a later call replaces m_config.
    return m_config;
}

std::shared_ptr<const SiteConfig> CSiteConfigStore::Read()
{
    auto config = std::make_shared<SiteConfig>();
    try
    {
        CLocalSettings settings{CString(m_directory)};
        settings.Load();
        switch (settings.GetLoadOutcome())
        {
        case CLocalSettings::LoadOutcome::Read:
            break;
        case CLocalSettings::LoadOutcome::NoFile:
            config->reason = "there is no such file";
            return config;
        case CLocalSettings::LoadOutcome::Unreadable:
            config->reason = std::string(settings.GetLoadError().view());
            return config;
        case CLocalSettings::LoadOutcome::NotLoaded:
            config->reason = "it could not be read";
            return config;
        }
        config->cookieSecret = std::string(settings.GetCookieSecret().view());
        config->idleTime = settings.GetIdleTime();
        config->revocations = CRevocationList(
            settings.GetRevokedSessions(),
            LongestCookieLifetime(settings.GetIdleTime(), settings.GetMaxSessionLifetime()));
        config->virtualWebPath = std::string(settings.GetVirtualWebPath().view());
        config->defaultPath = std::string(settings.GetDefaultPath().view());
        for (const CString& origin : settings.GetSigninOrigins())
            config->origins.emplace_back(origin.view());
        // Checked after the other fields are filled, so a configuration without a secret still
        // carries its paths and origins.
        if (config->cookieSecret.empty())
        {
            config->reason = "it holds no CookieSecret yet (the filter draws one when it starts)";
            return config;
        }
        // Set last, so an exception from any step above leaves `usable` false, though some fields
        // may already be filled.
        config->usable = true;
    }
    catch (const std::exception& error)
    {
        config->reason = error.what();
    }
    catch (...)
    {
        config->reason = "it could not be read";
    }
    return config;
}

} // namespace signin
