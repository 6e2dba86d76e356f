#include "configtool/CAuthenticationDlg.h"

CAuthenticationDlg::CAuthenticationDlg(CSettings* pSettings)
    : CPropertyPage(IDD), m_pSettings(pSettings)
{
    m_psp.dwFlags &= ~PSP_HASHELP;
}

void CAuthenticationDlg::DoDataExchange(CDataExchange* pDX)
{
    CPropertyPage::DoDataExchange(pDX);
    DDX_Text(pDX, IDC_IDLE_TIME, m_nIdleTime);
    DDV_MinMaxUInt(pDX, m_nIdleTime, 0, 86400);
    DDX_Text(pDX, IDC_USERNAME_HEADER, m_strUsernameHeader);
    DDV_MaxChars(pDX, m_strUsernameHeader, 16);
    DDX_Check(pDX, IDC_SINGLE_CHANNEL, m_bSingleChannel);
    DDX_Check(pDX, IDC_DUAL_CHANNEL, m_bDualChannel);
    DDX_Check(pDX, IDC_ON_DEMAND_DUAL_CHANNEL, m_bOnDemandDualChannel);
    DDX_Check(pDX, IDC_PASSWORDS, m_bPasswords);
    DDX_Check(pDX, IDC_SELF_RESET, m_bSelfReset);
    DDX_Check(pDX, IDC_ALLOW_STANDARD_AUTH, m_bAllowStandardAuth);
}

BEGIN_MESSAGE_MAP(CAuthenticationDlg, CPropertyPage)
ON_EN_CHANGE(IDC_IDLE_TIME, &CAuthenticationDlg::OnChange)
ON_EN_CHANGE(IDC_USERNAME_HEADER, &CAuthenticationDlg::OnChange)
ON_BN_CLICKED(IDC_SINGLE_CHANNEL, &CAuthenticationDlg::OnChange)
ON_BN_CLICKED(IDC_DUAL_CHANNEL, &CAuthenticationDlg::OnChange)
ON_BN_CLICKED(IDC_ON_DEMAND_DUAL_CHANNEL, &CAuthenticationDlg::OnChange)
ON_BN_CLICKED(IDC_PASSWORDS, &CAuthenticationDlg::OnChange)
ON_BN_CLICKED(IDC_SELF_RESET, &CAuthenticationDlg::OnChange)
ON_BN_CLICKED(IDC_ALLOW_STANDARD_AUTH, &CAuthenticationDlg::OnChange)
END_MESSAGE_MAP()

BOOL CAuthenticationDlg::OnInitDialog()
{
    CPropertyPage::OnInitDialog();
    m_nIdleTime = static_cast<UINT>(m_pSettings->GetIdleTime());
    m_strUsernameHeader = m_pSettings->GetUsernameHeader();
    m_bSingleChannel = m_pSettings->GetSingleChannel() ? 1 : 0;
    m_bDualChannel = m_pSettings->GetDualChannel() ? 1 : 0;
    m_bOnDemandDualChannel = m_pSettings->GetOnDemandDualChannel() ? 1 : 0;
    m_bPasswords = m_pSettings->GetPasswords() ? 1 : 0;
    m_bSelfReset = m_pSettings->GetSelfReset() ? 1 : 0;
    m_bAllowStandardAuth = m_pSettings->GetAllowStandardAuth() ? 1 : 0;
    UpdateData(FALSE);
    return TRUE;
}

BOOL CAuthenticationDlg::OnApply()
{
    if (!UpdateData(TRUE))
        return FALSE;
    m_pSettings->SetIdleTime(static_cast<int>(m_nIdleTime));
    m_pSettings->SetUsernameHeader(m_strUsernameHeader);
    m_pSettings->SetSingleChannel(m_bSingleChannel != 0);
    m_pSettings->SetDualChannel(m_bDualChannel != 0);
    m_pSettings->SetOnDemandDualChannel(m_bOnDemandDualChannel != 0);
    m_pSettings->SetPasswords(m_bPasswords != 0);
    m_pSettings->SetSelfReset(m_bSelfReset != 0);
    m_pSettings->SetAllowStandardAuth(m_bAllowStandardAuth != 0);
    return TRUE;
}

void CAuthenticationDlg::OnChange() { SetModified(TRUE); }
