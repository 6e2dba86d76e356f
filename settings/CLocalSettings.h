// The settings kept in config.xml under a location (the directory of the module's own file).
#pragma once

#include "settings/CSettings.h"

#include "platform/xml/XmlDocument.h"

#include <memory>

class CLocalSettings : public CSettings
{
public:
    explicit CLocalSettings(const CString& location);
    ~CLocalSettings() override;

    // Reads config.xml into the settings and keeps the document for Save. True when a document
    // exists afterwards (also the empty one built when the file could not be read); false when
    // none could be created. Raises CComError when a document operation fails.
    bool Load() override;
    // Writes every setting into the kept document and replaces config.xml with it, when any
    // setting changed since the last Load or Save. Raises CComError on failure; config.xml then
    // keeps its old content.
    void Save() override;

    bool GetSSL() override;
    void SetSSL(bool value) override;
    bool GetPermitSelfSignedSSL() override;
    void SetPermitSelfSignedSSL(bool value) override;
    CString GetServer() override;
    void SetServer(const CString& value) override;
    int GetPort() override;
    void SetPort(int value) override;
    CString GetContext() override;
    void SetContext(const CString& value) override;
    CString GetSecret() override;
    void SetSecret(const CString& value) override;
    bool GetSingleChannel() override;
    void SetSingleChannel(bool value) override;
    bool GetDualChannel() override;
    void SetDualChannel(bool value) override;
    bool GetOnDemandDualChannel() override;
    void SetOnDemandDualChannel(bool value) override;
    bool GetPasswords() override;
    void SetPasswords(bool value) override;
    bool GetSelfReset() override;
    void SetSelfReset(bool value) override;
    bool GetAllowStandardAuth() override;
    void SetAllowStandardAuth(bool value) override;
    int GetIdleTime() override;
    void SetIdleTime(int value) override;
    CString GetUsernameHeader() override;
    void SetUsernameHeader(const CString& value) override;
    CString GetCookieSecret() override;
    void SetCookieSecret(const CString& value) override;
    void SetExcludedAddresses(const CStringArray& value) override;
    void SetExcludedPaths(const CStringArray& value) override;
    void SetIncludedPaths(const CStringArray& value) override;
    CString GetLogoutPath() override;
    void SetLogoutPath(const CString& value) override;
    CString GetVirtualWebPath() override;
    void SetVirtualWebPath(const CString& value) override;
    CString GetInternalOWAHost() override;
    void SetInternalOWAHost(const CString& value) override;
    CString GetDefaultPath() override;
    void SetDefaultPath(const CString& value) override;
    CString GetHelpURL() override;
    void SetHelpURL(const CString& value) override;

    // The path of config.xml: the location, "/" and the file name.
    CString GetConfigPath() const;

protected:
    // The document that Load fills; nullptr when none can be created.
    virtual std::unique_ptr<CXmlDocument> CreateDocument();

    // Reading helpers.
    CXmlNode FindProperty(const char* key);
    // False when the key is not present (no element, or no value attribute).
    bool GetPropertyValue(const char* key, CString& value);
    bool GetBoolProperty(const char* key, bool defaultValue);
    CString GetStringProperty(const char* key, const CString& defaultValue);
    std::unique_ptr<CStringArray> GetListProperty(const char* key);

    // Writing helpers.
    void SetPropertyValue(const char* key, const CString& text);
    void SetIntProperty(const char* key, int value);
    void SetListProperty(const char* key, const CStringArray& list);

    // True when the location is a web address, which is neither fetched nor written.
    bool IsWebLocation() const;

    const CString m_strLocation;
    bool m_bSSL = false;
    bool m_bPermitSelfSignedSSL = false;

public:
    // Set by every change since the last Load or Save; tells Save whether to write.
    bool m_bModified = false;

protected:
    CString m_strServer;
    int m_nPort = 8080;
    CString m_strContext;
    CString m_strSecret;
    bool m_bSingleChannel = true;
    bool m_bDualChannel = true;
    bool m_bOnDemandDualChannel = false;
    bool m_bPasswords = true;
    bool m_bSelfReset = false;
    bool m_bAllowStandardAuth = false;
    int m_nIdleTime = 300;
    CString m_strUsernameHeader;
    CString m_strCookieSecret;
    CString m_strLogoutPath;
    CString m_strVirtualWebPath;
    CString m_strInternalOWAHost;
    CString m_strDefaultPath;
    CString m_strHelpURL;
    std::unique_ptr<CXmlDocument> m_pDocument;
};

// The value text of an int setting: white space skipped, an optional sign, then the decimal
// digits up to the first other character; text without digits reads as 0.
int ParseIntValue(const char* text);
