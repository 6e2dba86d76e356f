#include "signin/FileBackend.h"

#include "filter/SessionCookie.h"

#include <crypt.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <random>

namespace signin
{

namespace
{

// One crypt_rn call with its own work area (crypt_data is large: on the heap).
std::string Crypt(std::string_view password, const std::string& setting)
{
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const std::string phrase(password);
    const char* result = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
    // Failure is "*..." or null: never equal to a stored hash.
    if (result == nullptr || result[0] == '*')
        return std::string();
    return result;
}

std::string RandomPassword()
{
    std::random_device device;
    std::string text;
    for (int i = 0; i < 24; ++i)
        text += static_cast<char>('a' + device() % 26);
    return text;
}

// A hash of the default kind (bcrypt, cost 10) for a file without any usable one.
std::string DefaultDummyHash()
{
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$2b$", 10, nullptr, 0, setting, sizeof(setting)) == nullptr)
        return std::string();
    return Crypt(RandomPassword(), setting);
}

} // namespace

bool IsAcceptedHash(std::string_view hash)
{
    for (std::string_view prefix : {"$2y$", "$2b$", "$2a$", "$5$", "$6$"})
    {
        if (hash.substr(0, prefix.size()) == prefix)
            return true;
    }
    return false;
}

CFileBackend::CFileBackend(std::string path) : m_path(std::move(path)) {}

std::shared_ptr<const CFileBackend::Users> CFileBackend::Current(std::string& error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    struct stat st
    {
    };
    if (::stat(m_path.c_str(), &st) != 0)
    {
        error = "cannot read the password file " + m_path + ": " + std::strerror(errno);
        m_users.reset();
        return nullptr;
    }
    if (!S_ISREG(st.st_mode))
    {
        error = "the password file " + m_path + " is not a regular file";
        m_users.reset();
        return nullptr;
    }
    if (m_users && st.st_ino == m_inode && st.st_size == m_size &&
        st.st_mtim.tv_sec == m_mtime.tv_sec && st.st_mtim.tv_nsec == m_mtime.tv_nsec)
        return m_users;

    std::ifstream in(m_path);
    if (!in)
    {
        error = "cannot read the password file " + m_path + ": " + std::strerror(errno);
        m_users.reset();
        return nullptr;
    }
    auto users = std::make_shared<Users>();
    std::string line;
    std::string first;
    while (std::getline(in, line))
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const size_t colon = line.find(':');
        if (line.empty() || line[0] == '#' || colon == std::string::npos || colon == 0)
            continue;
        std::string name = line.substr(0, colon);
        std::string hash = line.substr(colon + 1);
        if (users->hashes.count(name) != 0 || users->refused.count(name) != 0)
            continue; // the first line of a name counts, as htpasswd reads it
        if (IsAcceptedHash(hash))
        {
            if (first.empty())
                first = hash;
            users->hashes.emplace(std::move(name), std::move(hash));
        }
        else
        {
            users->refused.emplace(std::move(name), "its hash is not bcrypt or SHA-crypt");
        }
    }
    if (in.bad())
    {
        error = "cannot read the password file " + m_path + ": " + std::strerror(errno);
        m_users.reset();
        return nullptr;
    }
    // Hashing a random password with the first user's setting gives a hash of that same kind and
    // cost, under a salt nobody knows.
    users->dummyHash = first.empty() ? DefaultDummyHash() : Crypt(RandomPassword(), first);
    m_users = std::move(users);
    m_inode = st.st_ino;
    m_size = st.st_size;
    m_mtime = st.st_mtim;
    return m_users;
}

AuthOutcome CFileBackend::Authenticate(std::string_view user, std::string_view password)
{
    AuthOutcome outcome;
    std::string error;
    std::shared_ptr<const Users> users = Current(error);
    if (!users)
    {
        outcome.result = AuthResult::BackendError;
        outcome.detail = error;
        return outcome;
    }
    const std::string name(user);
    auto found = users->hashes.find(name);
    if (found == users->hashes.end())
    {
        // The same work as for a known user, so that the answer comes as late.
        Crypt(password, users->dummyHash);
        outcome.result = AuthResult::BadCredentials;
        auto refused = users->refused.find(name);
        outcome.detail = refused != users->refused.end() ? refused->second : "unknown user";
        return outcome;
    }
    const std::string computed = Crypt(password, found->second);
    if (!computed.empty() && ConstantTimeEquals(computed, found->second))
    {
        outcome.result = AuthResult::Ok;
        outcome.user = name;
        return outcome;
    }
    outcome.result = AuthResult::BadCredentials;
    outcome.detail = "wrong password";
    return outcome;
}

} // namespace signin
