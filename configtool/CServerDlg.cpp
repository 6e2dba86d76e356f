/*
 * Hands CSettingsPage a fixed table that pairs each control with its setting; the base class
 * loads, checks and saves from it, so the constructor is all the code needed.
 */
#include "configtool/CServerDlg.h"

CServerDlg::CServerDlg(CSettings* pSettings)
    : CSettingsPage(
          IDD, pSettings,
          {
              {IDC_SERVER, SettingId::Server},
              {IDC_PORT, SettingId::Port},
              {IDC_CONTEXT, SettingId::Context},
              {IDC_SECRET, SettingId::Secret},
              {IDC_SSL, SettingId::SSL},
              {IDC_PERMIT_SELF_SIGNED_SSL, SettingId::PermitSelfSignedSSL},
          },
          // The data exchange takes the context before the port.
          {IDC_SERVER, IDC_CONTEXT, IDC_PORT, IDC_SECRET, IDC_SSL, IDC_PERMIT_SELF_SIGNED_SSL})
{
}
