// The settings kept in config.xml under a location (the directory of the module's own file).
#pragma once

#include "settings/CSettings.h"
#include "settings/SettingKeys.h"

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

    // Get<key> and Set<key> of every key (the list getters are the interface's own).
#define OSTRA_DECLARE_Bool(key)                                                                    \
    bool Get##key() override;                                                                      \
    void Set##key(bool value) override;
#define OSTRA_DECLARE_Int(key)                                                                     \
    int Get##key() override;                                                                       \
    void Set##key(int value) override;
#define OSTRA_DECLARE_String(key)                                                                  \
    CString Get##key() override;                                                                   \
    void Set##key(const CString& value) override;
#define OSTRA_DECLARE_List(key) void Set##key(const CStringArray& value) override;
#define OSTRA_DECLARE_ACCESSORS(key, type, ...) OSTRA_DECLARE_##type(key)
    OSTRA_SETTING_KEYS(OSTRA_DECLARE_ACCESSORS)
#undef OSTRA_DECLARE_ACCESSORS
#undef OSTRA_DECLARE_Bool
#undef OSTRA_DECLARE_Int
#undef OSTRA_DECLARE_String
#undef OSTRA_DECLARE_List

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
};

// The value text of an int setting: white space skipped, an optional sign, then the decimal
// digits up to the first other character; text without digits reads as 0.
int ParseIntValue(const char* text);
