// The back ends' options as the settings give them.
#include "settings/CLocalSettings.h"
#include "signin/ldap/LdapBackend.h"
#include "signin/pam/PamBackend.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

namespace
{

using signin::LdapGroupAttribute;
using signin::LdapNesting;
using signin::LdapOptions;

// Each test gets its own temporary directory and a settings object loaded from it, so a key set in
// one test is unset again in the next.
class BackendSettings : public testing::Test
{
protected:
    // A failed assertion in SetUp makes GoogleTest skip the test's body, so no test runs on
    // settings that did not load.
    void SetUp() override { ASSERT_TRUE(m_settings.Load()); }

    // Must stay above m_settings: members are built in the order they are declared, and the
    // settings take this directory's path.
    CTempDirectory m_dir{"backend-settings"};
    CLocalSettings m_settings{CString(m_dir.Path())};
};

// No key is set here. The results are compared with a default-built LdapOptions, not with
// literals, so a changed default passes as long as the settings give the same one.
TEST_F(BackendSettings, DefaultsAreTheBackEndsDefaults)
{
    LdapOptions options;
    std::string error;
    ASSERT_TRUE(signin::LdapOptionsFromSettings(m_settings, options, error)) << error;
    const LdapOptions defaults;
    EXPECT_TRUE(options.uris.empty());
    EXPECT_EQ(options.requireTls, defaults.requireTls);
    EXPECT_EQ(options.connectTimeoutMs, defaults.connectTimeoutMs);
    EXPECT_EQ(options.operationTimeoutMs, defaults.operationTimeoutMs);
    EXPECT_EQ(options.followReferrals, defaults.followReferrals);
    EXPECT_EQ(options.searchFilter, defaults.searchFilter);
    EXPECT_EQ(options.nameAttribute, defaults.nameAttribute);
    EXPECT_EQ(options.groupAttribute, defaults.groupAttribute);
    EXPECT_EQ(options.nesting, defaults.nesting);
    EXPECT_EQ(options.nestingDepth, defaults.nestingDepth);
    EXPECT_EQ(signin::PamOptionsFromSettings(m_settings).service, "ostragate");
}

TEST_F(BackendSettings, ReadsEveryKey)
{
    m_settings.SetSigninPamService("webmail");
    // Spaces and commas both separate URIs, and a leading or doubled separator adds no empty
    // entry: this text gives three URIs.
    m_settings.SetSigninLdapUri(" ldaps://a.example  ldap://b.example:389,ldapi:///");
    m_settings.SetSigninLdapRequireTls(false);
    m_settings.SetSigninLdapCaFile("/etc/ssl/ca.pem");
    m_settings.SetSigninLdapConnectTimeout(1500);
    m_settings.SetSigninLdapTimeout(2500);
    m_settings.SetSigninLdapFollowReferrals(true);
    m_settings.SetSigninLdapUserDnTemplate("uid={user},ou=people,dc=x");
    m_settings.SetSigninLdapSearchBase("dc=x");
    m_settings.SetSigninLdapSearchFilter("(sAMAccountName={user})");
    m_settings.SetSigninLdapBindDn("cn=reader,dc=x");
    m_settings.SetSigninLdapBindPasswordFile("/etc/ostragate/ldap.pw");
    m_settings.SetSigninLdapNameAttribute("sAMAccountName");
    // Semicolons separate the groups because DNs hold commas themselves. An escaped semicolon
    // stays in its DN together with its backslash, outer spaces are trimmed and blank pieces
    // dropped, so two groups remain.
    m_settings.SetSigninLdapGroups("cn=a,dc=x; cn=b\\;c,dc=x ;;");
    m_settings.SetSigninLdapGroupAttribute("MEMBER");
    m_settings.SetSigninLdapNesting("service");
    m_settings.SetSigninLdapNestingDepth(3);
    m_settings.SetSigninLdapGroupBase("ou=groups,dc=x");

    LdapOptions options;
    std::string error;
    ASSERT_TRUE(signin::LdapOptionsFromSettings(m_settings, options, error)) << error;
    EXPECT_EQ(options.uris,
              (std::vector<std::string>{"ldaps://a.example", "ldap://b.example:389", "ldapi:///"}));
    EXPECT_FALSE(options.requireTls);
    EXPECT_EQ(options.caFile, "/etc/ssl/ca.pem");
    EXPECT_EQ(options.connectTimeoutMs, 1500);
    EXPECT_EQ(options.operationTimeoutMs, 2500);
    EXPECT_TRUE(options.followReferrals);
    EXPECT_EQ(options.userDnTemplate, "uid={user},ou=people,dc=x");
    EXPECT_EQ(options.searchBase, "dc=x");
    EXPECT_EQ(options.searchFilter, "(sAMAccountName={user})");
    EXPECT_EQ(options.bindDn, "cn=reader,dc=x");
    EXPECT_EQ(options.bindPasswordFile, "/etc/ostragate/ldap.pw");
    EXPECT_EQ(options.nameAttribute, "sAMAccountName");
    EXPECT_EQ(options.groups, (std::vector<std::string>{"cn=a,dc=x", "cn=b\\;c,dc=x"}));
    EXPECT_EQ(options.groupAttribute, LdapGroupAttribute::Member);
    EXPECT_EQ(options.nesting, LdapNesting::Service);
    EXPECT_EQ(options.nestingDepth, 3);
    EXPECT_EQ(options.groupBase, "ou=groups,dc=x");
    EXPECT_EQ(signin::PamOptionsFromSettings(m_settings).service, "webmail");

    // The options object is used again while it still holds Service, so this also shows that a
    // second read replaces the earlier value.
    m_settings.SetSigninLdapNesting("AD");
    ASSERT_TRUE(signin::LdapOptionsFromSettings(m_settings, options, error)) << error;
    EXPECT_EQ(options.nesting, LdapNesting::ActiveDirectory);
}

TEST_F(BackendSettings, RefusesValuesTheBackEndDoesNotKnow)
{
    struct Bad
    {
        // The setters share one signature, so a pointer to member lets the loop below call
        // whichever one the row names.
        void (CLocalSettings::*set)(const CString&);
        const char* value;
        const char* key;
    };
    // In the last row the first URI is acceptable: one bad scheme is enough to refuse the whole
    // list.
    const Bad bad[] = {
        {&CLocalSettings::SetSigninLdapNesting, "deep", "SigninLdapNesting"},
        {&CLocalSettings::SetSigninLdapGroupAttribute, "uniqueMember", "SigninLdapGroupAttribute"},
        {&CLocalSettings::SetSigninLdapUri, "ldap://ok https://not", "SigninLdapUri"},
    };
    for (const Bad& b : bad)
    {
        // Fresh settings for each row, in place of the fixture's: otherwise the bad value of an
        // earlier row could cause the refusal that a later row expects.
        CTempDirectory dir("backend-settings");
        CLocalSettings settings{CString(dir.Path())};
        ASSERT_TRUE(settings.Load());
        (settings.*b.set)(b.value);
        LdapOptions options;
        std::string error;
        EXPECT_FALSE(signin::LdapOptionsFromSettings(settings, options, error)) << b.value;
        // The message must hold the key's name, which ties the refusal to the value set in this
        // row.
        EXPECT_NE(error.find(b.key), std::string::npos) << error;
    }
}

} // namespace
