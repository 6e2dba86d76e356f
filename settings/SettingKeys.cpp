#include "settings/SettingKeys.h"

#include "settings/CLocalSettings.h"
#include "settings/CSettings.h"

#include <cstring>

const SettingKey* FindSettingKey(const char* name)
{
    for (const SettingKey& key : kSettingKeys)
    {
        if (std::strcmp(key.name, name) == 0)
            return &key;
    }
    return nullptr;
}

CString SettingValueText(bool value) { return value ? "true" : "false"; }

CString SettingValueText(int value)
{
    CString text;
    text.Format("%d", value);
    return text;
}

CString SettingValueText(const CString& value) { return value; }

CString SettingValueText(const CStringArray& value)
{
    CString text;
    for (int i = 0; i < value.GetSize(); ++i)
    {
        if (i > 0)
            text += ";";
        text += value[i];
    }
    return text;
}

CString GetSettingText(CSettings& settings, const SettingKey& key)
{
#define OSTRA_SETTING_TEXT_OF(id, type, def, flags)                                                \
    if (std::strcmp(key.name, #id) == 0)                                                           \
        return SettingValueText(settings.Get##id());
    OSTRA_SETTING_KEYS(OSTRA_SETTING_TEXT_OF)
#undef OSTRA_SETTING_TEXT_OF
    return CString();
}

namespace
{

bool ValueFromText(const CString& text, bool*) { return text == "true"; }
int ValueFromText(const CString& text, int*) { return ParseIntValue(text); }
CString ValueFromText(const CString& text, CString*) { return text; }
CStringArray ValueFromText(const CString& text, CStringArray*)
{
    CStringArray list;
    const std::string_view view = text.view();
    size_t start = 0;
    while (start <= view.size())
    {
        size_t end = view.find(';', start);
        if (end == std::string_view::npos)
            end = view.size();
        if (end > start)
            list.Add(CString(view.substr(start, end - start)));
        start = end + 1;
    }
    return list;
}

} // namespace

void SetSettingText(CSettings& settings, const SettingKey& key, const CString& text)
{
#define OSTRA_SETTING_FROM_TEXT(id, type, def, flags)                                              \
    if (std::strcmp(key.name, #id) == 0)                                                           \
    {                                                                                              \
        settings.Set##id(ValueFromText(text, static_cast<OSTRA_SETTING_CTYPE(type)*>(nullptr)));   \
        return;                                                                                    \
    }
    OSTRA_SETTING_KEYS(OSTRA_SETTING_FROM_TEXT)
#undef OSTRA_SETTING_FROM_TEXT
}
