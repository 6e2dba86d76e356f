#include "settings/CSettings.h"

#include "settings/LoginPages.h"

namespace
{

// The stored list becomes a copy of the given one; the caller keeps its own.
void CopyList(CStringArray& stored, const CStringArray& value)
{
    if (&stored == &value)
        return;
    stored.RemoveAll();
    for (const CString& item : value)
        stored.Add(item);
}

} // namespace

// The list keys' accessors: the getter gives the stored list itself, the setter copies.
#define OSTRA_LIST_ACCESSORS_Bool(key)
#define OSTRA_LIST_ACCESSORS_Int(key)
#define OSTRA_LIST_ACCESSORS_String(key)
#define OSTRA_LIST_ACCESSORS_List(key)                                                             \
    OSTRA_SETTING_RESULT(List) CSettings::Get##key() { return OSTRA_SETTING_MEMBER(List, key); }   \
    void CSettings::Set##key(OSTRA_SETTING_PARAM(List) value)                                      \
    {                                                                                              \
        CopyList(OSTRA_SETTING_MEMBER(List, key), value);                                          \
    }
#define OSTRA_LIST_ACCESSORS(key, type, ...) OSTRA_LIST_ACCESSORS_##type(key)
OSTRA_SETTING_KEYS(OSTRA_LIST_ACCESSORS)
#undef OSTRA_LIST_ACCESSORS
#undef OSTRA_LIST_ACCESSORS_Bool
#undef OSTRA_LIST_ACCESSORS_Int
#undef OSTRA_LIST_ACCESSORS_String
#undef OSTRA_LIST_ACCESSORS_List

CString CSettings::GetLoginPagePath() { return GetVirtualWebPath() + kLoginPageName; }
CString CSettings::GetStyleSheetPath() { return GetVirtualWebPath() + kStyleSheetName; }
CString CSettings::GetImagePagePath() { return GetVirtualWebPath() + kImagePageName; }
CString CSettings::GetMessagePagePath() { return GetVirtualWebPath() + kMessagePageName; }
CString CSettings::GetResetPagePath() { return GetVirtualWebPath() + kResetPageName; }
CString CSettings::GetBinPath() { return GetVirtualWebPath() + kBinFolderName; }
CString CSettings::GetLogoPath() { return GetVirtualWebPath() + kLogoName; }
CString CSettings::GetOwaAuthPath() { return GetVirtualWebPath() + kOwaAuthPageName; }
CString CSettings::GetCheckUserPath() { return GetVirtualWebPath() + kCheckUserPageName; }
