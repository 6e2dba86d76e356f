#include "settings/CLocalSettings.h"

#include "settings/DebugLog.h"

#include <climits>

namespace {

const char kFileName[] = "config.xml";
const char kRoot[] = "configuration";
const char kSection[] = "Corvane";
const char kProperty[] = "property";
const char kName[] = "name";
const char kValue[] = "value";

bool IsSpace(char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

const char* BoolText(bool value) { return value ? "true" : "false"; }

// Scalar setters change nothing for an equal value.
template <typename T>
void Assign(T& member, const T& value, bool& modified)
{
    if (member == value)
        return;
    member = value;
    modified = true;
}

template <typename T>
void AssignRestart(T& member, const T& value, bool& modified, bool& restart)
{
    if (member == value)
        return;
    member = value;
    modified = true;
    restart = true;
}

} // namespace

// Digits beyond the signed 32-bit range saturate at INT_MAX (INT_MIN when negative): a value
// typed too large stays as large as it can be instead of wrapping to a small or negative one.
int ParseIntValue(const char* text)
{
    if (text == nullptr)
        return 0;
    while (IsSpace(*text))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    long long magnitude = 0;
    const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    for (; *text >= '0' && *text <= '9'; ++text) {
        if (magnitude < limit)
            magnitude = magnitude * 10 + (*text - '0');
        if (magnitude > limit)
            magnitude = limit;
    }
    return static_cast<int>(negative ? -magnitude : magnitude);
}

CLocalSettings::CLocalSettings(const CString& location) : m_strLocation(location)
{
}

CLocalSettings::~CLocalSettings() = default;

std::unique_ptr<CXmlDocument> CLocalSettings::CreateDocument()
{
    return CXmlDocument::Create();
}

bool CLocalSettings::IsWebLocation() const
{
    return m_strLocation.GetLength() >= 4 && m_strLocation.Left(4).CompareNoCase("http") == 0;
}

CString CLocalSettings::GetConfigPath() const
{
    return m_strLocation + "/" + kFileName;
}

// ---- Reading

bool CLocalSettings::Load()
{
    m_pDocument.reset();
    m_pDocument = CreateDocument();
    if (!m_pDocument)
        return false;

    const CString path = GetConfigPath();
    // A web address is not fetched: the settings come from local files only.
    bool loaded = !IsWebLocation() && m_pDocument->Load(path.str());
    if (!loaded) {
        DebugLog("Unable to load config file \"%s\"\n", path.GetString());
        CXmlNode root = m_pDocument->CreateElement(kRoot);
        m_pDocument->DocumentNode().AppendChild(root);
        CXmlNode section = m_pDocument->CreateElement(kSection);
        root.AppendChild(section);
    }

    CString text;
    m_bSSL = GetBoolProperty("SSL", false);
    m_bPermitSelfSignedSSL = GetBoolProperty("PermitSelfSignedSSL", false);
    m_strServer = GetStringProperty("Server", "localhost");
    m_nPort = GetPropertyValue("Port", text) ? ParseIntValue(text) : 8080;
    m_strContext = GetStringProperty("Context", "corvane");
    m_strSecret = GetStringProperty("Secret", "");
    m_bSingleChannel = GetBoolProperty("SingleChannel", true);
    m_bDualChannel = GetBoolProperty("DualChannel", true);
    m_bOnDemandDualChannel = GetBoolProperty("OnDemandDualChannel", false);
    m_bPasswords = GetBoolProperty("Passwords", true);
    m_bSelfReset = GetBoolProperty("SelfReset", false);
    m_bAllowStandardAuth = GetBoolProperty("AllowStandardAuth", false);
    m_nIdleTime = GetPropertyValue("IdleTime", text) ? ParseIntValue(text) : 300;
    m_strUsernameHeader = GetStringProperty("UsernameHeader", "");
    m_strCookieSecret = GetStringProperty("CookieSecret", "");
    m_strLogoutPath = GetStringProperty("LogoutPath", "");
    m_strVirtualWebPath = GetStringProperty("VirtualWebPath", "/exchweb/bin/auth");
    m_strDefaultPath = GetStringProperty("DefaultPath", "/exchange");
    m_strInternalOWAHost = GetStringProperty("InternalOWAHost", "");
    m_strHelpURL = GetStringProperty("HelpURL", "");

    std::unique_ptr<CStringArray> list = GetListProperty("ExcludedAddresses");
    SetExcludedAddresses(*list);
    list = GetListProperty("ExcludedPaths");
    SetExcludedPaths(*list);
    list = GetListProperty("IncludedPaths");
    SetIncludedPaths(*list);
    list.reset();

    m_bModified = false;
    m_bRestartRequired = false;
    return true;
}

CXmlNode CLocalSettings::FindProperty(const char* key)
{
    if (!m_pDocument)
        ThrowComError(E_POINTER, "no settings document");
    CString expression;
    expression.Format("/%s/%s/%s[@%s=\"%s\"]", kRoot, kSection, kProperty, kName, key);
    return m_pDocument->SelectSingleNode(expression).AsElement();
}

bool CLocalSettings::GetPropertyValue(const char* key, CString& value)
{
    CXmlNode element = FindProperty(key);
    if (element.IsNull())
        return false;
    std::string text;
    if (!element.GetAttribute(kValue, text))
        return false;
    value = CString(std::move(text));
    return true;
}

bool CLocalSettings::GetBoolProperty(const char* key, bool defaultValue)
{
    CString text;
    if (!GetPropertyValue(key, text))
        return defaultValue;
    bool result = defaultValue;
    if (text.CompareNoCase("true") == 0 || text == "1")
        result = true;
    if (text.CompareNoCase("false") == 0 || text == "0")
        result = false;
    return result;
}

CString CLocalSettings::GetStringProperty(const char* key, const CString& defaultValue)
{
    CString text;
    if (!GetPropertyValue(key, text))
        return defaultValue;
    return text;
}

std::unique_ptr<CStringArray> CLocalSettings::GetListProperty(const char* key)
{
    const CString text = GetStringProperty(key, "");
    auto list = std::make_unique<CStringArray>();
    const std::string_view view = text.view();
    size_t start = 0;
    while (start <= view.size()) {
        size_t end = view.find(';', start);
        if (end == std::string_view::npos)
            end = view.size();
        if (end > start)
            list->Add(CString(view.substr(start, end - start)));
        start = end + 1;
    }
    return list;
}

// ---- Writing

void CLocalSettings::Save()
{
    if (!m_bModified)
        return;

    SetPropertyValue("SSL", BoolText(m_bSSL));
    SetPropertyValue("PermitSelfSignedSSL", BoolText(m_bPermitSelfSignedSSL));
    SetPropertyValue("Server", m_strServer);
    SetIntProperty("Port", m_nPort);
    SetPropertyValue("Context", m_strContext);
    SetPropertyValue("Secret", m_strSecret);
    SetPropertyValue("SingleChannel", BoolText(m_bSingleChannel));
    SetPropertyValue("DualChannel", BoolText(m_bDualChannel));
    SetPropertyValue("OnDemandDualChannel", BoolText(m_bOnDemandDualChannel));
    SetPropertyValue("Passwords", BoolText(m_bPasswords));
    SetPropertyValue("SelfReset", BoolText(m_bSelfReset));
    SetPropertyValue("AllowStandardAuth", BoolText(m_bAllowStandardAuth));
    SetIntProperty("IdleTime", m_nIdleTime);
    SetPropertyValue("UsernameHeader", m_strUsernameHeader);
    SetPropertyValue("CookieSecret", m_strCookieSecret);
    SetPropertyValue("LogoutPath", m_strLogoutPath);
    SetPropertyValue("VirtualWebPath", m_strVirtualWebPath);
    SetPropertyValue("DefaultPath", m_strDefaultPath);
    SetPropertyValue("InternalOWAHost", m_strInternalOWAHost);
    SetPropertyValue("HelpURL", m_strHelpURL);
    SetListProperty("ExcludedAddresses", GetExcludedAddresses());
    SetListProperty("ExcludedPaths", GetExcludedPaths());
    SetListProperty("IncludedPaths", GetIncludedPaths());

    const CString path = GetConfigPath();
    // Settings are written to local files only.
    if (IsWebLocation())
        ThrowComError(E_ACCESSDENIED, std::string("cannot write to a web address: ") + path.str());
    m_pDocument->Save(path.str());
    m_bModified = false;
}

void CLocalSettings::SetPropertyValue(const char* key, const CString& text)
{
    CXmlNode element = FindProperty(key);
    if (!element.IsNull()) {
        element.SetAttribute(kValue, text);
        return;
    }
    CString expression;
    expression.Format("/%s/%s", kRoot, kSection);
    CXmlNode parent = m_pDocument->SelectSingleNode(expression).AsElement();
    CXmlNode property = m_pDocument->CreateElement(kProperty);
    property.SetAttribute(kName, key);
    property.SetAttribute(kValue, text);
    if (parent.IsNull())
        ThrowComError(E_POINTER, std::string("no ") + kSection + " element for " + key);
    parent.AppendChild(property);
}

void CLocalSettings::SetIntProperty(const char* key, int value)
{
    CString text;
    text.Format("%d", value);
    SetPropertyValue(key, text);
}

void CLocalSettings::SetListProperty(const char* key, const CStringArray& list)
{
    CString text;
    for (int i = 0; i < list.GetSize(); ++i) {
        if (i > 0)
            text += ";";
        text += list[i];
    }
    SetPropertyValue(key, text);
}

// ---- Getters and setters

bool CLocalSettings::GetSSL() { return m_bSSL; }
void CLocalSettings::SetSSL(bool value) { Assign(m_bSSL, value, m_bModified); }
bool CLocalSettings::GetPermitSelfSignedSSL() { return m_bPermitSelfSignedSSL; }
void CLocalSettings::SetPermitSelfSignedSSL(bool value) { Assign(m_bPermitSelfSignedSSL, value, m_bModified); }
CString CLocalSettings::GetServer() { return m_strServer; }
void CLocalSettings::SetServer(const CString& value) { Assign(m_strServer, value, m_bModified); }
int CLocalSettings::GetPort() { return m_nPort; }
void CLocalSettings::SetPort(int value) { Assign(m_nPort, value, m_bModified); }
CString CLocalSettings::GetContext() { return m_strContext; }
void CLocalSettings::SetContext(const CString& value) { Assign(m_strContext, value, m_bModified); }
CString CLocalSettings::GetSecret() { return m_strSecret; }
void CLocalSettings::SetSecret(const CString& value) { Assign(m_strSecret, value, m_bModified); }
bool CLocalSettings::GetSingleChannel() { return m_bSingleChannel; }
void CLocalSettings::SetSingleChannel(bool value) { Assign(m_bSingleChannel, value, m_bModified); }
bool CLocalSettings::GetDualChannel() { return m_bDualChannel; }
void CLocalSettings::SetDualChannel(bool value) { Assign(m_bDualChannel, value, m_bModified); }
bool CLocalSettings::GetOnDemandDualChannel() { return m_bOnDemandDualChannel; }
void CLocalSettings::SetOnDemandDualChannel(bool value) { Assign(m_bOnDemandDualChannel, value, m_bModified); }
bool CLocalSettings::GetPasswords() { return m_bPasswords; }
void CLocalSettings::SetPasswords(bool value) { Assign(m_bPasswords, value, m_bModified); }
bool CLocalSettings::GetSelfReset() { return m_bSelfReset; }
void CLocalSettings::SetSelfReset(bool value) { Assign(m_bSelfReset, value, m_bModified); }
bool CLocalSettings::GetAllowStandardAuth() { return m_bAllowStandardAuth; }
void CLocalSettings::SetAllowStandardAuth(bool value) { Assign(m_bAllowStandardAuth, value, m_bModified); }
int CLocalSettings::GetIdleTime() { return m_nIdleTime; }
void CLocalSettings::SetIdleTime(int value) { AssignRestart(m_nIdleTime, value, m_bModified, m_bRestartRequired); }
CString CLocalSettings::GetUsernameHeader() { return m_strUsernameHeader; }
void CLocalSettings::SetUsernameHeader(const CString& value)
{
    AssignRestart(m_strUsernameHeader, value, m_bModified, m_bRestartRequired);
}
CString CLocalSettings::GetCookieSecret() { return m_strCookieSecret; }
void CLocalSettings::SetCookieSecret(const CString& value) { Assign(m_strCookieSecret, value, m_bModified); }

void CLocalSettings::SetExcludedAddresses(const CStringArray& value)
{
    CSettings::SetExcludedAddresses(value);
    m_bRestartRequired = true;
    m_bModified = true;
}
void CLocalSettings::SetExcludedPaths(const CStringArray& value)
{
    CSettings::SetExcludedPaths(value);
    m_bRestartRequired = true;
    m_bModified = true;
}
void CLocalSettings::SetIncludedPaths(const CStringArray& value)
{
    CSettings::SetIncludedPaths(value);
    m_bRestartRequired = true;
    m_bModified = true;
}

CString CLocalSettings::GetLogoutPath() { return m_strLogoutPath; }
void CLocalSettings::SetLogoutPath(const CString& value)
{
    AssignRestart(m_strLogoutPath, value, m_bModified, m_bRestartRequired);
}
CString CLocalSettings::GetVirtualWebPath() { return m_strVirtualWebPath; }
void CLocalSettings::SetVirtualWebPath(const CString& value)
{
    AssignRestart(m_strVirtualWebPath, value, m_bModified, m_bRestartRequired);
}
CString CLocalSettings::GetInternalOWAHost() { return m_strInternalOWAHost; }
void CLocalSettings::SetInternalOWAHost(const CString& value)
{
    AssignRestart(m_strInternalOWAHost, value, m_bModified, m_bRestartRequired);
}
CString CLocalSettings::GetDefaultPath() { return m_strDefaultPath; }
void CLocalSettings::SetDefaultPath(const CString& value) { Assign(m_strDefaultPath, value, m_bModified); }
CString CLocalSettings::GetHelpURL() { return m_strHelpURL; }
void CLocalSettings::SetHelpURL(const CString& value) { Assign(m_strHelpURL, value, m_bModified); }
