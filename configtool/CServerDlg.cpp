#include "configtool/CServerDlg.h"

CServerDlg::CServerDlg(CSettings* pSettings) : CPropertyPage(IDD), m_pSettings(pSettings)
{
    m_psp.dwFlags &= ~PSP_HASHELP;
}

void CServerDlg::DoDataExchange(CDataExchange* pDX)
{
    CPropertyPage::DoDataExchange(pDX);
    DDX_Text(pDX, IDC_SERVER, m_strServer);
    DDX_Text(pDX, IDC_CONTEXT, m_strContext);
    DDX_Text(pDX, IDC_PORT, m_nPort);
    DDV_MinMaxDWord(pDX, m_nPort, 1, 65535);
    DDX_Text(pDX, IDC_SECRET, m_strSecret);
    DDX_Check(pDX, IDC_SSL, m_bSSL);
    DDX_Check(pDX, IDC_PERMIT_SELF_SIGNED_SSL, m_bPermitSelfSignedSSL);
}

BEGIN_MESSAGE_MAP(CServerDlg, CPropertyPage)
ON_EN_CHANGE(IDC_SERVER, &CServerDlg::OnChange)
ON_EN_CHANGE(IDC_PORT, &CServerDlg::OnChange)
ON_EN_CHANGE(IDC_CONTEXT, &CServerDlg::OnChange)
ON_EN_CHANGE(IDC_SECRET, &CServerDlg::OnChange)
ON_BN_CLICKED(IDC_SSL, &CServerDlg::OnChange)
ON_BN_CLICKED(IDC_PERMIT_SELF_SIGNED_SSL, &CServerDlg::OnChange)
END_MESSAGE_MAP()

BOOL CServerDlg::OnInitDialog()
{
    CPropertyPage::OnInitDialog();
    m_strServer = m_pSettings->GetServer();
    m_nPort = static_cast<UINT>(m_pSettings->GetPort());
    m_strContext = m_pSettings->GetContext();
    m_strSecret = m_pSettings->GetSecret();
    m_bSSL = m_pSettings->GetSSL() ? 1 : 0;
    m_bPermitSelfSignedSSL = m_pSettings->GetPermitSelfSignedSSL() ? 1 : 0;
    UpdateData(FALSE);
    return TRUE;
}

BOOL CServerDlg::OnApply()
{
    if (!UpdateData(TRUE))
        return FALSE;
    m_pSettings->SetServer(m_strServer);
    m_pSettings->SetPort(static_cast<int>(m_nPort));
    m_pSettings->SetContext(m_strContext);
    m_pSettings->SetSecret(m_strSecret);
    m_pSettings->SetSSL(m_bSSL != 0);
    m_pSettings->SetPermitSelfSignedSSL(m_bPermitSelfSignedSSL != 0);
    return TRUE;
}

void CServerDlg::OnChange() { SetModified(TRUE); }
