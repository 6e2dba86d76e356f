#include "settings/CLocalSettings.h"

#include "platform/base/DebugLog.h"
#include "platform/xml/AtomicFile.h"
#include "settings/RevokedSessions.h"
#include "settings/SettingList.h"

#include <algorithm>
#include <cerrno>
#include <climits>

namespace
{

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

// What a change raises, from the key's flags.
void Raise(unsigned flags, bool& modified, bool& restart)
{
    if ((flags & kRaisesModified) != 0)
        modified = true;
    if ((flags & kRaisesRestart) == kRaisesRestart)
        restart = true;
}

// Scalar setters change nothing for an equal value.
template <typename T>
void Assign(T& member, const T& value, unsigned flags, bool& modified, bool& restart)
{
    if (member == value)
        return;
    member = value;
    Raise(flags, modified, restart);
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
    for (; *text >= '0' && *text <= '9'; ++text)
    {
        if (magnitude < limit)
            magnitude = magnitude * 10 + (*text - '0');
        if (magnitude > limit)
            magnitude = limit;
    }
    return static_cast<int>(negative ? -magnitude : magnitude);
}

CLocalSettings::CLocalSettings(const CString& location, const IClock& clock)
    : m_strLocation(location), m_clock(clock)
{
}

CLocalSettings::~CLocalSettings() = default;

std::unique_ptr<CXmlDocument> CLocalSettings::CreateDocument() { return CXmlDocument::Create(); }

bool CLocalSettings::IsWebLocation() const
{
    return m_strLocation.GetLength() >= 4 && m_strLocation.Left(4).CompareNoCase("http") == 0;
}

CString CLocalSettings::GetConfigPath() const { return m_strLocation + "/" + kFileName; }

// ---- Reading

namespace
{

// Reads the file at `path` into `document` and tells what is there: a settings file, none, or one
// that cannot be read as the settings (`error` then says why). The document holds the file when
// it is well-formed, and is empty otherwise.
CLocalSettings::LoadOutcome ReadSettingsFile(CXmlDocument& document, const CString& path,
                                             bool webLocation, CString& error)
{
    using Outcome = CLocalSettings::LoadOutcome;
    error.Empty();
    if (webLocation || !document.Load(path.str()))
    {
        const CXmlLoadStatus& status = document.LastLoadStatus();
        if (webLocation || status.kind == CXmlLoadStatus::Missing)
            return Outcome::NoFile;
        error = CString(status.Describe());
        return Outcome::Unreadable;
    }
    // A well-formed file that is not the settings' layout holds nothing of them, but it is
    // someone's file all the same.
    CString expression;
    expression.Format("/%s/%s", kRoot, kSection);
    if (!document.SelectSingleNode(expression).AsElement().IsNull())
        return Outcome::Read;
    const std::string element = document.DocumentElement().GetName();
    if (element != kRoot)
        error.Format("it is not a settings file (its document element is <%s>, not <%s>)",
                     element.c_str(), kRoot);
    else
        error.Format("it is not a settings file (<%s> holds no <%s> element)", kRoot, kSection);
    return Outcome::Unreadable;
}

// The empty settings document, for when there is no file.
void BuildSkeleton(CXmlDocument& document)
{
    CXmlNode root = document.CreateElement(kRoot);
    document.DocumentNode().AppendChild(root);
    CXmlNode section = document.CreateElement(kSection);
    root.AppendChild(section);
}

} // namespace

bool CLocalSettings::Load()
{
    m_pDocument.reset();
    m_loadOutcome = LoadOutcome::NotLoaded;
    m_strLoadError.Empty();
    m_pDocument = CreateDocument();
    if (!m_pDocument)
        return false;

    const CString path = GetConfigPath();
    // A web address is not fetched: the settings come from local files only.
    m_loadOutcome = ReadSettingsFile(*m_pDocument, path, IsWebLocation(), m_strLoadError);
    if (!m_pDocument->IsFromFile())
    {
        DebugLog("Unable to load config file \"%s\"\n", path.GetString());
        BuildSkeleton(*m_pDocument);
    }

    // Scalars straight into their members, so no flag moves; then the lists through the
    // interface's setters (their flags are cleared below).
    CString text;
#define OSTRA_READ_Bool(key, def) OSTRA_SETTING_MEMBER(Bool, key) = GetBoolProperty(#key, def);
#define OSTRA_READ_Int(key, def)                                                                   \
    OSTRA_SETTING_MEMBER(Int, key) = GetPropertyValue(#key, text) ? ParseIntValue(text) : def;
#define OSTRA_READ_String(key, def)                                                                \
    OSTRA_SETTING_MEMBER(String, key) = GetStringProperty(#key, def);
#define OSTRA_READ_List(key, def) Set##key(*GetListProperty(#key));
#define OSTRA_READ(key, type, def, ...) OSTRA_READ_##type(key, def)
    OSTRA_SETTING_KEYS(OSTRA_READ)
#undef OSTRA_READ
#undef OSTRA_READ_Bool
#undef OSTRA_READ_Int
#undef OSTRA_READ_String
#undef OSTRA_READ_List

    TakeValuesAsInFile();
    m_bModified = false;
    m_bRestartRequired = false;
    return true;
}

void CLocalSettings::TakeValuesAsInFile()
{
    for (const SettingKey& key : kSettingKeys)
        m_fileText[static_cast<size_t>(key.id)] = GetSettingText(*this, key);
    m_fileSeen.reset();
    if (m_pDocument->IsFromFile())
        m_fileSeen = m_pDocument->Serialize();
    m_bDocumentInStep = true;
    m_overwrittenKeys.clear();
}

CXmlNode CLocalSettings::FindProperty(const char* key)
{
    if (!m_pDocument)
        ThrowComError(E_POINTER, "no settings document");
    return FindProperty(*m_pDocument, key);
}

CXmlNode CLocalSettings::FindProperty(CXmlDocument& document, const char* key)
{
    CString expression;
    expression.Format("/%s/%s/%s[@%s=\"%s\"]", kRoot, kSection, kProperty, kName, key);
    return document.SelectSingleNode(expression).AsElement();
}

bool CLocalSettings::GetPropertyValue(const char* key, CString& value)
{
    if (!m_pDocument)
        ThrowComError(E_POINTER, "no settings document");
    return GetPropertyValue(*m_pDocument, key, value);
}

bool CLocalSettings::GetPropertyValue(CXmlDocument& document, const char* key, CString& value)
{
    CXmlNode element = FindProperty(document, key);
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
    return std::make_unique<CStringArray>(SplitSettingList(GetStringProperty(key, "").view()));
}

int CLocalSettings::IntInDocument(CXmlDocument& document, SettingId id)
{
    const SettingKey& key = SettingKeyOf(id);
    CString text;
    return ParseIntValue(GetPropertyValue(document, key.name, text) ? text.GetString()
                                                                    : key.defaultText);
}

// ---- Writing

std::vector<SettingId> CLocalSettings::GetChangedKeys()
{
    std::vector<SettingId> keys;
    for (const SettingKey& key : kSettingKeys)
    {
        if (GetSettingText(*this, key) != m_fileText[static_cast<size_t>(key.id)])
            keys.push_back(key.id);
    }
    return keys;
}

void CLocalSettings::Save()
{
    m_overwrittenKeys.clear();
    if (!m_bModified)
        return;
    // The file held someone's settings that Load could not read: writing over it would lose them.
    if (m_loadOutcome == LoadOutcome::Unreadable)
        ThrowComError(E_FAIL, std::string("not written: ") + GetConfigPath().str() +
                                  " could not be read (" + m_strLoadError.str() + ")");
    if (!m_pDocument)
        ThrowComError(E_POINTER, "no settings document");
    const CString path = GetConfigPath();
    // Settings are written to local files only.
    if (IsWebLocation())
        ThrowComError(E_ACCESSDENIED, std::string("cannot write to a web address: ") + path.str());

    // From here until the file is replaced, no other writer that takes the lock reads or writes
    // the file.
    CFileWriteLock lock(path.str());
    if (lock.Error() == EWOULDBLOCK)
        ThrowComError(HResultFromErrno(EWOULDBLOCK),
                      "not written: another program is saving " + path.str());

    std::unique_ptr<CXmlDocument> current = CreateDocument();
    if (!current)
        ThrowComError(E_OUTOFMEMORY, "no document for " + path.str());
    CString reason;
    const LoadOutcome state = ReadSettingsFile(*current, path, false, reason);
    if (state == LoadOutcome::Unreadable)
        ThrowComError(E_FAIL,
                      "not written: " + path.str() + " could not be read (" + reason.str() + ")");
    std::optional<std::string> now;
    if (state == LoadOutcome::Read)
        now = current->Serialize();

    // The file as this object left it: every key into its own document, as Save has always
    // written. Gone: every key, into a new file. Changed by another writer: only the keys changed
    // here, into the file as it is now.
    const bool unchanged = m_bDocumentInStep && now == m_fileSeen;
    const bool everyKey = unchanged || state == LoadOutcome::NoFile;
    if (unchanged)
        current = nullptr;
    else if (state == LoadOutcome::NoFile)
        BuildSkeleton(*current);
    CXmlDocument& target = unchanged ? *m_pDocument : *current;
    const SpentRevocations spent = DropSpentRevocationsOnSave(target, everyKey);
    const auto dropped = [&spent](const SettingKey& key)
    { return spent.dropped && key.id == SettingId::RevokedSessions; };
    const auto takenFromFile = [&](const SettingKey& key)
    { return dropped(key) && spent.fromFile; };

    std::vector<std::pair<const SettingKey*, CString>> writes;
    std::vector<SettingId> overwritten;
    std::vector<SettingId> absent;
    for (const SettingKey& key : kSettingKeys)
    {
        CString text = dropped(key) ? SettingValueText(spent.kept) : GetSettingText(*this, key);
        const bool changed = text != m_fileText[static_cast<size_t>(key.id)] || dropped(key);
        if (!everyKey && !changed)
            continue;
        // An optional key at its default is written only into a file that holds it already; the
        // file without it reads back as that same default.
        if (IsOptionalKey(key) && text == key.defaultText &&
            FindProperty(target, key.name).IsNull())
        {
            absent.push_back(key.id);
            continue;
        }
        if (!everyKey && !takenFromFile(key))
        {
            // Changed there too, and to something else than here?
            CString before, there;
            const bool wasThere = GetPropertyValue(*m_pDocument, key.name, before);
            const bool isThere = GetPropertyValue(target, key.name, there);
            if ((wasThere != isThere || before != there) && !(isThere && there == text))
                overwritten.push_back(key.id);
        }
        writes.emplace_back(&key, std::move(text));
    }

    // The rules refuse these bytes wherever a value is typed; a value set some other way must
    // not make the file ill-formed XML, nor become other entries when the file is read back. A
    // value the file holds already is left as it is ("ostractl check" names it).
    for (const auto& [key, text] : writes)
    {
        if (text == m_fileText[static_cast<size_t>(key->id)] || takenFromFile(*key))
            continue;
        CStringArray entries;
        if (key->type == SettingType::List)
            GetSetting(*this, key->id, entries);
        else if (key->type == SettingType::String)
            entries.Add(text);
        for (const CString& entry : entries)
        {
            // A ";" in an entry is written as the separator it is in the file (Load reads two
            // entries); the file's entries never hold one.
            const CString wrong = CheckValueBytes(entry.view(), false);
            if (!wrong.IsEmpty())
                ThrowComError(E_INVALIDARG, "not written: " + path.str() + ": " + key->name +
                                                " \"" + ShownInMessage(*key, entry.view()).str() +
                                                "\": " + wrong.str());
        }
    }

    std::optional<std::string> seen = now;
    if (!writes.empty())
    {
        for (const auto& [key, text] : writes)
            SetPropertyValue(target, key->name, text);
        target.Save(path.str());
        // What the next Save compares the file with: the file as written, read back.
        std::unique_ptr<CXmlDocument> written = CreateDocument();
        seen.reset();
        if (written && written->Load(path.str()))
            seen = written->Serialize();
    }
    if (current)
        m_pDocument = std::move(current);
    m_fileSeen = std::move(seen);
    // The list here is the one written (no flag: a spent entry refused nothing).
    if (spent.dropped)
        CSettings::SetRevokedSessions(spent.kept);
    for (const auto& [key, text] : writes)
        m_fileText[static_cast<size_t>(key->id)] = text;
    // A key left out reads back as its default.
    for (SettingId id : absent)
        m_fileText[static_cast<size_t>(id)] = SettingKeyOf(id).defaultText;
    m_bDocumentInStep = everyKey;
    m_overwrittenKeys = std::move(overwritten);
    m_bModified = false;
}

CLocalSettings::SpentRevocations CLocalSettings::DropSpentRevocationsOnSave(CXmlDocument& file,
                                                                            bool everyKey)
{
    // The longer of the lifetimes here and in the file: a node may still run on either.
    const int64_t lifetime = std::max(
        LongestCookieLifetime(static_cast<uint32_t>(GetIdleTime()), GetMaxSessionLifetime()),
        LongestCookieLifetime(static_cast<uint32_t>(IntInDocument(file, SettingId::IdleTime)),
                              IntInDocument(file, SettingId::MaxSessionLifetime)));
    const int64_t now = m_clock.Now();
    const SettingKey& key = SettingKeyOf(SettingId::RevokedSessions);
    SpentRevocations spent;
    spent.fromFile = GetSettingText(*this, key) == m_fileText[static_cast<size_t>(key.id)];
    if (everyKey || !spent.fromFile)
    {
        spent.kept.Copy(GetRevokedSessions());
    }
    else
    {
        CString text;
        GetPropertyValue(file, key.name, text);
        spent.kept = SplitSettingList(text.view());
    }
    spent.dropped = DropSpentRevocations(spent.kept, lifetime, now);
    return spent;
}

void CLocalSettings::SetPropertyValue(CXmlDocument& document, const char* key, const CString& text)
{
    CXmlNode element = FindProperty(document, key);
    if (!element.IsNull())
    {
        element.SetAttribute(kValue, text);
        return;
    }
    CString expression;
    expression.Format("/%s/%s", kRoot, kSection);
    CXmlNode parent = document.SelectSingleNode(expression).AsElement();
    CXmlNode property = document.CreateElement(kProperty);
    property.SetAttribute(kName, key);
    property.SetAttribute(kValue, text);
    if (parent.IsNull())
        ThrowComError(E_POINTER, std::string("no ") + kSection + " element for " + key);
    parent.AppendChildOnItsOwnLine(property);
}

// ---- Getters and setters

#define OSTRA_DEFINE_SCALAR(key, type, flags)                                                      \
    OSTRA_SETTING_RESULT(type) CLocalSettings::Get##key()                                          \
    {                                                                                              \
        return OSTRA_SETTING_MEMBER(type, key);                                                    \
    }                                                                                              \
    void CLocalSettings::Set##key(OSTRA_SETTING_PARAM(type) value)                                 \
    {                                                                                              \
        Assign(OSTRA_SETTING_MEMBER(type, key), value, flags, m_bModified, m_bRestartRequired);    \
    }
#define OSTRA_DEFINE_Bool(key, flags) OSTRA_DEFINE_SCALAR(key, Bool, flags)
#define OSTRA_DEFINE_Int(key, flags) OSTRA_DEFINE_SCALAR(key, Int, flags)
#define OSTRA_DEFINE_String(key, flags) OSTRA_DEFINE_SCALAR(key, String, flags)
// The stored list is replaced, and both flags are raised even for an equal list.
#define OSTRA_DEFINE_List(key, flags)                                                              \
    void CLocalSettings::Set##key(OSTRA_SETTING_PARAM(List) value)                                 \
    {                                                                                              \
        CSettings::Set##key(value);                                                                \
        Raise(flags, m_bModified, m_bRestartRequired);                                             \
    }
#define OSTRA_DEFINE_ACCESSORS(key, type, def, flags, ...) OSTRA_DEFINE_##type(key, flags)
OSTRA_SETTING_KEYS(OSTRA_DEFINE_ACCESSORS)
