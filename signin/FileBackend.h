#pragma once
// The password-file back end: an htpasswd file ("name:hash" per line) with bcrypt ("$2y$",
// "$2b$", "$2a$") or SHA-crypt ("$5$", "$6$") hashes only. The file is read again when it
// changes. An unknown user costs one hash of the same kind and cost as the file's own, so that
// the time of a refusal does not tell who exists.

#include "signin/AuthBackend.h"

#include <sys/types.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace signin
{

// True for the hash kinds this back end accepts.
bool IsAcceptedHash(std::string_view hash);

class CFileBackend : public IAuthBackend
{
public:
    explicit CFileBackend(std::string path);

    AuthOutcome Authenticate(std::string_view user, std::string_view password) override;
    std::string_view Name() const override { return "file"; }

private:
    struct Users
    {
        std::unordered_map<std::string, std::string> hashes;  // name -> hash, accepted kinds only
        std::unordered_map<std::string, std::string> refused; // name -> reason (other kinds)
        std::string dummyHash; // the same kind and cost as the file's first accepted hash
    };
    // The users as the file holds them now; null with `error` set when it cannot be read.
    std::shared_ptr<const Users> Current(std::string& error);

    const std::string m_path;
    std::mutex m_mutex;
    std::shared_ptr<const Users> m_users;
    // What the file was when it was read: changed when any differs.
    ino_t m_inode = 0;
    off_t m_size = -1;
    timespec m_mtime{};
};

} // namespace signin
