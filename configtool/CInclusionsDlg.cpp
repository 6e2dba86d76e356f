/*
 * Binds the page's single control to the included paths setting.
 */
#include "configtool/CInclusionsDlg.h"

CInclusionsDlg::CInclusionsDlg(CSettings* pSettings)
    : CSettingsPage(IDD, pSettings, {{IDC_INCLUDED_PATHS, SettingId::IncludedPaths}})
{
}
