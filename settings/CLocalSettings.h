// The settings kept in config.xml under a location (the directory of the module's own file).
#pragma once

#include "settings/CSettings.h"
#include "settings/SettingKeys.h"

#include "platform/base/Clock.h"
#include "platform/xml/XmlDocument.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CLocalSettings : public CSettings
{
public:
    // `clock` tells Save when revocations are spent; it must outlive the object.
    explicit CLocalSettings(const CString& location,
                            const IClock& clock = CSystemClock::Instance());
    ~CLocalSettings() override;

    // Reads config.xml into the settings and keeps the document for Save. True when a document
    // exists afterwards (also the empty one built when the file could not be read); false when
    // none could be created. Raises CComError when a document operation fails. GetLoadOutcome
    // tells whether the file was read, missing, or there but unreadable.
    bool Load() override;
    // When any setting changed since the last Load or Save, writes config.xml anew, under the
    // lock that every writer of the file takes (CFileWriteLock), from the file as it is now:
    // - unchanged since this object read or wrote it: every setting, into that document (the
    //   file's other content stays; keys it lacks are appended);
    // - changed by another writer meanwhile: only the keys changed here (GetChangedKeys), into
    //   the file's current document, so the other writer's changes stay; where both changed a
    //   key, this object's value wins and GetOverwrittenKeys names the key;
    // - gone meanwhile: every setting, into a new file;
    // - there but not readable as a settings file (as Load tells, GetLoadOutcome): nothing is
    //   written, and Save raises CComError (E_FAIL) naming the file and why. So does a Save after
    //   a Load that could not read the file, whatever changed.
    // An optional key (kOptionalSetting) is written only when it is not at its default or the
    // file holds it already.
    // Every Save that writes drops the spent RevokedSessions entries (RevokedSessions.h) from the
    // list it leaves in the file: from this object's own when it writes that key anyway (every
    // key, or the list changed here), else from the file's as it is now, so that a revocation
    // another writer added meanwhile stays. Once written, the list here is the one written,
    // without a flag raised (a spent entry refuses nothing). Nothing spent, nothing of the list
    // changes.
    // The file is replaced atomically. Raises CComError on failure; config.xml then keeps its
    // old content and the settings stay modified.
    void Save() override;

    // The keys whose value here differs from the one this object last read from config.xml or
    // wrote to it, in the order of the table of keys.
    std::vector<SettingId> GetChangedKeys();
    // The keys that the last Save found changed in config.xml by another writer since this
    // object read them, and wrote with this object's own value all the same. Empty when the
    // last Save found none or wrote nothing.
    const std::vector<SettingId>& GetOverwrittenKeys() const { return m_overwrittenKeys; }

    // What the last Load found at the path of config.xml.
    enum class LoadOutcome
    {
        NotLoaded,  // no Load yet, or Load could not create a document
        Read,       // a configuration document with its Corvane element was read
        NoFile,     // there is no file: the settings are the defaults, and Save creates it
        Unreadable, // a file is there but could not be read as the settings: not well-formed,
                    // not a configuration document with a Corvane element, not readable, not
                    // a regular file. The settings are the defaults; Save refuses to write.
    };
    LoadOutcome GetLoadOutcome() const { return m_loadOutcome; }
    // For Unreadable: why, in words, with the parser's reason and position ("it is not
    // well-formed XML (Error parsing start element tag) at line 3, column 7"); empty otherwise.
    const CString& GetLoadError() const { return m_strLoadError; }

    // Get<key> and Set<key> of every key (the list getters are the interface's own).
#define OSTRA_DECLARE_SCALAR(key, type)                                                            \
    OSTRA_SETTING_RESULT(type) Get##key() override;                                                \
    void Set##key(OSTRA_SETTING_PARAM(type) value) override;
#define OSTRA_DECLARE_Bool(key) OSTRA_DECLARE_SCALAR(key, Bool)
#define OSTRA_DECLARE_Int(key) OSTRA_DECLARE_SCALAR(key, Int)
#define OSTRA_DECLARE_String(key) OSTRA_DECLARE_SCALAR(key, String)
#define OSTRA_DECLARE_List(key) void Set##key(OSTRA_SETTING_PARAM(List) value) override;
#define OSTRA_DECLARE_ACCESSORS(key, type, ...) OSTRA_DECLARE_##type(key)
    OSTRA_SETTING_KEYS(OSTRA_DECLARE_ACCESSORS)
#undef OSTRA_DECLARE_ACCESSORS
#undef OSTRA_DECLARE_Bool
#undef OSTRA_DECLARE_Int
#undef OSTRA_DECLARE_String
#undef OSTRA_DECLARE_List
#undef OSTRA_DECLARE_SCALAR

    // The path of config.xml: the location, "/" and the file name.
    CString GetConfigPath() const;

protected:
    // The document that Load fills; nullptr when none can be created.
    virtual std::unique_ptr<CXmlDocument> CreateDocument();

    // Reading helpers, on the kept document or on another one.
    CXmlNode FindProperty(const char* key);
    static CXmlNode FindProperty(CXmlDocument& document, const char* key);
    // False when the key is not present (no element, or no value attribute).
    bool GetPropertyValue(const char* key, CString& value);
    static bool GetPropertyValue(CXmlDocument& document, const char* key, CString& value);
    bool GetBoolProperty(const char* key, bool defaultValue);
    CString GetStringProperty(const char* key, const CString& defaultValue);
    std::unique_ptr<CStringArray> GetListProperty(const char* key);

    // Writing helper: the key's value in `document`; a key the document lacks is appended to
    // its Corvane element, on a line of its own.
    static void SetPropertyValue(CXmlDocument& document, const char* key, const CString& text);

    // True when the location is a web address, which is neither fetched nor written.
    bool IsWebLocation() const;

    const CString m_strLocation;

public:
    // Set by every change since the last Load or Save; tells Save whether to write.
    bool m_bModified = false;

protected:
    // One member per scalar key (the lists live in CSettings). Strings start empty; bools and
    // ints start at their defaults until Load reads the file.
#define OSTRA_DECLARE_MEMBER_Bool(key, def) bool OSTRA_SETTING_MEMBER(Bool, key) = def;
#define OSTRA_DECLARE_MEMBER_Int(key, def) int OSTRA_SETTING_MEMBER(Int, key) = def;
#define OSTRA_DECLARE_MEMBER_String(key, def) CString OSTRA_SETTING_MEMBER(String, key);
#define OSTRA_DECLARE_MEMBER_List(key, def)
#define OSTRA_DECLARE_MEMBER(key, type, def, ...) OSTRA_DECLARE_MEMBER_##type(key, def)
    OSTRA_SETTING_KEYS(OSTRA_DECLARE_MEMBER)
#undef OSTRA_DECLARE_MEMBER
#undef OSTRA_DECLARE_MEMBER_Bool
#undef OSTRA_DECLARE_MEMBER_Int
#undef OSTRA_DECLARE_MEMBER_String
#undef OSTRA_DECLARE_MEMBER_List

    std::unique_ptr<CXmlDocument> m_pDocument;
    LoadOutcome m_loadOutcome = LoadOutcome::NotLoaded;
    CString m_strLoadError;

private:
    // What the values are now, as the file holds them: taken at the end of Load.
    void TakeValuesAsInFile();
    // Save's dropping of spent revocations, before it writes into `file` (the file's document as
    // it is now, or this object's own when the file is as it left it).
    struct SpentRevocations
    {
        bool dropped = false;  // some entry was spent: `kept` is the list to write
        bool fromFile = false; // the list not changed here: every entry kept is the file's own
                               // (no key written over, no byte to check)
        CStringArray kept;
    };
    SpentRevocations DropSpentRevocationsOnSave(CXmlDocument& file, bool everyKey);
    // An int key's value in `document`, or its default when the document lacks it.
    static int IntInDocument(CXmlDocument& document, SettingId id);

    const IClock& m_clock;

    // Each key's value text (as Save writes it) when this object last read it from the file or
    // wrote it there; what GetChangedKeys compares with.
    std::array<CString, kSettingKeyCount> m_fileText;
    // The file as this object last read or wrote it: the text of its document as read (none
    // when there was no file, or none that could be read). Save compares the file with it.
    std::optional<std::string> m_fileSeen;
    // True while m_pDocument holds, for every key, the value that m_fileText says: after Load,
    // and after a Save that wrote every key.
    bool m_bDocumentInStep = false;
    std::vector<SettingId> m_overwrittenKeys;
};

// The value text of an int setting: white space skipped, an optional sign, then the decimal
// digits up to the first other character; text without digits reads as 0.
int ParseIntValue(const char* text);
