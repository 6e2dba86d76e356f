#pragma once
// The sign-in service asks one back end whether a user name and password sign in. Each back end
// (password file, PAM, directory) is one implementation of this interface; the service owns the
// throttling, the timing floor, the audit line and the cookie, so a back end only answers.

#include <string>
#include <string_view>

namespace signin
{

enum class AuthResult
{
    Ok,              // the password is right and the account may sign in now
    BadCredentials,  // unknown user or wrong password (never told apart to the client)
    AccountRefused,  // right password, but the account is locked, expired or not in a group
    PasswordExpired, // right password, but it must be changed before the account is used
    BackendError,    // the back end could not answer (down, slow, misconfigured)
};

struct AuthOutcome
{
    AuthResult result = AuthResult::BackendError;
    // The user name to put in the cookie: the back end's own spelling of the user when it has one
    // (a directory's attribute), otherwise the name as typed. Set only with AuthResult::Ok.
    std::string user;
    // For the service's log only (never shown to the client, never a password).
    std::string detail;
};

class IAuthBackend
{
public:
    virtual ~IAuthBackend() = default;
    // Called from several worker threads at once; an implementation keeps its own locking.
    // The service has already refused empty passwords and user names with control bytes or
    // invalid UTF-8, so a back end never sees those.
    virtual AuthOutcome Authenticate(std::string_view user, std::string_view password) = 0;
    // "file", "pam", "ldap": the name in the settings and in the service's log.
    virtual std::string_view Name() const = 0;
};

} // namespace signin
