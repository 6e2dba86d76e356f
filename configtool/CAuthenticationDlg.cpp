/*
 * Ties the page's controls to their settings through a table handed to CSettingsPage, and adds no
 * behaviour of its own.
 */
#include "configtool/CAuthenticationDlg.h"

// IDD is an enumerator, not a data member, so it can be passed before the base is constructed.
CAuthenticationDlg::CAuthenticationDlg(CSettings* pSettings)
    : CSettingsPage(IDD, pSettings,
                    {
                        {IDC_IDLE_TIME, SettingId::IdleTime},
                        {IDC_USERNAME_HEADER, SettingId::UsernameHeader},
                        {IDC_SINGLE_CHANNEL, SettingId::SingleChannel},
                        {IDC_DUAL_CHANNEL, SettingId::DualChannel},
                        {IDC_ON_DEMAND_DUAL_CHANNEL, SettingId::OnDemandDualChannel},
                        {IDC_PASSWORDS, SettingId::Passwords},
                        {IDC_SELF_RESET, SettingId::SelfReset},
                        {IDC_ALLOW_STANDARD_AUTH, SettingId::AllowStandardAuth},
                    })
{
}
