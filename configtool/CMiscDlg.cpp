/*
 * Pairs five controls with their settings in the table given to CSettingsPage; a further field on
 * this page needs its own row here.
 */
#include "configtool/CMiscDlg.h"

CMiscDlg::CMiscDlg(CSettings* pSettings)
    : CSettingsPage(IDD, pSettings,
                    {
                        {IDC_DEFAULT_PATH, SettingId::DefaultPath},
                        {IDC_LOGOUT_PATH, SettingId::LogoutPath},
                        {IDC_VIRTUAL_WEB_PATH, SettingId::VirtualWebPath},
                        {IDC_HELP_URL, SettingId::HelpURL},
                        {IDC_INTERNAL_OWA_HOST, SettingId::InternalOWAHost},
                    })
{
}
