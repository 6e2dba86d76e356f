#pragma once
// What the service reads from the filter's config.xml, read again whenever the file changes, so
// that a new CookieSecret (a rotation) signs the next cookie.

#include "filter/Revocation.h"

#include <sys/types.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace signin
{

struct SiteConfig
{
    // False when no cookie may be minted: the file is missing or unreadable, or holds no
    // CookieSecret; `reason` says which.
    bool usable = false;
    std::string reason;
    std::string cookieSecret;
    int idleTime = 300;
    std::string virtualWebPath;
    std::string defaultPath;
    std::vector<std::string> origins; // SigninOrigins; empty: the site's own
    // RevokedSessions as the gate compiles it: a user with a cut-off in force is minted a cookie
    // that expires past it, so that a fresh sign-in passes at once.
    CRevocationList revocations;
};

class CSiteConfigStore
{
public:
    // `directory` holds config.xml.
    explicit CSiteConfigStore(std::string directory);

    // The configuration as the file holds it now (a stat per call; read again when it changed).
    std::shared_ptr<const SiteConfig> Current();

    const std::string& Path() const { return m_path; }

private:
    std::shared_ptr<const SiteConfig> Read();

    const std::string m_directory;
    const std::string m_path;
    std::mutex m_mutex;
    std::shared_ptr<const SiteConfig> m_config;
    bool m_known = false; // whether m_ino.. describe the file m_config came from
    bool m_present = false;
    ino_t m_ino = 0;
    off_t m_size = 0;
    timespec m_mtime{};
};

} // namespace signin
