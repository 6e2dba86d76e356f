// The settings shared by the filter and the administration program through config.xml.
#pragma once

#include "platform/text/CString.h"
#include "platform/text/CStringArray.h"
#include "settings/SettingKeys.h"

class CSettings
{
public:
    CSettings() = default;
    virtual ~CSettings() = default;
    CSettings(const CSettings&) = delete;
    CSettings& operator=(const CSettings&) = delete;

    virtual bool Load() = 0;
    virtual void Save() = 0;

    // Get<key> and Set<key> of every key of the table (SettingKeys.h), in the interface's order.
    // The scalars' are left to the implementation; the lists' work on the lists below, and the
    // implementation's list setters add what a change raises.
#define OSTRA_INTERFACE_SCALAR(key, type)                                                          \
    virtual OSTRA_SETTING_RESULT(type) Get##key() = 0;                                             \
    virtual void Set##key(OSTRA_SETTING_PARAM(type) value) = 0;
#define OSTRA_INTERFACE_Bool(key) OSTRA_INTERFACE_SCALAR(key, Bool)
#define OSTRA_INTERFACE_Int(key) OSTRA_INTERFACE_SCALAR(key, Int)
#define OSTRA_INTERFACE_String(key) OSTRA_INTERFACE_SCALAR(key, String)
#define OSTRA_INTERFACE_List(key)                                                                  \
    virtual OSTRA_SETTING_RESULT(List) Get##key();                                                 \
    virtual void Set##key(OSTRA_SETTING_PARAM(List) value);
#define OSTRA_INTERFACE(key, type, ...) OSTRA_INTERFACE_##type(key)
    OSTRA_SETTING_INTERFACE_KEYS(OSTRA_INTERFACE)
#undef OSTRA_INTERFACE
#undef OSTRA_INTERFACE_Bool
#undef OSTRA_INTERFACE_Int
#undef OSTRA_INTERFACE_String
#undef OSTRA_INTERFACE_List
#undef OSTRA_INTERFACE_SCALAR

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
    // One member per list key, in the order of the table (m_arrExcludedAddresses, ...).
#define OSTRA_LIST_MEMBER_Bool(key)
#define OSTRA_LIST_MEMBER_Int(key)
#define OSTRA_LIST_MEMBER_String(key)
#define OSTRA_LIST_MEMBER_List(key) CStringArray OSTRA_SETTING_MEMBER(List, key);
#define OSTRA_LIST_MEMBER(key, type, ...) OSTRA_LIST_MEMBER_##type(key)
    OSTRA_SETTING_KEYS(OSTRA_LIST_MEMBER)
#undef OSTRA_LIST_MEMBER
#undef OSTRA_LIST_MEMBER_Bool
#undef OSTRA_LIST_MEMBER_Int
#undef OSTRA_LIST_MEMBER_String
#undef OSTRA_LIST_MEMBER_List
};
