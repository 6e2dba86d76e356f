#include "settings/CSettings.h"

const CStringArray& CSettings::GetExcludedAddresses() { return m_arrExcludedAddresses; }
const CStringArray& CSettings::GetExcludedPaths() { return m_arrExcludedPaths; }
const CStringArray& CSettings::GetIncludedPaths() { return m_arrIncludedPaths; }

// The stored list becomes a copy of the given one; the caller keeps its own.
static void CopyList(CStringArray& stored, const CStringArray& value)
{
    if (&stored == &value)
        return;
    stored.RemoveAll();
    for (const CString& item : value)
        stored.Add(item);
}

void CSettings::SetExcludedAddresses(const CStringArray& value)
{
    CopyList(m_arrExcludedAddresses, value);
}
void CSettings::SetExcludedPaths(const CStringArray& value) { CopyList(m_arrExcludedPaths, value); }
void CSettings::SetIncludedPaths(const CStringArray& value) { CopyList(m_arrIncludedPaths, value); }

CString CSettings::GetLoginPagePath() { return GetVirtualWebPath() + "/owalogon.asp"; }
CString CSettings::GetStyleSheetPath() { return GetVirtualWebPath() + "/corvane.css"; }
CString CSettings::GetImagePagePath() { return GetVirtualWebPath() + "/image.asp"; }
CString CSettings::GetMessagePagePath() { return GetVirtualWebPath() + "/message.asp"; }
CString CSettings::GetResetPagePath() { return GetVirtualWebPath() + "/reset.asp"; }
CString CSettings::GetBinPath() { return GetVirtualWebPath() + "/bin"; }
CString CSettings::GetLogoPath() { return GetVirtualWebPath() + "/halvet-logo.gif"; }
CString CSettings::GetOwaAuthPath() { return GetVirtualWebPath() + "/owaauth.dll"; }
// Joined with "/" like the other pages, so the page lies inside the virtual web directory.
CString CSettings::GetCheckUserPath() { return GetVirtualWebPath() + "/" + "checkUser.asp"; }
