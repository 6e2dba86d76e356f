/*
 * Checks a user name and password against an LDAP directory: the user's DN comes from a search or
 * a template, the password is tried by binding as that DN, and group membership is tested last.
 * Two pools open their connections through one connector. One pool holds connections that search
 * as the service account, the other those that carry users' binds. A call takes a connection out
 * of its pool, works on it without the pool's lock and gives it back unless the result code says
 * it is lost. The options are checked before a back end is built, both for serving and for the
 * directory check, which runs its searches through the same back end and collects report lines.
 */
#include "signin/ldap/LdapBackend.h"

#include "platform/text/Ascii.h"
#include "signin/ldap/LdapText.h"

#include <ldap.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

namespace signin
{

namespace
{

using namespace ldaptext;

struct LdapCloser
{
    // Closes the connection and frees the handle, whether or not it was ever bound, so dropping an
    // LdapHandle on any return path is enough.
    void operator()(LDAP* ld) const { ldap_unbind_ext_s(ld, nullptr, nullptr); }
};
using LdapHandle = std::unique_ptr<LDAP, LdapCloser>;

// One entry of a search result, its attribute names folded to lower case.
struct Entry
{
    // Stays empty when the library yields no DN for the entry.
    std::string dn;
    // Keys are lower case, as ReadEntries stores them; a value is built from its length and may
    // hold any bytes, zero bytes included.
    std::map<std::string, std::vector<std::string>> values;

    // Folds the name asked for as ReadEntries folded the keys, so "memberOf" finds "memberof". A
    // missing attribute gives a shared empty list, so callers can loop without a test; otherwise
    // the reference lives as long as this entry.
    const std::vector<std::string>& Values(const std::string& attribute) const
    {
        static const std::vector<std::string> none;
        std::string key = attribute;
        std::transform(key.begin(), key.end(), key.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const auto it = values.find(key);
        return it == values.end() ? none : it->second;
    }
};

// Entries can be present although rc is a failure: a search cut off by its size limit still
// delivers what was found up to there, so callers look at both.
struct SearchResult
{
    // Starts as a failure, so a result that was never filled in cannot pass for a successful
    // search.
    int rc = LDAP_OTHER;
    std::vector<Entry> entries; // search references are not entries and are not counted
    std::string why;
};

// The connection is gone or the directory did not answer in time: never reuse it.
bool IsLost(int rc)
{
    // Wider than IsStale: after a timeout or a busy answer the connection is dropped but the
    // request is not repeated, so a slow directory costs the caller one operation timeout and not
    // two.
    return rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR || rc == LDAP_TIMEOUT ||
           rc == LDAP_TIMELIMIT_EXCEEDED || rc == LDAP_UNAVAILABLE || rc == LDAP_BUSY;
}

// A kept connection that broke while idle (the directory restarted) fails at once with one of
// these, before anything was asked; the same request on a fresh connection is safe.
bool IsStale(int rc) { return rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR; }

// Joins the library's text for rc with the server's own diagnostic. BindOutcome searches that
// diagnostic for Active Directory's codes, so it must stay in the text. The handle keeps the
// diagnostic of its latest operation: call this before the handle is used again or given back.
std::string Describe(LDAP* ld, int rc)
{
    std::string text = ldap_err2string(rc);
    char* diagnostic = nullptr;
    if (ld != nullptr &&
        ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diagnostic) == LDAP_OPT_SUCCESS &&
        diagnostic != nullptr)
    {
        if (*diagnostic != '\0')
            text += std::string(" (") + diagnostic + ")";
        ldap_memfree(diagnostic);
    }
    return text;
}

// Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500000 us.
timeval Timeval(int ms) { return timeval{ms / 1000, (ms % 1000) * 1000}; }

// Copies everything out of the result, so the caller may free the message afterwards. The DN, each
// attribute name and each value array are allocated by the library and released here one by one.
std::vector<Entry> ReadEntries(LDAP* ld, LDAPMessage* result)
{
    std::vector<Entry> entries;
    for (LDAPMessage* message = ldap_first_entry(ld, result); message != nullptr;
         message = ldap_next_entry(ld, message))
    {
        Entry entry;
        if (char* dn = ldap_get_dn(ld, message))
        {
            entry.dn = dn;
            ldap_memfree(dn);
        }
        BerElement* ber = nullptr;
        for (char* name = ldap_first_attribute(ld, message, &ber); name != nullptr;
             name = ldap_next_attribute(ld, message, ber))
        {
            std::string key = name;
            std::transform(key.begin(), key.end(), key.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (berval** values = ldap_get_values_len(ld, message, name))
            {
                // The length is passed on because values are byte strings that need not end in a
                // zero byte.
                for (berval** value = values; *value != nullptr; ++value)
                    entry.values[key].emplace_back((*value)->bv_val, (*value)->bv_len);
                ldap_value_free_len(values);
            }
            ldap_memfree(name);
        }
        // The 0 keeps the buffer alone: it belongs to the message, which the caller frees.
        if (ber != nullptr)
            ber_free(ber, 0);
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Opens connections by the options: each URI in order, TLS as required, timeouts set.
class CConnector
{
public:
    explicit CConnector(const LdapOptions& options) : m_options(options) {}

    // A connected handle, not bound, or null with every URI's failure in `why`.
    LdapHandle Open(std::string& why) const
    {
        // Every new connection starts again at the first URI, so while that one is down each
        // opening pays for its failure first. After a success on a later URI `why` still holds the
        // earlier failures; it has meaning only when null is returned.
        why.clear();
        for (const std::string& uri : m_options.uris)
        {
            std::string failure;
            LdapHandle ld = OpenOne(uri, failure);
            if (ld)
                return ld;
            why += (why.empty() ? "" : "; ") + uri + ": " + failure;
        }
        if (m_options.uris.empty())
            why = "no directory URI";
        return nullptr;
    }

private:
    LdapHandle OpenOne(const std::string& uri, std::string& why) const
    {
        LDAP* raw = nullptr;
        // Only parses the URI and allocates the handle; the network is first touched by
        // ldap_connect or ldap_start_tls_s below, once all options are set.
        int rc = ldap_initialize(&raw, uri.c_str());
        if (rc != LDAP_SUCCESS || raw == nullptr)
        {
            why = ldap_err2string(rc);
            return nullptr;
        }
        // From here on the handle has an owner, so the early returns below close it.
        LdapHandle ld(raw);
        const int version = LDAP_VERSION3;
        ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &version);
        // When referrals are not followed, a search may end with LDAP_REFERRAL; Authenticate and
        // GroupsListing accept that code and work with the entries that did arrive.
        ldap_set_option(ld.get(), LDAP_OPT_REFERRALS,
                        m_options.followReferrals ? LDAP_OPT_ON : LDAP_OPT_OFF);
        // Lets the library resume a wait that a signal interrupted instead of failing the call.
        ldap_set_option(ld.get(), LDAP_OPT_RESTART, LDAP_OPT_ON);
        const timeval connect = Timeval(m_options.connectTimeoutMs);
        ldap_set_option(ld.get(), LDAP_OPT_NETWORK_TIMEOUT, &connect);
        // The timeout of every synchronous call on the handle (StartTLS, binds).
        const timeval operation = Timeval(m_options.operationTimeoutMs);
        ldap_set_option(ld.get(), LDAP_OPT_TIMEOUT, &operation);

        // The certificate must chain to the CA and name the URI's host; TLS 1.2 at least. These
        // go into a context of this handle's own, whatever ldap.conf says.
        const int demand = LDAP_OPT_X_TLS_DEMAND;
        ldap_set_option(ld.get(), LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
        const int minimum = LDAP_OPT_X_TLS_PROTOCOL_TLS1_2;
        ldap_set_option(ld.get(), LDAP_OPT_X_TLS_PROTOCOL_MIN, &minimum);
        if (!m_options.caFile.empty())
            ldap_set_option(ld.get(), LDAP_OPT_X_TLS_CACERTFILE, m_options.caFile.c_str());
        // The context is built from the TLS options set so far, so this call must stay after them;
        // 0 asks for a client's context. An unreadable CA file shows up here, before anything is
        // sent.
        const int server = 0;
        rc = ldap_set_option(ld.get(), LDAP_OPT_X_TLS_NEWCTX, &server);
        if (rc != LDAP_OPT_SUCCESS)
        {
            why = "TLS set-up failed (CA file " + m_options.caFile + ")";
            return nullptr;
        }

        // An ldaps URI does its TLS handshake while connecting, and without requireTls a plain URI
        // is just connected. In the remaining case ldap_start_tls_s opens the connection itself,
        // so no ldap_connect comes before it.
        if (ldap_is_ldaps_url(uri.c_str()) || !m_options.requireTls)
            rc = ldap_connect(ld.get());
        else
            // Refused or failed, the URI is given up: no bind ever goes out in clear text.
            rc = ldap_start_tls_s(ld.get(), nullptr, nullptr);
        if (rc != LDAP_SUCCESS)
        {
            why = (ldap_is_ldaps_url(uri.c_str()) || !m_options.requireTls ? "" : "StartTLS: ") +
                  Describe(ld.get(), rc);
            return nullptr;
        }
        return ld;
    }

    // A reference to the back end's own copy, which must therefore outlive the connector.
    const LdapOptions& m_options;
};

// The password goes out with its length, so a zero byte in it does not cut it short. An empty one
// would make this an unauthenticated bind, which is why Authenticate and ReadPasswordFile both
// turn empty passwords away before calling here.
int SimpleBind(LDAP* ld, const std::string& dn, std::string_view password)
{
    berval credentials{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
    return ldap_sasl_bind_s(ld, dn.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr,
                            nullptr);
}

SearchResult RunSearch(LDAP* ld, const std::string& base, int scope, const std::string& filter,
                       const std::vector<std::string>& attributes, int sizeLimit, int timeoutMs)
{
    // The library wants a null-terminated array of char pointers. They point into `attributes`,
    // which outlives the call.
    std::vector<char*> names;
    for (const std::string& attribute : attributes)
        names.push_back(const_cast<char*>(attribute.c_str()));
    names.push_back(nullptr);
    timeval timeout = Timeval(timeoutMs);
    LDAPMessage* message = nullptr;
    SearchResult result;
    result.rc = ldap_search_ext_s(ld, base.c_str(), scope, filter.c_str(), names.data(), 0, nullptr,
                                  nullptr, &timeout, sizeLimit, &message);
    // Tested apart from rc, because a search that hit its size limit returns both an error code
    // and a message with entries.
    if (message != nullptr)
    {
        result.entries = ReadEntries(ld, message);
        ldap_msgfree(message);
    }
    if (result.rc != LDAP_SUCCESS)
        result.why = Describe(ld, result.rc);
    return result;
}

// Reads the service account's password: the file's first line.
bool ReadPasswordFile(const std::string& path, std::string& password, std::string& error)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
    {
        error =
            "cannot read the service account's password file " + path + ": " + std::strerror(errno);
        return false;
    }
    // Whatever follows the first newline is ignored; a carriage return left by a CRLF line end is
    // cut below, since it would otherwise be sent as part of the password.
    std::getline(file, password);
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    if (password.empty())
    {
        error = "the service account's password file " + path + " is empty";
        return false;
    }
    return true;
}

// Error is kept apart from NotMember so that a failing directory is reported as a back-end error
// and not as a refused account.
enum class Membership
{
    Member,
    NotMember,
    Error,
};

// One instance can serve several threads at once: the options and the password do not change while
// it serves, and the lists of idle connections are each guarded by their pool's mutex.
class CLdapBackend final : public IAuthBackend
{
public:
    CLdapBackend(const LdapOptions& options, std::string servicePassword)
        : m_options(options), m_servicePassword(std::move(servicePassword)), m_connector(m_options),
          m_searches(*this, true), m_binds(*this, false)
    {
    }
    // The password is kept for the object's whole life because each new search connection binds
    // with it. explicit_bzero is used since a plain memset just before the memory is released may
    // be optimised away.
    ~CLdapBackend() override { explicit_bzero(m_servicePassword.data(), m_servicePassword.size()); }

    std::string_view Name() const override { return "ldap"; }

    // Search mode looks the entry up first and then binds; template mode binds first and reads the
    // entry only after the password was accepted. Groups are checked after the bind in both modes,
    // so AccountRefused for a missing group is given only to someone who knew the password.
    AuthOutcome Authenticate(std::string_view user, std::string_view password) override
    {
        AuthOutcome outcome;
        // An empty password would be an unauthenticated bind, which many directories answer
        // with success (RFC 4513, 5.1.2): never sent.
        if (password.empty())
            return Refused(AuthResult::BadCredentials, "empty password refused before any bind");
        if (user.empty() || HasControlBytes(user))
            return Refused(AuthResult::BadCredentials,
                           "user name empty or with control bytes refused before any bind");

        // A search returns only the attributes listed here, so memberOf has to be named for
        // CheckGroups to find its first level in the entry.
        std::vector<std::string> attributes = {m_options.nameAttribute};
        if (!m_options.groups.empty() && m_options.groupAttribute == LdapGroupAttribute::MemberOf)
            attributes.emplace_back("memberOf");

        std::string dn;
        Entry entry;
        if (m_options.userDnTemplate.empty())
        {
            // A limit of 2 is enough to tell one match from several: with three matching entries
            // the directory stops after two and reports the limit.
            const std::string filter = ExpandUser(m_options.searchFilter, EscapeFilterValue(user));
            SearchResult found =
                m_searches.Search(m_options.searchBase, LDAP_SCOPE_SUBTREE, filter, attributes, 2);
            // Must come before the test of rc, since an exceeded size limit is no success either
            // and would be reported as a back-end error. An ambiguous name is refused rather than
            // bound to whichever entry came first.
            if (found.rc == LDAP_SIZELIMIT_EXCEEDED || found.entries.size() > 1)
                return Refused(AuthResult::BadCredentials, "more than one entry matches " + filter);
            if (found.rc != LDAP_SUCCESS && found.rc != LDAP_REFERRAL)
                return Refused(AuthResult::BackendError, "user search: " + found.why);
            // The same result as for a wrong password; only the detail tells the two apart.
            if (found.entries.empty())
                return Refused(AuthResult::BadCredentials, "no entry matches " + filter);
            entry = std::move(found.entries.front());
            dn = entry.dn;
        }
        else
            dn = ExpandUser(m_options.userDnTemplate, EscapeDnValue(user));

        AuthOutcome bound = BindUser(dn, password);
        if (bound.result != AuthResult::Ok)
            return bound;

        if (!m_options.userDnTemplate.empty())
        {
            // Runs on a search connection, as the service account or anonymously and not as the
            // user. The bind has just shown that the DN exists, so an entry that cannot be read
            // counts as a back-end error.
            SearchResult read =
                m_searches.Search(dn, LDAP_SCOPE_BASE, "(objectClass=*)", attributes, 1);
            if (read.rc != LDAP_SUCCESS || read.entries.size() != 1)
                return Refused(AuthResult::BackendError,
                               "reading " + dn + " after its bind: " +
                                   (read.rc != LDAP_SUCCESS ? read.why : "no entry"));
            entry = std::move(read.entries.front());
        }

        // With no groups configured, a successful bind is all that is required.
        if (!m_options.groups.empty())
        {
            std::string why;
            switch (CheckGroups(dn, entry, why))
            {
            case Membership::Member:
                break;
            case Membership::NotMember:
                return Refused(AuthResult::AccountRefused, dn + " is in none of the groups");
            case Membership::Error:
                return Refused(AuthResult::BackendError, "group check: " + why);
            }
        }

        outcome.result = AuthResult::Ok;
        outcome.user = std::string(user);
        // Takes the directory's spelling over the typed one: ALICE typed, with the single value
        // alice, yields alice. An entry without the attribute leaves the name as typed.
        for (const std::string& value : entry.Values(m_options.nameAttribute))
        {
            if (AsciiEqualsNoCase(value, user))
            {
                outcome.user = value;
                break;
            }
        }
        if (outcome.user == user && !entry.Values(m_options.nameAttribute).empty() &&
            !AsciiEqualsNoCase(entry.Values(m_options.nameAttribute).front(), user))
            // Found by another attribute (mail): the directory's name is the first value.
            outcome.user = entry.Values(m_options.nameAttribute).front();
        outcome.detail = dn;
        return outcome;
    }

    // For the check: a search connection's search.
    SearchResult Search(const std::string& base, int scope, const std::string& filter,
                        const std::vector<std::string>& attributes, int sizeLimit)
    {
        return m_searches.Search(base, scope, filter, attributes, sizeLimit);
    }

private:
    // Kept connections of one kind. Search connections are bound as the service account (or
    // anonymous); bind connections carry only users' binds and never a search.
    class CPool
    {
    public:
        CPool(CLdapBackend& owner, bool forSearches) : m_owner(owner), m_bForSearches(forSearches)
        {
        }

        // A kept connection (kept = true) or a new one; null with the reason in `why`.
        LdapHandle Take(bool& kept, std::string& why)
        {
            {
                // The lock covers the list only and is released before a connection is opened, so
                // a slow directory does not block threads that could take a kept one. The
                // connection given back last is taken first.
                std::lock_guard<std::mutex> lock(m_mutex);
                if (!m_idle.empty())
                {
                    LdapHandle ld = std::move(m_idle.back());
                    m_idle.pop_back();
                    kept = true;
                    return ld;
                }
            }
            kept = false;
            LdapHandle ld = m_owner.m_connector.Open(why);
            // Connections for users' binds are handed out unbound, and so are search connections
            // when no service account is set; searches on those run anonymously.
            if (!ld || !m_bForSearches || m_owner.m_options.bindDn.empty())
                return ld;
            // Done once per connection, since a kept one stays bound. A user's bind on it would
            // replace this identity for every later search, hence the separate pools.
            const int rc =
                SimpleBind(ld.get(), m_owner.m_options.bindDn, m_owner.m_servicePassword);
            if (rc != LDAP_SUCCESS)
            {
                why = "service account bind as " + m_owner.m_options.bindDn + ": " +
                      Describe(ld.get(), rc);
                return nullptr;
            }
            return ld;
        }

        void Give(LdapHandle ld)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // A connection beyond the limit is not stored and closes as its handle goes out of
            // scope. The max matters because -1 cast to size_t would be a huge limit instead of
            // none.
            if (m_idle.size() < static_cast<size_t>(std::max(0, m_owner.m_options.keptConnections)))
                m_idle.push_back(std::move(ld));
        }

        SearchResult Search(const std::string& base, int scope, const std::string& filter,
                            const std::vector<std::string>& attributes, int sizeLimit)
        {
            SearchResult result;
            // At most one repeat, and only after a kept connection proved stale. The second round
            // may draw another kept connection; if that is stale too, its failure is the result.
            for (int attempt = 0; attempt < 2; ++attempt)
            {
                bool kept = false;
                LdapHandle ld = Take(kept, result.why);
                if (!ld)
                {
                    // Also set when the service account's bind was refused. CheckDirectory relies
                    // on this code to stop in either case, with the reason in `why`.
                    result.rc = LDAP_SERVER_DOWN;
                    return result;
                }
                result = RunSearch(ld.get(), base, scope, filter, attributes, sizeLimit,
                                   m_owner.m_options.operationTimeoutMs);
                if (kept && IsStale(result.rc))
                    continue;
                // Other failures, such as a missing base entry or an exceeded size limit, are
                // proper answers and leave the connection usable.
                if (!IsLost(result.rc))
                    Give(std::move(ld));
                return result;
            }
            return result;
        }

    private:
        CLdapBackend& m_owner;
        const bool m_bForSearches;
        std::mutex m_mutex;
        // Idle connections only: one that is in use belongs to the call that took it, so no handle
        // is shared between threads.
        std::vector<LdapHandle> m_idle;
    };

    // Sets the result and the detail and leaves the user name alone. BindOutcome uses it for Ok as
    // well; Authenticate then builds the final outcome itself.
    static AuthOutcome Refused(AuthResult result, std::string detail)
    {
        AuthOutcome outcome;
        outcome.result = result;
        outcome.detail = std::move(detail);
        return outcome;
    }

    // Connections here carry the binds of different users one after another, each bind replacing
    // the identity of the one before. A stale kept connection is dropped and the bind tried once
    // more.
    AuthOutcome BindUser(const std::string& dn, std::string_view password)
    {
        std::string why;
        for (int attempt = 0; attempt < 2; ++attempt)
        {
            bool kept = false;
            LdapHandle ld = m_binds.Take(kept, why);
            if (!ld)
                return Refused(AuthResult::BackendError, "directory unreachable: " + why);
            const int rc = SimpleBind(ld.get(), dn, password);
            if (kept && IsStale(rc))
                continue;
            // Read before the handle is given back: afterwards another thread may be using it and
            // the diagnostic would be that of a different user's bind.
            const std::string text = Describe(ld.get(), rc);
            if (!IsLost(rc))
                m_binds.Give(std::move(ld));
            return BindOutcome(rc, dn, text);
        }
        // Reached only when both rounds drew a kept connection and both were stale; a fresh
        // connection always returns from inside the loop.
        return Refused(AuthResult::BackendError, "bind as " + dn + ": connection lost twice");
    }

    // Sorts bind codes into the user's fault, the account's state and the directory's failure. For
    // example, code LDAP_INVALID_CREDENTIALS with "data 532" in the text gives PasswordExpired,
    // and without any of the listed numbers BadCredentials.
    static AuthOutcome BindOutcome(int rc, const std::string& dn, const std::string& text)
    {
        switch (rc)
        {
        case LDAP_SUCCESS:
            return Refused(AuthResult::Ok, dn);
        case LDAP_INVALID_CREDENTIALS:
            // Active Directory names the reason in its message; these come only with the
            // right password (773: must change, 532: expired; 533: disabled, 701: expired
            // account). 775 (locked) comes with any password, so it stays a wrong one.
            if (text.find("data 773") != std::string::npos ||
                text.find("data 532") != std::string::npos)
                return Refused(AuthResult::PasswordExpired, "bind as " + dn + ": " + text);
            if (text.find("data 533") != std::string::npos ||
                text.find("data 701") != std::string::npos)
                return Refused(AuthResult::AccountRefused, "bind as " + dn + ": " + text);
            return Refused(AuthResult::BadCredentials, "bind as " + dn + ": " + text);
        // A template builds the DN from the typed name, so an unknown or malformed DN points to a
        // wrong name and is treated like a wrong password, not like an outage.
        case LDAP_INAPPROPRIATE_AUTH:
        case LDAP_UNWILLING_TO_PERFORM:
        case LDAP_INVALID_DN_SYNTAX:
        case LDAP_NO_SUCH_OBJECT:
            return Refused(AuthResult::BadCredentials, "bind as " + dn + ": " + text);
        default:
            return Refused(AuthResult::BackendError, "bind as " + dn + ": " + text);
        }
    }

    const std::string& GroupBase() const
    {
        return m_options.groupBase.empty() ? m_options.searchBase : m_options.groupBase;
    }

    // Groups under the group base that list any of `members`, or nullopt-like error.
    bool GroupsListing(const std::vector<std::string>& members, std::vector<std::string>& groups,
                       std::string& why)
    {
        // With MemberOf or direct group reads the base may stay unset; only a search for the
        // groups that list someone needs it.
        if (GroupBase().empty())
        {
            why = "no base to search groups under (set the group or search base)";
            return false;
        }
        // "1.1" asks for no attributes, as only the DNs are used. The 0 sets no limit on this
        // side; if the directory cuts the list short by its own limit, the code is a failure and
        // the check ends in Error instead of judging by half a list.
        SearchResult found =
            m_searches.Search(GroupBase(), LDAP_SCOPE_SUBTREE, MemberFilter(members), {"1.1"}, 0);
        if (found.rc != LDAP_SUCCESS && found.rc != LDAP_REFERRAL)
        {
            why = found.why;
            return false;
        }
        groups.clear();
        for (Entry& entry : found.entries)
            groups.push_back(std::move(entry.dn));
        return true;
    }

    // Takes one of three ways: a single in-chain query, a read of each named group, or a climb
    // from the user's direct groups. `why` is filled in when the answer is Error.
    Membership CheckGroups(const std::string& dn, const Entry& entry, std::string& why)
    {
        if (m_options.nesting == LdapNesting::ActiveDirectory)
        {
            // The directory answers membership at any depth; a directory that does not know the
            // rule matches nothing or refuses the filter, and both refuse the user.
            SearchResult found =
                m_searches.Search(dn, LDAP_SCOPE_BASE, InChainFilter(m_options.groups), {"1.1"}, 1);
            if (found.rc != LDAP_SUCCESS)
            {
                why = found.why;
                return Membership::Error;
            }
            // The base of the search is the user's own entry, so it comes back exactly when the
            // filter matches it.
            return found.entries.size() == 1 ? Membership::Member : Membership::NotMember;
        }

        // Configured DNs and those from the directory are compared by DnKey, never as raw text, so
        // both sides must go through it.
        std::set<std::string> wanted;
        for (const std::string& group : m_options.groups)
            wanted.insert(DnKey(group));

        std::vector<std::string> level;
        if (m_options.groupAttribute == LdapGroupAttribute::MemberOf)
            level = entry.Values("memberOf");
        else if (m_options.nesting == LdapNesting::None)
        {
            // Each named group read by itself: no base needed.
            for (const std::string& group : m_options.groups)
            {
                // Asks the group entry itself whether it lists the user; it comes back only if it
                // does. A configured group that does not exist is passed over, while any other
                // failure ends the check.
                SearchResult found =
                    m_searches.Search(group, LDAP_SCOPE_BASE, MemberFilter({dn}), {"1.1"}, 1);
                if (found.rc == LDAP_NO_SUCH_OBJECT)
                    continue;
                if (found.rc != LDAP_SUCCESS)
                {
                    why = found.why;
                    return Membership::Error;
                }
                if (!found.entries.empty())
                    return Membership::Member;
            }
            return Membership::NotMember;
        }
        else if (!GroupsListing({dn}, level, why))
            return Membership::Error;

        // Breadth-first upwards: the groups that list the user, then the groups that list those,
        // each group once (a cycle ends there), at most nestingDepth levels above the first.
        std::set<std::string> seen;
        // With nestingDepth 2, round 0 tests the direct groups, rounds 1 and 2 the groups above
        // them, and round 2 ends the climb after two searches. Without nesting by the service only
        // round 0 runs.
        for (int depth = 0;; ++depth)
        {
            std::vector<std::string> fresh;
            for (const std::string& group : level)
            {
                const std::string key = DnKey(group);
                if (wanted.count(key) != 0)
                    return Membership::Member;
                // If A lists B and B lists A, A is not fresh the second time, so `fresh` runs
                // empty and the loop ends even below the depth limit.
                if (seen.insert(key).second)
                    fresh.push_back(group);
            }
            if (m_options.nesting != LdapNesting::Service || depth >= m_options.nestingDepth ||
                fresh.empty())
                return Membership::NotMember;
            if (!GroupsListing(fresh, level, why))
                return Membership::Error;
        }
    }

    // Declared first because the connector keeps a reference to it and the pools reach it through
    // their owner; members are built in this order and destroyed in reverse.
    const LdapOptions m_options;
    std::string m_servicePassword;
    const CConnector m_connector;
    CPool m_searches;
    CPool m_binds;
};

} // namespace

// Reports the first problem found and contacts nothing. A template takes precedence over a search,
// so the search filter is checked only without one. The {user} mark is required because without it
// every name typed would lead to the same entry or entries.
bool CheckLdapOptions(const LdapOptions& options, std::string& error)
{
    if (options.uris.empty())
        error = "no directory URI";
    else if (options.userDnTemplate.empty() && options.searchBase.empty())
        error = "neither a user DN template nor a search base";
    else if (!options.userDnTemplate.empty() &&
             options.userDnTemplate.find("{user}") == std::string::npos)
        error = "the user DN template has no {user}";
    else if (options.userDnTemplate.empty() &&
             options.searchFilter.find("{user}") == std::string::npos)
        error = "the search filter has no {user}";
    else if (!options.bindDn.empty() && options.bindPasswordFile.empty())
        error = "a service account without a password file";
    else if (options.nameAttribute.empty())
        error = "no name attribute";
    else
        return true;
    return false;
}

// Opens no connection, so a directory that is down does not stop the service from starting; the
// first attempt connects. Null comes back with `error` set for bad options or an unusable password
// file.
std::unique_ptr<IAuthBackend> MakeLdapBackend(const LdapOptions& options, std::string& error)
{
    error.clear();
    if (!CheckLdapOptions(options, error))
        return nullptr;
    std::string password;
    if (!options.bindDn.empty() && !ReadPasswordFile(options.bindPasswordFile, password, error))
        return nullptr;
    return std::make_unique<CLdapBackend>(options, std::move(password));
}

// Stops early only where the later steps could not run: bad options, no password, no connection.
// After that each problem adds its line and the check goes on, so one run shows them all.
LdapCheckReport CheckDirectory(const LdapOptions& options)
{
    LdapCheckReport report;
    auto fail = [&report](const std::string& line)
    {
        report.ok = false;
        report.lines.push_back("error: " + line);
    };
    std::string error;
    if (!CheckLdapOptions(options, error))
    {
        fail(error);
        return report;
    }
    std::string password;
    if (!options.bindDn.empty())
    {
        if (!ReadPasswordFile(options.bindPasswordFile, password, error))
        {
            fail(error);
            return report;
        }
        struct stat info
        {
        };
        // Only a warning, as the service can still work; when stat fails the question is passed
        // over silently.
        if (::stat(options.bindPasswordFile.c_str(), &info) == 0 && (info.st_mode & S_IROTH))
            report.lines.push_back("warning: every user may read " + options.bindPasswordFile);
    }
    // Reaching the directory and the service account's bind: the first search connection.
    CLdapBackend backend(options, std::move(password));
    // The empty base names the directory's root entry. Codes other than LDAP_SERVER_DOWN do not
    // stop the check, because the connection and the bind had succeeded by then; the entry is used
    // again for the in-chain test at the end.
    SearchResult root =
        backend.Search("", LDAP_SCOPE_BASE, "(objectClass=*)", {"supportedCapabilities"}, 1);
    if (root.rc == LDAP_SERVER_DOWN)
    {
        fail(root.why);
        return report;
    }
    report.lines.push_back("ok: directory reached" +
                           std::string(options.bindDn.empty()
                                           ? ", searching anonymously"
                                           : ", service account " + options.bindDn + " bound"));

    auto exists = [&](const std::string& dn, const std::string& what)
    {
        // Reads as the service account or anonymously, so an entry that exists but is hidden from
        // that identity is reported as not found.
        SearchResult read = backend.Search(dn, LDAP_SCOPE_BASE, "(objectClass=*)", {"1.1"}, 1);
        if (read.rc == LDAP_SUCCESS && read.entries.size() == 1)
        {
            report.lines.push_back("ok: " + what + " " + dn + " exists");
            return true;
        }
        fail(what + " " + dn +
             " not found: " + (read.rc == LDAP_SUCCESS ? std::string("no entry") : read.why));
        return false;
    };

    if (!options.userDnTemplate.empty())
    {
        // The entries' parent: the template after its first RDN.
        const std::string& dn = options.userDnTemplate;
        // For "uid={user},ou=people,dc=x" the first comma is at index 10 and the parent is
        // "ou=people,dc=x". A backslash skips the character after it, so an escaped comma inside
        // the first RDN does not end it.
        size_t comma = std::string::npos;
        for (size_t i = 0; i < dn.size(); ++i)
        {
            if (dn[i] == '\\')
                ++i;
            else if (dn[i] == ',')
            {
                comma = i;
                break;
            }
        }
        if (comma == std::string::npos)
            fail("the user DN template " + dn + " has no parent");
        else
            exists(dn.substr(comma + 1), "the users' parent entry");
    }
    else if (exists(options.searchBase, "the search base"))
    {
        // The filter with any user at all: checks its syntax and that it finds people.
        const std::string filter = ExpandUser(options.searchFilter, "*");
        // With a limit of 1, any directory holding two or more users answers with an exceeded size
        // limit, which is why that code counts as success below.
        SearchResult found =
            backend.Search(options.searchBase, LDAP_SCOPE_SUBTREE, filter, {"1.1"}, 1);
        if (found.rc == LDAP_SUCCESS || found.rc == LDAP_SIZELIMIT_EXCEEDED)
        {
            if (found.entries.empty())
                report.lines.push_back("warning: the search " + filter + " finds no entry");
            else
                report.lines.push_back("ok: the search " + filter + " finds users");
        }
        else
            fail("the search " + filter + ": " + found.why);
    }

    // The returned value is not needed: a missing group has already marked the report as failed.
    for (const std::string& group : options.groups)
        exists(group, "group");
    if (options.nesting == LdapNesting::Service && !options.groups.empty())
    {
        // The same fallback as GroupBase, so the entry checked is the one that GroupsListing will
        // search under.
        const std::string& base =
            options.groupBase.empty() ? options.searchBase : options.groupBase;
        if (base.empty())
            fail("nesting by the service needs a group base");
        else
            exists(base, "the group base");
    }
    if (options.nesting == LdapNesting::ActiveDirectory)
    {
        // Active Directory announces itself by this capability; no other directory knows the
        // in-chain rule, and every sign-in would be refused.
        bool ad = false;
        // A root entry that could not be read leaves `ad` false and so fails the check too.
        if (!root.entries.empty())
        {
            for (const std::string& capability :
                 root.entries.front().Values("supportedCapabilities"))
                ad = ad || capability == "1.2.840.113556.1.4.800";
        }
        if (!ad)
            fail("nesting by the in-chain rule needs Active Directory; this directory does not "
                 "announce it");
    }
    return report;
}

} // namespace signin
