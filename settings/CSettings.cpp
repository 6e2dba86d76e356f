/*
 * Keeps the list-valued settings and builds the paths of the login pages. The list getters here
 * return references to the members, and the setters replace a member's content in place through
 * CopyList, so a reference taken earlier shows the new entries. The path helpers store nothing:
 * every call joins a fixed name to what GetVirtualWebPath returns at that moment.
 */
#include "settings/CSettings.h"

#include "settings/LoginPages.h"

const CStringArray& CSettings::GetExcludedAddresses() { return m_arrExcludedAddresses; }
const CStringArray& CSettings::GetExcludedPaths() { return m_arrExcludedPaths; }
const CStringArray& CSettings::GetIncludedPaths() { return m_arrIncludedPaths; }
const CStringArray& CSettings::GetRevokedSessions() { return m_arrRevokedSessions; }
const CStringArray& CSettings::GetSigninOrigins() { return m_arrSigninOrigins; }

// The stored list becomes a copy of the given one; the caller keeps its own.
static void CopyList(CStringArray& stored, const CStringArray& value)
{
    // A list set to itself would otherwise be emptied by RemoveAll before its items could be
    // copied.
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
void CSettings::SetRevokedSessions(const CStringArray& value)
{
    CopyList(m_arrRevokedSessions, value);
}
void CSettings::SetSigninOrigins(const CStringArray& value) { CopyList(m_arrSigninOrigins, value); }

// The parts are joined as they are: "/owa" gives "/owa/owalogon.asp", and an empty virtual web
// path gives "/owalogon.asp".
CString CSettings::GetLoginPagePath() { return GetVirtualWebPath() + kLoginPageName; }
CString CSettings::GetStyleSheetPath() { return GetVirtualWebPath() + kStyleSheetName; }
CString CSettings::GetImagePagePath() { return GetVirtualWebPath() + kImagePageName; }
CString CSettings::GetMessagePagePath() { return GetVirtualWebPath() + kMessagePageName; }
CString CSettings::GetResetPagePath() { return GetVirtualWebPath() + kResetPageName; }
CString CSettings::GetBinPath() { return GetVirtualWebPath() + kBinFolderName; }
CString CSettings::GetLogoPath() { return GetVirtualWebPath() + kLogoName; }
CString CSettings::GetOwaAuthPath() { return GetVirtualWebPath() + kOwaAuthPageName; }
CString CSettings::GetCheckUserPath() { return GetVirtualWebPath() + kCheckUserPageName; }
