// The settings shared by the filter and the administration program through config.xml.
#pragma once

#include "platform/text/CString.h"
#include "platform/text/CStringArray.h"

class CSettings
{
public:
    CSettings() = default;
    virtual ~CSettings() = default;
    CSettings(const CSettings&) = delete;
    CSettings& operator=(const CSettings&) = delete;

    virtual bool Load() = 0;
    virtual void Save() = 0;

    virtual bool GetSSL() = 0;
    virtual void SetSSL(bool value) = 0;
    virtual bool GetPermitSelfSignedSSL() = 0;
    virtual void SetPermitSelfSignedSSL(bool value) = 0;
    virtual CString GetServer() = 0;
    virtual void SetServer(const CString& value) = 0;
    virtual int GetPort() = 0;
    virtual void SetPort(int value) = 0;
    virtual CString GetContext() = 0;
    virtual void SetContext(const CString& value) = 0;
    virtual CString GetSecret() = 0;
    virtual void SetSecret(const CString& value) = 0;
    virtual bool GetSingleChannel() = 0;
    virtual void SetSingleChannel(bool value) = 0;
    virtual bool GetDualChannel() = 0;
    virtual void SetDualChannel(bool value) = 0;
    virtual bool GetOnDemandDualChannel() = 0;
    virtual void SetOnDemandDualChannel(bool value) = 0;
    virtual bool GetPasswords() = 0;
    virtual void SetPasswords(bool value) = 0;
    virtual bool GetSelfReset() = 0;
    virtual void SetSelfReset(bool value) = 0;
    virtual bool GetAllowStandardAuth() = 0;
    virtual void SetAllowStandardAuth(bool value) = 0;
    virtual int GetIdleTime() = 0;
    virtual void SetIdleTime(int value) = 0;
    virtual CString GetUsernameHeader() = 0;
    virtual void SetUsernameHeader(const CString& value) = 0;
    virtual CString GetCookieSecret() = 0;
    virtual void SetCookieSecret(const CString& value) = 0;
    virtual const CStringArray& GetExcludedAddresses();
    virtual void SetExcludedAddresses(const CStringArray& value);
    virtual const CStringArray& GetExcludedPaths();
    virtual void SetExcludedPaths(const CStringArray& value);
    virtual const CStringArray& GetIncludedPaths();
    virtual void SetIncludedPaths(const CStringArray& value);
    virtual CString GetLogoutPath() = 0;
    virtual void SetLogoutPath(const CString& value) = 0;
    virtual CString GetVirtualWebPath() = 0;
    virtual void SetVirtualWebPath(const CString& value) = 0;
    virtual CString GetInternalOWAHost() = 0;
    virtual void SetInternalOWAHost(const CString& value) = 0;
    virtual CString GetDefaultPath() = 0;
    virtual void SetDefaultPath(const CString& value) = 0;
    virtual CString GetHelpURL() = 0;
    virtual void SetHelpURL(const CString& value) = 0;
    // The secret that CookieSecret replaced, while sessions signed with it move over; empty when
    // no rotation is under way. After the keys of the original interface, so their order stays.
    virtual CString GetPreviousCookieSecret() = 0;
    virtual void SetPreviousCookieSecret(const CString& value) = 0;
    // The sign-in service's back ends (SettingKeys.h).
    virtual CString GetSigninPamService() = 0;
    virtual void SetSigninPamService(const CString& value) = 0;
    virtual CString GetSigninLdapUri() = 0;
    virtual void SetSigninLdapUri(const CString& value) = 0;
    virtual bool GetSigninLdapRequireTls() = 0;
    virtual void SetSigninLdapRequireTls(bool value) = 0;
    virtual CString GetSigninLdapCaFile() = 0;
    virtual void SetSigninLdapCaFile(const CString& value) = 0;
    virtual int GetSigninLdapConnectTimeout() = 0;
    virtual void SetSigninLdapConnectTimeout(int value) = 0;
    virtual int GetSigninLdapTimeout() = 0;
    virtual void SetSigninLdapTimeout(int value) = 0;
    virtual bool GetSigninLdapFollowReferrals() = 0;
    virtual void SetSigninLdapFollowReferrals(bool value) = 0;
    virtual CString GetSigninLdapUserDnTemplate() = 0;
    virtual void SetSigninLdapUserDnTemplate(const CString& value) = 0;
    virtual CString GetSigninLdapSearchBase() = 0;
    virtual void SetSigninLdapSearchBase(const CString& value) = 0;
    virtual CString GetSigninLdapSearchFilter() = 0;
    virtual void SetSigninLdapSearchFilter(const CString& value) = 0;
    virtual CString GetSigninLdapBindDn() = 0;
    virtual void SetSigninLdapBindDn(const CString& value) = 0;
    virtual CString GetSigninLdapBindPasswordFile() = 0;
    virtual void SetSigninLdapBindPasswordFile(const CString& value) = 0;
    virtual CString GetSigninLdapNameAttribute() = 0;
    virtual void SetSigninLdapNameAttribute(const CString& value) = 0;
    virtual CString GetSigninLdapGroups() = 0;
    virtual void SetSigninLdapGroups(const CString& value) = 0;
    virtual CString GetSigninLdapGroupAttribute() = 0;
    virtual void SetSigninLdapGroupAttribute(const CString& value) = 0;
    virtual CString GetSigninLdapNesting() = 0;
    virtual void SetSigninLdapNesting(const CString& value) = 0;
    virtual int GetSigninLdapNestingDepth() = 0;
    virtual void SetSigninLdapNestingDepth(int value) = 0;
    virtual CString GetSigninLdapGroupBase() = 0;
    virtual void SetSigninLdapGroupBase(const CString& value) = 0;
    // The longest lifetime, in seconds, that a session cookie is issued with: 0 for the idle
    // time; longer when the site's login pages issue longer ones. Revocation counts with it.
    virtual int GetMaxSessionLifetime() = 0;
    virtual void SetMaxSessionLifetime(int value) = 0;
    // Whether a request that is not a page load (a script's) gets a 401 instead of the redirect.
    virtual bool GetBackgroundRequests401() = 0;
    virtual void SetBackgroundRequests401(bool value) = 0;
    // The revoked sessions: "name:cut-off", the name URL-encoded, the cut-off in seconds since
    // 1970 (RevokedSessions.h).
    virtual const CStringArray& GetRevokedSessions();
    virtual void SetRevokedSessions(const CStringArray& value);
    // The sign-in service's keys (optional; the filter ignores them).
    virtual CString GetSigninBackend() = 0;
    virtual void SetSigninBackend(const CString& value) = 0;
    virtual CString GetSigninPasswordFile() = 0;
    virtual void SetSigninPasswordFile(const CString& value) = 0;
    virtual CString GetSigninListen() = 0;
    virtual void SetSigninListen(const CString& value) = 0;
    virtual int GetSigninBanFailures() = 0;
    virtual void SetSigninBanFailures(int value) = 0;
    virtual int GetSigninBanWindow() = 0;
    virtual void SetSigninBanWindow(int value) = 0;
    virtual int GetSigninBanTime() = 0;
    virtual void SetSigninBanTime(int value) = 0;
    virtual int GetSigninFailureDelay() = 0;
    virtual void SetSigninFailureDelay(int value) = 0;
    virtual const CStringArray& GetSigninOrigins();
    virtual void SetSigninOrigins(const CStringArray& value);

    // Paths of the login pages under the virtual web path (their names: LoginPages.h).
    CString GetLoginPagePath();
    CString GetStyleSheetPath();
    CString GetImagePagePath();
    CString GetMessagePagePath();
    CString GetResetPagePath();
    CString GetBinPath();
    CString GetLogoPath();
    CString GetOwaAuthPath();
    CString GetCheckUserPath();

    bool m_bRestartRequired = false;

protected:
    CStringArray m_arrExcludedAddresses;
    CStringArray m_arrExcludedPaths;
    CStringArray m_arrIncludedPaths;
    CStringArray m_arrRevokedSessions;
    CStringArray m_arrSigninOrigins;
};
