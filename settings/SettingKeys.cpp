#include "settings/SettingKeys.h"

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
