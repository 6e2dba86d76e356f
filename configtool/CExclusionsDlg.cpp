#include "configtool/CExclusionsDlg.h"

#include "configtool/SplitString.h"

CExclusionsDlg::CExclusionsDlg(CSettings* pSettings) : CPropertyPage(IDD), m_pSettings(pSettings)
{
    m_psp.dwFlags &= ~PSP_HASHELP;
}

void CExclusionsDlg::DoDataExchange(CDataExchange* pDX)
{
    CPropertyPage::DoDataExchange(pDX);
    DDX_Text(pDX, IDC_EXCLUDED_ADDRESSES, m_strExcludedAddresses);
    DDV_MaxChars(pDX, m_strExcludedAddresses, 255);
    DDX_Text(pDX, IDC_EXCLUDED_PATHS, m_strExcludedPaths);
    DDV_MaxChars(pDX, m_strExcludedPaths, 255);
}

BEGIN_MESSAGE_MAP(CExclusionsDlg, CPropertyPage)
ON_EN_CHANGE(IDC_EXCLUDED_ADDRESSES, &CExclusionsDlg::OnChange)
ON_EN_CHANGE(IDC_EXCLUDED_PATHS, &CExclusionsDlg::OnChange)
END_MESSAGE_MAP()

BOOL CExclusionsDlg::OnInitDialog()
{
    CPropertyPage::OnInitDialog();
    m_strExcludedAddresses = JoinLines(m_pSettings->GetExcludedAddresses());
    m_strExcludedPaths = JoinLines(m_pSettings->GetExcludedPaths());
    UpdateData(FALSE);
    return TRUE;
}

BOOL CExclusionsDlg::OnApply()
{
    if (!UpdateData(TRUE))
        return FALSE;
    CStringArray addresses;
    SplitString(m_strExcludedAddresses, "\r\n", addresses);
    m_pSettings->SetExcludedAddresses(addresses);
    CStringArray paths;
    SplitString(m_strExcludedPaths, "\r\n", paths);
    m_pSettings->SetExcludedPaths(paths);
    return TRUE;
}

BOOL CExclusionsDlg::OnSetActive()
{
    GetDlgItem(IDC_EXCLUDED_PATHS)->EnableWindow(m_pSettings->GetIncludedPaths().GetSize() == 0);
    return TRUE;
}

void CExclusionsDlg::OnChange() { SetModified(TRUE); }
