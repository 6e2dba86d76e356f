/*
 * Binds two list boxes to their settings and updates one whenever the page is shown.
 */
#include "configtool/CExclusionsDlg.h"

CExclusionsDlg::CExclusionsDlg(CSettings* pSettings)
    : CSettingsPage(IDD, pSettings,
                    {
                        {IDC_EXCLUDED_ADDRESSES, SettingId::ExcludedAddresses},
                        {IDC_EXCLUDED_PATHS, SettingId::ExcludedPaths},
                    })
{
}

BOOL CExclusionsDlg::OnSetActive()
{
    // One included path disables the box; none enables it again.
    GetDlgItem(IDC_EXCLUDED_PATHS)->EnableWindow(m_pSettings->GetIncludedPaths().GetSize() == 0);
    return TRUE;
}
