#include "configtool/CRestartDlg.h"

#include "configtool/resource.h"
#include "platform/dialogs/CWinApp.h"
#include "platform/dialogs/DialogResources.h"
#include "platform/dialogs/MessageBox.h"
#include "platform/text/StringResources.h"

#include <cstdio>

namespace
{

// The service that makes the web server load the filter again.
const char kWebService[] = "W3SVC";

} // namespace

CRestartDlg::CRestartDlg(CWnd* pParent) : CDialog(IDD_RESTART, pParent) {}

BOOL CRestartDlg::OnInitDialog()
{
    CWnd* icon = GetDlgItem(IDC_RESTART_ICON);
    if (icon != nullptr)
        icon->SendMessage(STM_SETICON, reinterpret_cast<WPARAM>(LoadIcon(nullptr, IDI_QUESTION)));
    return TRUE;
}

CString CRestartDlg::Details(const CRestartOutcome& outcome) { return RestartDetails(outcome); }

void CRestartDlg::OnOK()
{
    CDialog::OnOK();
    // Runs on the user interface's thread: the program does not answer until it is done.
    CRestartOutcome outcome = RestartServiceOutcome(kWebService, m_wait);
    const CString details = Details(outcome);
    if (!details.IsEmpty())
        std::fprintf(stderr, "%s: %s\n", AfxGetAppName().GetString(), details.GetString());
    AfxMessageBoxWithDetails(
        outcome.message,
        MB_OK | (outcome.message == IDS_RESTART_DONE ? MB_ICONINFORMATION : MB_ICONERROR),
        details.GetString());
}
