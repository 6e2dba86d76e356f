/*
 * Reads, writes, checks and describes settings by identifier instead of by named accessor. The
 * table of keys, expanded inside a switch, turns a SettingId into the matching getter or setter
 * call on CSettings; the text functions sit on top of that and choose the C++ type from the row's
 * type. Checking and storing are separate steps: SetSettingText applies no edit rule, so a caller
 * that wants one runs CheckSettingText first. The checks return an empty text for a pass and a
 * message for a refusal, while code that asks for a key as the wrong type gets an exception.
 */
#include "settings/SettingKeys.h"

#include "platform/text/Decimal.h"
#include "platform/text/TextBytes.h"
#include "settings/AddressEntry.h"
#include "settings/CLocalSettings.h"
#include "settings/CSettings.h"
#include "settings/SettingList.h"

#include <cstring>
#include <stdexcept>
#include <type_traits>

namespace
{

// Each row sits at the index of its identifier. Every int key has a range, and only int keys
// have one; only texts and lists have a length.
constexpr bool TableIsConsistent()
{
    for (const SettingKey& key : kSettingKeys)
    {
        if (&SettingKeyOf(key.id) != &key)
            return false;
        // A maximum of 0 stands for "no range", so an Int row declared with Range(0, 0) stops the
        // build.
        const bool range = key.rule.maxValue != 0;
        if (range != (key.type == SettingType::Int) || key.rule.minValue > key.rule.maxValue)
            return false;
        if (key.rule.maxChars != 0 && key.type != SettingType::String &&
            key.type != SettingType::List)
            return false;
    }
    return true;
}
static_assert(TableIsConsistent(),
              "a row of the table of keys does not fit its identifier or type");

[[noreturn]] void WrongType(SettingId id)
{
    throw std::logic_error(std::string("setting ") + SettingKeyOf(id).name +
                           " accessed as another type");
}

} // namespace

// Compares the names row by row. The result points into the constant table, so it stays valid and
// is not to be freed; `name` must not be null, since strcmp reads it.
const SettingKey* FindSettingKey(const char* name)
{
    for (const SettingKey& key : kSettingKeys)
    {
        if (std::strcmp(key.name, name) == 0)
            return &key;
    }
    return nullptr;
}

// ---- Typed access through the interface

namespace
{

// The getter or setter of key `id`, when its C++ type is T.
template <typename T>
void Get(CSettings& settings, SettingId id, T& value)
{
    switch (id)
    {
// Each row becomes one case. For T = int, the case of IdleTime calls GetIdleTime and returns,
// while the case of SSL holds only the break that leads to WrongType. With a plain `if`, the int
// version would also have to compile an assignment from a CStringArray.
#define OSTRA_GET_CASE(key, type, ...)                                                             \
    case SettingId::key:                                                                           \
        if constexpr (std::is_same_v<T, OSTRA_SETTING_CTYPE(type)>)                                \
        {                                                                                          \
            value = settings.Get##key();                                                           \
            return;                                                                                \
        }                                                                                          \
        break;
        OSTRA_SETTING_KEYS(OSTRA_GET_CASE)
#undef OSTRA_GET_CASE
    }
    WrongType(id);
}

// The types must match exactly, with no conversion: a bool given for an Int key throws instead of
// being stored as 0 or 1.
template <typename T>
void Set(CSettings& settings, SettingId id, const T& value)
{
    switch (id)
    {
#define OSTRA_SET_CASE(key, type, ...)                                                             \
    case SettingId::key:                                                                           \
        if constexpr (std::is_same_v<T, OSTRA_SETTING_CTYPE(type)>)                                \
        {                                                                                          \
            settings.Set##key(value);                                                              \
            return;                                                                                \
        }                                                                                          \
        break;
        OSTRA_SETTING_KEYS(OSTRA_SET_CASE)
#undef OSTRA_SET_CASE
    }
    WrongType(id);
}

} // namespace

void GetSetting(CSettings& settings, SettingId id, bool& value) { Get(settings, id, value); }
void GetSetting(CSettings& settings, SettingId id, int& value) { Get(settings, id, value); }
void GetSetting(CSettings& settings, SettingId id, CString& value) { Get(settings, id, value); }
void GetSetting(CSettings& settings, SettingId id, CStringArray& value)
{
    Get(settings, id, value);
}
// Pass a text as a CString, not as a literal: a char pointer converts to bool by a standard
// conversion, which overload resolution prefers to building a CString, so the literal would land
// in this overload.
void SetSetting(CSettings& settings, SettingId id, bool value) { Set(settings, id, value); }
void SetSetting(CSettings& settings, SettingId id, int value) { Set(settings, id, value); }
void SetSetting(CSettings& settings, SettingId id, const CString& value)
{
    Set(settings, id, value);
}
void SetSetting(CSettings& settings, SettingId id, const CStringArray& value)
{
    Set(settings, id, value);
}

// ---- Texts

CString SettingValueText(bool value) { return value ? "true" : "false"; }

CString SettingValueText(int value)
{
    CString text;
    text.Format("%d", value);
    return text;
}

CString SettingValueText(const CString& value) { return value; }

CString SettingValueText(const CStringArray& value) { return JoinSettingList(value); }

namespace
{

// T selects both overloads, the one that reads the value and the one that spells it, so the two
// cannot disagree; a T that is not the key's type throws in GetSetting.
template <typename T>
CString TextOf(CSettings& settings, SettingId id)
{
    T value{};
    GetSetting(settings, id, value);
    return SettingValueText(value);
}

// "true" in any letter case, or "1".
bool IsTrueText(const CString& text) { return text.CompareNoCase("true") == 0 || text == "1"; }
// Not the opposite of IsTrueText: "yes" is neither, so CheckSettingText refuses it, although
// SetSettingText would store it as false.
bool IsFalseText(const CString& text) { return text.CompareNoCase("false") == 0 || text == "0"; }

// The length of a list as the page shows it: every entry followed by CR LF.
int ShownLength(const CStringArray& entries)
{
    // The entries "ab" and "c" count 2 + 2 + 1 + 2 = 7.
    int length = 0;
    for (const CString& entry : entries)
        length += entry.GetLength() + 2;
    return length;
}

CString Refusal(const SettingKey& key, const CString& value)
{
    CString message;
    // Gives, for example, `Port "0": must be a whole number from 1 to 65535`. The temporary texts
    // behind the GetString pointers live until the end of this statement, long enough for Format
    // to read them.
    message.Format("%s \"%s\": must be %s", key.name, ShownInMessage(key, value.view()).GetString(),
                   SettingRuleText(key).GetString());
    return message;
}

// For a value refused for its bytes and not by its key's own rule; `reason` completes the sentence
// after the colon.
CString Refusal(const SettingKey& key, std::string_view value, const CString& reason)
{
    CString message;
    message.Format("%s \"%s\": %s", key.name, ShownInMessage(key, value).GetString(),
                   reason.GetString());
    return message;
}

} // namespace

CString GetSettingText(CSettings& settings, const SettingKey& key)
{
    switch (key.type)
    {
    case SettingType::Bool:
        return TextOf<bool>(settings, key.id);
    case SettingType::Int:
        return TextOf<int>(settings, key.id);
    case SettingType::String:
        return TextOf<CString>(settings, key.id);
    case SettingType::List:
        return TextOf<CStringArray>(settings, key.id);
    }
    // Reached only if `type` holds none of the four enumerators. Without a default label,
    // compilers can warn here when a SettingType is added and not handled.
    return CString();
}

void SetSettingText(CSettings& settings, const SettingKey& key, const CString& text)
{
    switch (key.type)
    {
    case SettingType::Bool:
        SetSetting(settings, key.id, IsTrueText(text));
        return;
    case SettingType::Int:
        SetSetting(settings, key.id, ParseIntValue(text));
        return;
    case SettingType::String:
        SetSetting(settings, key.id, text);
        return;
    case SettingType::List:
        SetSetting(settings, key.id, SplitSettingList(text.view()));
        return;
    }
}

// ---- Edit rules

CString SettingRuleText(const SettingKey& key)
{
    CString text;
    switch (key.type)
    {
    case SettingType::Bool:
        text = "true or false";
        break;
    case SettingType::Int:
        text.Format("a whole number from %u to %u", key.rule.minValue, key.rule.maxValue);
        break;
    case SettingType::String:
        if (key.rule.maxChars == 0)
            text = "any text";
        else
            text.Format("at most %d characters", key.rule.maxChars);
        break;
    case SettingType::List:
        if (key.rule.maxChars == 0)
            text = "any list";
        else
            text.Format("at most %d characters, each entry counting two more for its line break",
                        key.rule.maxChars);
        break;
    }
    return text;
}

// A value that passes returns from inside its case; a break means that the key's rule refused it,
// and leads to the message at the end.
CString CheckSettingText(const SettingKey& key, const CString& text)
{
    switch (key.type)
    {
    case SettingType::Bool:
        if (IsTrueText(text) || IsFalseText(text))
            return CString();
        break;
    case SettingType::Int:
    {
        uint32_t number = 0;
        if (ParseUnsignedDecimal(text.GetString(), number) && number >= key.rule.minValue &&
            number <= key.rule.maxValue)
            return CString();
        break;
    }
    case SettingType::String:
    {
        // The bytes come before the length and are checked even for keys without a limit. A ";" is
        // allowed in a text: SigninLdapGroups separates its group DNs with it.
        const CString wrong = CheckValueBytes(text.view(), false);
        if (!wrong.IsEmpty())
            return Refusal(key, text.view(), wrong);
        if (key.rule.maxChars == 0 || text.GetLength() <= key.rule.maxChars)
            return CString();
        break;
    }
    case SettingType::List:
        return CheckSettingList(key, SplitSettingList(text.view()));
    }
    return Refusal(key, text);
}

CString CheckSettingList(const SettingKey& key, const CStringArray& entries)
{
    if (key.type != SettingType::List)
        throw std::logic_error(std::string("setting ") + key.name + " is not a list");
    for (const CString& entry : entries)
    {
        // This matters for entries that did not come from splitting a text: "a;b" would be stored
        // as one entry and read back as two.
        const CString wrong = CheckValueBytes(entry.view(), true);
        if (!wrong.IsEmpty())
            return Refusal(key, entry.view(), "an entry " + wrong);
    }
    // The limit covers the whole list, so the message shows all of it, joined. Ten entries of 24
    // bytes count 10 * 26 = 260 and exceed a limit of 255, although their joined text has only
    // 249.
    if (key.rule.maxChars != 0 && ShownLength(entries) > key.rule.maxChars)
        return Refusal(key, SettingValueText(entries));
    return CheckSettingEntries(key, entries);
}

CString CheckSettingEntries(const SettingKey& key, const CStringArray& entries)
{
    // A list key whose entries need a format of their own gets its check here; the entries of the
    // other lists pass as they are.
    if (key.id != SettingId::ExcludedAddresses)
        return CString();
    for (const CString& entry : entries)
    {
        const std::string problem = AddressEntryProblem(entry.view());
        if (!problem.empty())
        {
            CString message;
            message.Format("%s entry \"%s\" is %s", key.name,
                           ShownInMessage(key, entry.view()).GetString(), problem.c_str());
            return message;
        }
    }
    return CString();
}

CString CheckValueBytes(std::string_view value, bool listEntry)
{
    // Control bytes are well-formed UTF-8, so neither search covers the other. Each message names
    // only the first offending byte.
    const size_t control = FindControlByte(value);
    if (control != std::string_view::npos)
        return "must not hold the control byte " + CString(VisibleText(value.substr(control, 1)));
    const size_t broken = FindInvalidUtf8(value);
    if (broken != std::string_view::npos)
        return "must be UTF-8 text (byte " + CString(VisibleText(value.substr(broken, 1))) +
               " is not)";
    if (listEntry && value.find(kSettingListSeparator) != std::string_view::npos)
        return "must not hold \";\", which separates the entries in config.xml";
    return CString();
}

// The messages built in this file pass their values through here. The mask has a fixed length, so
// it does not give away the secret's, and an empty secret stays empty, which shows that none is
// set. GetSettingText does not mask, so a caller that prints a secret key's text has to use this.
CString ShownInMessage(const SettingKey& key, std::string_view value)
{
    if (IsSecretKey(key) && !value.empty())
        return "xxxx";
    return CString(VisibleText(value));
}
