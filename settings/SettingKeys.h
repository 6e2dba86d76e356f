// The keys of config.xml, declared once. Load, Save, the members and accessor bodies of
// CLocalSettings, the settings pages of the configuration program (what they show, how they check
// a value, what they write back), the text form of every setting and the tests' expectations all
// come from OSTRA_SETTING_KEYS below; the CSettings interface's Get<key> and Set<key> too, from
// the same rows in the interface's own order (OSTRA_SETTING_INTERFACE_KEYS).
#pragma once

#include "platform/text/CString.h"
#include "platform/text/CStringArray.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

class CSettings;

// The edit rule of a key: what the settings pages accept, and what the check of a value as text
// accepts (CheckSettingText below).
struct SettingRule
{
    // Int: an unsigned decimal number from minValue to maxValue.
    uint32_t minValue;
    uint32_t maxValue;
    // String and List: at most this many characters (bytes); 0 for no limit. A list counts as
    // the page shows it: every entry followed by a line break, which counts two (CR LF).
    int maxChars;
};
// Bool (a check box), and the texts that the pages take as they come.
constexpr SettingRule NoLimit() { return {0, 0, 0}; }
constexpr SettingRule Range(uint32_t minValue, uint32_t maxValue)
{
    return {minValue, maxValue, 0};
}
constexpr SettingRule MaxChars(int maxChars) { return {0, 0, maxChars}; }

// One row per key:
//   X(key, type, default, flags, rule)
// key:     the property name, and the accessor names Get<key> and Set<key>;
// type:    Bool, Int, String or List; the member is m_b / m_n / m_str / m_arr followed by the key;
// default: what Load gives a key that the file does not hold;
// flags:   what a change raises besides m_bModified (kRaisesRestart: m_bRestartRequired too),
//          and how the key is kept (kOptionalSetting, kSecretSetting);
// rule:    what the settings pages accept (SettingRule).
// The rows come in groups, each key in one of them. OSTRA_SETTING_KEYS lists the groups in the
// order config.xml holds the keys (the order Save writes and Load reads: the filter's lists after
// its scalars, as Load hands them to the list setters last); OSTRA_SETTING_INTERFACE_KEYS lists
// the same groups in the order of the CSettings interface's operations, which keeps the order it
// was first published in.

// The authentication server, the login options, the session and the cookie's secret.
#define OSTRA_SESSION_KEYS(X)                                                                      \
    X(SSL, Bool, false, kRaisesModified, NoLimit())                                                \
    X(PermitSelfSignedSSL, Bool, false, kRaisesModified, NoLimit())                                \
    X(Server, String, "localhost", kRaisesModified, NoLimit())                                     \
    X(Port, Int, 8080, kRaisesModified, Range(1, 65535))                                           \
    X(Context, String, "corvane", kRaisesModified, NoLimit())                                      \
    X(Secret, String, "", kRaisesModified, NoLimit())                                              \
    X(SingleChannel, Bool, true, kRaisesModified, NoLimit())                                       \
    X(DualChannel, Bool, true, kRaisesModified, NoLimit())                                         \
    X(OnDemandDualChannel, Bool, false, kRaisesModified, NoLimit())                                \
    X(Passwords, Bool, true, kRaisesModified, NoLimit())                                           \
    X(SelfReset, Bool, false, kRaisesModified, NoLimit())                                          \
    X(AllowStandardAuth, Bool, false, kRaisesModified, NoLimit())                                  \
    X(IdleTime, Int, 300, kRaisesRestart, Range(0, 86400))                                         \
    X(UsernameHeader, String, "", kRaisesRestart, MaxChars(16))                                    \
    X(CookieSecret, String, "", kRaisesModified | kSecretSetting, NoLimit())

// The secret that CookieSecret replaced, while sessions signed with it move over; empty when no
// rotation is under way.
#define OSTRA_PREVIOUS_SECRET_KEYS(X)                                                              \
    X(PreviousCookieSecret, String, "", kRaisesModified | kSecretSetting | kOptionalSetting,       \
      NoLimit())

// The paths of the site and the login pages, the internal OWA host and the help page. DefaultPath
// and InternalOWAHost change places between the two orders below, so each is a group of its own.
#define OSTRA_LOGIN_PATH_KEYS(X)                                                                   \
    X(LogoutPath, String, "", kRaisesRestart, MaxChars(255))                                       \
    X(VirtualWebPath, String, "/exchweb/bin/auth", kRaisesRestart, MaxChars(255))
#define OSTRA_DEFAULT_PATH_KEYS(X)                                                                 \
    X(DefaultPath, String, "/exchange", kRaisesModified, MaxChars(255))
#define OSTRA_OWA_HOST_KEYS(X) X(InternalOWAHost, String, "", kRaisesRestart, MaxChars(255))
#define OSTRA_HELP_KEYS(X) X(HelpURL, String, "", kRaisesModified, MaxChars(255))

// The sign-in service's back ends (PAM, directory): optional keys, written only once set, that
// the service reads and ostractl shows and sets; the settings pages do not show them. Lists of
// URIs and of group DNs are texts: URIs separated by blanks (as ldap.conf writes them), group DNs
// by ";".
#define OSTRA_SIGNIN_BACKEND_KEYS(X)                                                               \
    X(SigninPamService, String, "ostragate", kBackendSetting, MaxChars(64))                        \
    X(SigninLdapUri, String, "", kBackendSetting, MaxChars(1024))                                  \
    X(SigninLdapRequireTls, Bool, true, kBackendSetting, NoLimit())                                \
    X(SigninLdapCaFile, String, "", kBackendSetting, MaxChars(255))                                \
    X(SigninLdapConnectTimeout, Int, 3000, kBackendSetting, Range(100, 60000))                     \
    X(SigninLdapTimeout, Int, 5000, kBackendSetting, Range(100, 120000))                           \
    X(SigninLdapFollowReferrals, Bool, false, kBackendSetting, NoLimit())                          \
    X(SigninLdapUserDnTemplate, String, "", kBackendSetting, MaxChars(1024))                       \
    X(SigninLdapSearchBase, String, "", kBackendSetting, MaxChars(1024))                           \
    X(SigninLdapSearchFilter, String, "(&(objectClass=person)(uid={user}))", kBackendSetting,      \
      MaxChars(1024))                                                                              \
    X(SigninLdapBindDn, String, "", kBackendSetting, MaxChars(1024))                               \
    X(SigninLdapBindPasswordFile, String, "", kBackendSetting, MaxChars(255))                      \
    X(SigninLdapNameAttribute, String, "uid", kBackendSetting, MaxChars(64))                       \
    X(SigninLdapGroups, String, "", kBackendSetting, MaxChars(4096))                               \
    X(SigninLdapGroupAttribute, String, "memberOf", kBackendSetting, MaxChars(16))                 \
    X(SigninLdapNesting, String, "none", kBackendSetting, MaxChars(16))                            \
    X(SigninLdapNestingDepth, Int, 5, kBackendSetting, Range(0, 20))                               \
    X(SigninLdapGroupBase, String, "", kBackendSetting, MaxChars(1024))

// The filter's keys that only the file and the command line set, after the back ends':
// - MaxSessionLifetime: the longest lifetime, in seconds, that a session cookie is issued with:
//   0 for the idle time; longer when the site's login pages issue longer ones. Revocation counts
//   with it.
// - BackgroundRequests401: whether a request that is not a page load (a script's) gets a 401
//   instead of the redirect.
#define OSTRA_BACKEND_AND_LIFETIME_KEYS(X)                                                         \
    OSTRA_SIGNIN_BACKEND_KEYS(X)                                                                   \
    X(MaxSessionLifetime, Int, 0, kRaisesRestart | kOptionalSetting | kNotOnPages,                 \
      Range(0, 31536000))                                                                          \
    X(BackgroundRequests401, Bool, false, kRaisesRestart | kOptionalSetting | kNotOnPages,         \
      NoLimit())

// The lists of the request gate.
#define OSTRA_GATE_LIST_KEYS(X)                                                                    \
    X(ExcludedAddresses, List, "", kRaisesRestart, MaxChars(255))                                  \
    X(ExcludedPaths, List, "", kRaisesRestart, MaxChars(255))                                      \
    X(IncludedPaths, List, "", kRaisesRestart, MaxChars(255))

// The revoked sessions: "name:cut-off", the name URL-encoded, the cut-off in seconds since 1970
// (RevokedSessions.h); then the sign-in service's keys.
#define OSTRA_REVOKED_AND_SIGNIN_KEYS(X)                                                           \
    X(RevokedSessions, List, "", kRaisesRestart | kOptionalSetting | kNotOnPages, NoLimit())       \
    OSTRA_SIGNIN_SETTING_KEYS(X)

// The sign-in service's own keys: optional, so a file that never set them keeps its bytes, and
// the service's defaults hold. The filter ignores them, and the settings pages do not show them.
#define OSTRA_SIGNIN_SETTING_KEYS(X)                                                               \
    X(SigninBackend, String, "file", kBackendSetting, MaxChars(16))                                \
    X(SigninPasswordFile, String, "/etc/ostragate/signin.htpasswd", kBackendSetting,               \
      MaxChars(255))                                                                               \
    X(SigninListen, String, "unix:/run/ostra-signin/signin.sock", kBackendSetting, MaxChars(255))  \
    X(SigninBanFailures, Int, 5, kBackendSetting, Range(1, 1000))                                  \
    X(SigninBanWindow, Int, 600, kBackendSetting, Range(1, 86400))                                 \
    X(SigninBanTime, Int, 900, kBackendSetting, Range(1, 86400))                                   \
    X(SigninFailureDelay, Int, 400, kBackendSetting, Range(0, 10000))                              \
    X(SigninOrigins, List, "", kBackendSetting, MaxChars(1024))

// Every key, in the order of config.xml.
#define OSTRA_SETTING_KEYS(X)                                                                      \
    OSTRA_SESSION_KEYS(X)                                                                          \
    OSTRA_PREVIOUS_SECRET_KEYS(X)                                                                  \
    OSTRA_LOGIN_PATH_KEYS(X)                                                                       \
    OSTRA_DEFAULT_PATH_KEYS(X)                                                                     \
    OSTRA_OWA_HOST_KEYS(X)                                                                         \
    OSTRA_HELP_KEYS(X)                                                                             \
    OSTRA_BACKEND_AND_LIFETIME_KEYS(X)                                                             \
    OSTRA_GATE_LIST_KEYS(X)                                                                        \
    OSTRA_REVOKED_AND_SIGNIN_KEYS(X)

// Every key, in the order of the CSettings interface's operations. A group missing from either
// list, or listed twice, does not compile: CLocalSettings would override an operation the
// interface lacks, or leave one unimplemented, or an identifier would be declared twice.
#define OSTRA_SETTING_INTERFACE_KEYS(X)                                                            \
    OSTRA_SESSION_KEYS(X)                                                                          \
    OSTRA_GATE_LIST_KEYS(X)                                                                        \
    OSTRA_LOGIN_PATH_KEYS(X)                                                                       \
    OSTRA_OWA_HOST_KEYS(X)                                                                         \
    OSTRA_DEFAULT_PATH_KEYS(X)                                                                     \
    OSTRA_HELP_KEYS(X)                                                                             \
    OSTRA_PREVIOUS_SECRET_KEYS(X)                                                                  \
    OSTRA_BACKEND_AND_LIFETIME_KEYS(X)                                                             \
    OSTRA_REVOKED_AND_SIGNIN_KEYS(X)

enum class SettingType
{
    Bool,
    Int,
    String,
    List,
};

// What a change of a setting raises, and how the key is kept. A list setter raises both flags
// even for an equal list.
enum SettingFlags : unsigned
{
    kRaisesModified = 1u << 0,
    kRaisesRestart = kRaisesModified | 1u << 1,
    // Save writes the key only when its value is not its default or the file already holds it, so
    // that a file that never had it keeps its bytes; older readers ignore it.
    kOptionalSetting = 1u << 2,
    // Only the filter and the command line's secret verbs set it; the settings pages do not show
    // it, and every listing shows it as "xxxx".
    kSecretSetting = 1u << 3,
    // Set in the file or with the command line only; the settings pages do not show it.
    kNotOnPages = 1u << 4,
    // The sign-in service's, not the filter's: set with the command line; the settings pages do
    // not show it.
    kServiceSetting = 1u << 5,
    kBackendSetting = kRaisesModified | kOptionalSetting | kServiceSetting,
};

// Names a key in code without spelling its text: SettingId::IdleTime.
enum class SettingId : unsigned
{
#define OSTRA_SETTING_ID(key, ...) key,
    OSTRA_SETTING_KEYS(OSTRA_SETTING_ID)
#undef OSTRA_SETTING_ID
};

// C++ types and member names of the four kinds of setting.
#define OSTRA_SETTING_CTYPE_Bool bool
#define OSTRA_SETTING_CTYPE_Int int
#define OSTRA_SETTING_CTYPE_String CString
#define OSTRA_SETTING_CTYPE_List CStringArray
#define OSTRA_SETTING_CTYPE(type) OSTRA_SETTING_CTYPE_##type
#define OSTRA_SETTING_MEMBER_Bool(key) m_b##key
#define OSTRA_SETTING_MEMBER_Int(key) m_n##key
#define OSTRA_SETTING_MEMBER_String(key) m_str##key
#define OSTRA_SETTING_MEMBER_List(key) m_arr##key
#define OSTRA_SETTING_MEMBER(type, key) OSTRA_SETTING_MEMBER_##type(key)
// What a setter takes, and what a getter gives: a copy of a scalar, access to the stored list.
#define OSTRA_SETTING_PARAM_Bool bool
#define OSTRA_SETTING_PARAM_Int int
#define OSTRA_SETTING_PARAM_String const CString&
#define OSTRA_SETTING_PARAM_List const CStringArray&
#define OSTRA_SETTING_PARAM(type) OSTRA_SETTING_PARAM_##type
#define OSTRA_SETTING_RESULT_Bool bool
#define OSTRA_SETTING_RESULT_Int int
#define OSTRA_SETTING_RESULT_String CString
#define OSTRA_SETTING_RESULT_List const CStringArray&
#define OSTRA_SETTING_RESULT(type) OSTRA_SETTING_RESULT_##type

// The default as config.xml spells it.
#define OSTRA_SETTING_TEXT_Bool(value) ((value) ? "true" : "false")
#define OSTRA_SETTING_TEXT_Int(value) #value
#define OSTRA_SETTING_TEXT_String(value) value
#define OSTRA_SETTING_TEXT_List(value) value

// One key as data, for code that walks all of them.
struct SettingKey
{
    const char* name;
    SettingType type;
    const char* defaultText; // the default as Save writes it
    unsigned flags;          // SettingFlags
    SettingId id;
    SettingRule rule;
};

#define OSTRA_SETTING_KEY_ROW(key, type, def, flags, rule)                                         \
    SettingKey{#key,  SettingType::type, OSTRA_SETTING_TEXT_##type(def),                           \
               flags, SettingId::key,    rule},
inline constexpr SettingKey kSettingKeys[] = {OSTRA_SETTING_KEYS(OSTRA_SETTING_KEY_ROW)};
#undef OSTRA_SETTING_KEY_ROW
inline constexpr size_t kSettingKeyCount = sizeof(kSettingKeys) / sizeof(kSettingKeys[0]);

// The row of a key.
constexpr const SettingKey& SettingKeyOf(SettingId id)
{
    return kSettingKeys[static_cast<size_t>(id)];
}

constexpr bool IsOptionalKey(const SettingKey& key) { return (key.flags & kOptionalSetting) != 0; }
constexpr bool IsSecretKey(const SettingKey& key) { return (key.flags & kSecretSetting) != 0; }
constexpr bool IsServiceKey(const SettingKey& key) { return (key.flags & kServiceSetting) != 0; }
// Whether the settings pages show and edit the key: all but the secrets, the command line's and
// the sign-in service's.
constexpr bool IsOnPages(const SettingKey& key)
{
    return (key.flags & (kSecretSetting | kNotOnPages | kServiceSetting)) == 0;
}

// The row of `name` (exact, case-sensitive), or null.
const SettingKey* FindSettingKey(const char* name);

// A setting's value through the interface's getter, and a new value through its setter, for code
// that handles keys as data. The C++ type must be the key's (bool, int, CString, CStringArray);
// another raises std::logic_error.
void GetSetting(CSettings& settings, SettingId id, bool& value);
void GetSetting(CSettings& settings, SettingId id, int& value);
void GetSetting(CSettings& settings, SettingId id, CString& value);
void GetSetting(CSettings& settings, SettingId id, CStringArray& value);
void SetSetting(CSettings& settings, SettingId id, bool value);
void SetSetting(CSettings& settings, SettingId id, int value);
void SetSetting(CSettings& settings, SettingId id, const CString& value);
void SetSetting(CSettings& settings, SettingId id, const CStringArray& value);

// Value texts as Save writes them: "true" or "false"; decimal; the text; the items joined
// with ";" (items are not escaped).
CString SettingValueText(bool value);
CString SettingValueText(int value);
CString SettingValueText(const CString& value);
CString SettingValueText(const CStringArray& value);

// A setting's value read through the interface's getter, as Save would write it: "true" or
// "false", decimal, the text, or the list items joined with ";".
CString GetSettingText(CSettings& settings, const SettingKey& key);
// Sets a setting through the interface's setter from text in the same form: a bool is true for
// "true" in any letter case or "1" and false for anything else, an int as Load reads it, the
// text, or items separated by ";" (empty items vanish).
void SetSettingText(CSettings& settings, const SettingKey& key, const CString& text);

// The edit rule of a key in words: "true or false", "a whole number from 1 to 65535", "at most
// 16 characters", "any text", ...
CString SettingRuleText(const SettingKey& key);
// Checks a value by exactly the rule the settings pages apply to the key. `text` is in the form
// SetSettingText takes: a bool "true" or "false" (either in any letter case, or "1" or "0"); an
// int as the page's number box takes it (digits, blanks and tabs around them allowed), then its
// range; a text, then its length; a list as items separated by ";", which the page would show one
// per line. Returns the empty text when the value passes, else a message naming the key, the value
// and the rule.
CString CheckSettingText(const SettingKey& key, const CString& text);
// The same check for a list given as its entries: its length, then each entry's meaning
// (CheckSettingEntries).
CString CheckSettingList(const SettingKey& key, const CStringArray& entries);
// What no text or list entry may hold, whatever its key's rule, checked by the two above: a C0
// control byte or DEL (a line break splits a value wherever it is shown one per line and read
// back, and XML 1.0 cannot hold most control bytes at all), bytes that are not well-formed
// UTF-8, and in a list entry ";", which separates the entries in config.xml. Returns the empty
// text, or what is wrong in words ("must not hold the control byte \\n", ...).
CString CheckValueBytes(std::string_view value, bool listEntry);
// A value as the messages about it show it: control bytes and broken UTF-8 escaped visibly
// (VisibleText), and a secret's as "xxxx".
CString ShownInMessage(const SettingKey& key, std::string_view value);
// The rule on what each entry of a list means, beyond its length: an ExcludedAddresses entry
// names an address or a network (AddressEntry.h). Empty when every entry passes, else a message
// naming the key, the first entry refused and why.
CString CheckSettingEntries(const SettingKey& key, const CStringArray& entries);
