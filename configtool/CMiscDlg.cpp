#include "configtool/CMiscDlg.h"

CMiscDlg::CMiscDlg(CSettings* pSettings) : CPropertyPage(IDD), m_pSettings(pSettings)
{
    m_psp.dwFlags &= ~PSP_HASHELP;
}

void CMiscDlg::DoDataExchange(CDataExchange* pDX)
{
    CPropertyPage::DoDataExchange(pDX);
    DDX_Text(pDX, IDC_DEFAULT_PATH, m_strDefaultPath);
    DDV_MaxChars(pDX, m_strDefaultPath, 255);
    DDX_Text(pDX, IDC_LOGOUT_PATH, m_strLogoutPath);
    DDV_MaxChars(pDX, m_strLogoutPath, 255);
    DDX_Text(pDX, IDC_VIRTUAL_WEB_PATH, m_strVirtualWebPath);
    DDV_MaxChars(pDX, m_strVirtualWebPath, 255);
    DDX_Text(pDX, IDC_HELP_URL, m_strHelpURL);
    DDV_MaxChars(pDX, m_strHelpURL, 255);
    DDX_Text(pDX, IDC_INTERNAL_OWA_HOST, m_strInternalOWAHost);
    DDV_MaxChars(pDX, m_strInternalOWAHost, 255);
}

BEGIN_MESSAGE_MAP(CMiscDlg, CPropertyPage)
ON_EN_CHANGE(IDC_DEFAULT_PATH, &CMiscDlg::OnChange)
ON_EN_CHANGE(IDC_LOGOUT_PATH, &CMiscDlg::OnChange)
ON_EN_CHANGE(IDC_VIRTUAL_WEB_PATH, &CMiscDlg::OnChange)
ON_EN_CHANGE(IDC_HELP_URL, &CMiscDlg::OnChange)
ON_EN_CHANGE(IDC_INTERNAL_OWA_HOST, &CMiscDlg::OnChange)
END_MESSAGE_MAP()

BOOL CMiscDlg::OnInitDialog()
{
    CPropertyPage::OnInitDialog();
    m_strDefaultPath = m_pSettings->GetDefaultPath();
    m_strLogoutPath = m_pSettings->GetLogoutPath();
    m_strVirtualWebPath = m_pSettings->GetVirtualWebPath();
    m_strHelpURL = m_pSettings->GetHelpURL();
    m_strInternalOWAHost = m_pSettings->GetInternalOWAHost();
    UpdateData(FALSE);
    return TRUE;
}

BOOL CMiscDlg::OnApply()
{
    if (!UpdateData(TRUE))
        return FALSE;
    m_pSettings->SetDefaultPath(m_strDefaultPath);
    m_pSettings->SetLogoutPath(m_strLogoutPath);
    m_pSettings->SetVirtualWebPath(m_strVirtualWebPath);
    m_pSettings->SetHelpURL(m_strHelpURL);
    m_pSettings->SetInternalOWAHost(m_strInternalOWAHost);
    return TRUE;
}

void CMiscDlg::OnChange() { SetModified(TRUE); }
