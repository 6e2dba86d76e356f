#include "configtool/CRestartDlg.h"

#include "configtool/resource.h"
#include "platform/dialogs/DialogResources.h"
#include "platform/dialogs/MessageBox.h"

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

void CRestartDlg::OnOK()
{
    CDialog::OnOK();
    // Runs on the user interface's thread: the program does not answer until it is done.
    UINT message = RestartService(kWebService, m_wait);
    AfxMessageBox(message,
                  MB_OK | (message == IDS_RESTART_DONE ? MB_ICONINFORMATION : MB_ICONERROR));
}
