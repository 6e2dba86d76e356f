// The keys of config.xml, declared once. Load, Save, the members and accessor bodies of
// CLocalSettings and the tests' expectations all come from OSTRA_SETTING_KEYS below; the CSettings
// interface keeps its own hand-written order, which the administration pages rely on.
#pragma once

#include "platform/text/CString.h"
#include "platform/text/CStringArray.h"

#include <cstddef>

class CSettings;

// One row per key, in the order config.xml holds them (the order Save writes and Load reads;
// the lists come last, as Load hands them to the list setters after the scalars):
//   X(key, type, default, flags)
// key:     the property name, and the accessor names Get<key> and Set<key>;
// type:    Bool, Int, String or List; the member is m_b / m_n / m_str / m_arr followed by the key;
// default: what Load gives a key that the file does not hold;
// flags:   what a change raises besides m_bModified (kRaisesRestart: m_bRestartRequired too).
#define OSTRA_SETTING_KEYS(X)                                                                      \
    X(SSL, Bool, false, kRaisesModified)                                                           \
    X(PermitSelfSignedSSL, Bool, false, kRaisesModified)                                           \
    X(Server, String, "localhost", kRaisesModified)                                                \
    X(Port, Int, 8080, kRaisesModified)                                                            \
    X(Context, String, "corvane", kRaisesModified)                                                 \
    X(Secret, String, "", kRaisesModified)                                                         \
    X(SingleChannel, Bool, true, kRaisesModified)                                                  \
    X(DualChannel, Bool, true, kRaisesModified)                                                    \
    X(OnDemandDualChannel, Bool, false, kRaisesModified)                                           \
    X(Passwords, Bool, true, kRaisesModified)                                                      \
    X(SelfReset, Bool, false, kRaisesModified)                                                     \
    X(AllowStandardAuth, Bool, false, kRaisesModified)                                             \
    X(IdleTime, Int, 300, kRaisesRestart)                                                          \
    X(UsernameHeader, String, "", kRaisesRestart)                                                  \
    X(CookieSecret, String, "", kRaisesModified)                                                   \
    X(LogoutPath, String, "", kRaisesRestart)                                                      \
    X(VirtualWebPath, String, "/exchweb/bin/auth", kRaisesRestart)                                 \
    X(DefaultPath, String, "/exchange", kRaisesModified)                                           \
    X(InternalOWAHost, String, "", kRaisesRestart)                                                 \
    X(HelpURL, String, "", kRaisesModified)                                                        \
    X(ExcludedAddresses, List, "", kRaisesRestart)                                                 \
    X(ExcludedPaths, List, "", kRaisesRestart)                                                     \
    X(IncludedPaths, List, "", kRaisesRestart)

enum class SettingType
{
    Bool,
    Int,
    String,
    List,
};

// What a change of a setting raises. A list setter raises both flags even for an equal list.
enum SettingFlags : unsigned
{
    kRaisesModified = 1u << 0,
    kRaisesRestart = kRaisesModified | 1u << 1,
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
};

#define OSTRA_SETTING_KEY_ROW(id, type, def, flags)                                                \
    SettingKey{#id, SettingType::type, OSTRA_SETTING_TEXT_##type(def), flags},
inline constexpr SettingKey kSettingKeys[] = {OSTRA_SETTING_KEYS(OSTRA_SETTING_KEY_ROW)};
#undef OSTRA_SETTING_KEY_ROW
inline constexpr size_t kSettingKeyCount = sizeof(kSettingKeys) / sizeof(kSettingKeys[0]);

// The row of `name` (exact, case-sensitive), or null.
const SettingKey* FindSettingKey(const char* name);

// Value texts as Save writes them: "true" or "false"; decimal; the text; the items joined
// with ";" (items are not escaped).
CString SettingValueText(bool value);
CString SettingValueText(int value);
CString SettingValueText(const CString& value);
CString SettingValueText(const CStringArray& value);

// A setting's value read through the interface's getter, as Save would write it: "true" or
// "false", decimal, the text, or the list items joined with ";".
CString GetSettingText(CSettings& settings, const SettingKey& key);
// Sets a setting through the interface's setter from text in the same form: "true" or "false"
// (anything else is false), an int as Load reads it, the text, or items separated by ";".
void SetSettingText(CSettings& settings, const SettingKey& key, const CString& text);
