#pragma once
// The "ldap" back end: signs users in against a directory (OpenLDAP, Active Directory, any LDAPv3
// server) through the OpenLDAP client library.
//
// The process that uses it must ignore SIGPIPE: the client library writes to sockets that the
// directory may have closed.

#include "signin/AuthBackend.h"

#include <memory>
#include <string>
#include <vector>

class CSettings;

namespace signin
{

// Where the membership of a user is read.
enum class LdapGroupAttribute
{
    MemberOf, // the user entry's memberOf values
    Member,   // the groups' member and uniqueMember values
};

// How groups within groups count.
enum class LdapNesting
{
    None,            // only direct membership
    Service,         // resolved here, breadth-first over member, to nestingDepth levels
    ActiveDirectory, // Active Directory's in-chain matching rule (other directories refuse it)
};

struct LdapOptions
{
    // Tried in order until one answers: ldap://, ldaps:// or ldapi://.
    std::vector<std::string> uris;
    // ldaps://, or StartTLS on ldap:// and ldapi://; false only when the administrator turns
    // encryption off explicitly (passwords then cross the network in clear).
    bool requireTls = true;
    // The CA certificates that sign the directory's certificate; empty for the system's
    // (ldap.conf). The certificate must match the host name of the URI: there is no way to turn
    // that off.
    std::string caFile;
    int connectTimeoutMs = 3000;
    int operationTimeoutMs = 5000;
    // Referrals (and search references) are not followed unless this is set.
    bool followReferrals = false;

    // Finding the user: a DN template ("uid={user},ou=people,dc=example,dc=org"), or, when it is
    // empty, a search under searchBase with searchFilter ("{user}" escaped as a filter value).
    std::string userDnTemplate;
    std::string searchBase;
    std::string searchFilter = "(&(objectClass=person)(uid={user}))";
    // The service account for searches; empty for anonymous searches. Its password is the first
    // line of bindPasswordFile.
    std::string bindDn;
    std::string bindPasswordFile;
    // The attribute whose value is the user name handed on (uid, sAMAccountName).
    std::string nameAttribute = "uid";

    // Group membership: empty for none required, else one of these group DNs.
    std::vector<std::string> groups;
    LdapGroupAttribute groupAttribute = LdapGroupAttribute::MemberOf;
    LdapNesting nesting = LdapNesting::None;
    // Levels of groups within groups that the service follows (LdapNesting::Service).
    int nestingDepth = 5;
    // Where groups are searched for (member lookups, nesting by the service); empty: searchBase.
    std::string groupBase;

    // Connections kept open between sign-ins, for searches and for users' binds each.
    int keptConnections = 4;
};

// The options from the settings (the SigninLdap... keys); false with the reason in `error` when a
// value is not one the back end knows.
bool LdapOptionsFromSettings(CSettings& settings, LdapOptions& options, std::string& error);

// Whether the options can work at all, without reaching the directory or reading any file: a
// URI, a way to find the user, "{user}" in the template or filter.
bool CheckLdapOptions(const LdapOptions& options, std::string& error);

// The back end, or null with the reason in `error` when the options cannot work (no URI, no way
// to find the user, a service account whose password file cannot be read). Connects lazily.
std::unique_ptr<IAuthBackend> MakeLdapBackend(const LdapOptions& options, std::string& error);

// What `ostractl check --directory` finds: binds with the service account, tries the user search
// (without any user's password) and reads every named group. Each line is one finding.
struct LdapCheckReport
{
    bool ok = true;
    std::vector<std::string> lines; // "ok: ...", "error: ...", "warning: ..."
};
LdapCheckReport CheckDirectory(const LdapOptions& options);

} // namespace signin
