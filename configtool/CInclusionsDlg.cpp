#include "configtool/CInclusionsDlg.h"

#include "configtool/SplitString.h"

CInclusionsDlg::CInclusionsDlg(CSettings* pSettings) : CPropertyPage(IDD), m_pSettings(pSettings)
{
    m_psp.dwFlags &= ~PSP_HASHELP;
}

void CInclusionsDlg::DoDataExchange(CDataExchange* pDX)
{
    CPropertyPage::DoDataExchange(pDX);
    DDX_Text(pDX, IDC_INCLUDED_PATHS, m_strIncludedPaths);
    DDV_MaxChars(pDX, m_strIncludedPaths, 255);
}

BEGIN_MESSAGE_MAP(CInclusionsDlg, CPropertyPage)
ON_EN_CHANGE(IDC_INCLUDED_PATHS, &CInclusionsDlg::OnChange)
END_MESSAGE_MAP()

BOOL CInclusionsDlg::OnInitDialog()
{
    CPropertyPage::OnInitDialog();
    m_strIncludedPaths = JoinLines(m_pSettings->GetIncludedPaths());
    UpdateData(FALSE);
    return TRUE;
}

BOOL CInclusionsDlg::OnApply()
{
    if (!UpdateData(TRUE))
        return FALSE;
    CStringArray paths;
    SplitString(m_strIncludedPaths, "\r\n", paths);
    m_pSettings->SetIncludedPaths(paths);
    return TRUE;
}

void CInclusionsDlg::OnChange() { SetModified(TRUE); }
