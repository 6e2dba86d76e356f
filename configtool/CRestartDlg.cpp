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

CString CRestartDlg::Details(const CRestartOutcome& outcome)
{
    CString text;
    if (outcome.step == CRestartOutcome::Done)
        return text;
    const char* unit = outcome.unit.GetString();
    if (outcome.step == CRestartOutcome::Stop && outcome.error == ERROR_SERVICE_REQUEST_TIMEOUT &&
        outcome.waited.count() > 0)
    {
        CString seconds;
        seconds.Format("%g", static_cast<double>(outcome.waited.count()) / 1000.0);
        CString name(unit);
        if (name.GetLength() > 8 && name.Right(8) == ".service")
            name = name.Left(name.GetLength() - 8);
        text.Format(LoadResourceString(IDS_RESTART_STOP_TIMED_OUT).GetString(), unit,
                    seconds.GetString(), name.GetString());
        return text;
    }
    CString reason;
    switch (outcome.error)
    {
    case RPC_S_SERVER_UNAVAILABLE:
        reason = LoadResourceString(IDS_REASON_NO_SYSTEMD);
        break;
    case ERROR_ACCESS_DENIED:
        reason = LoadResourceString(IDS_REASON_ACCESS_DENIED);
        break;
    case ERROR_SERVICE_DOES_NOT_EXIST:
        reason = LoadResourceString(IDS_REASON_NO_SUCH_UNIT);
        break;
    case ERROR_SERVICE_ALREADY_RUNNING:
        reason = LoadResourceString(IDS_REASON_NOT_STOPPED);
        break;
    case ERROR_SERVICE_REQUEST_TIMEOUT:
        reason = LoadResourceString(IDS_REASON_NO_ANSWER);
        break;
    case ERROR_SERVICE_DISABLED:
        reason = LoadResourceString(IDS_REASON_MASKED);
        break;
    default:
        reason.Format(LoadResourceString(IDS_REASON_OTHER).GetString(),
                      static_cast<unsigned long>(outcome.error));
        break;
    }
    UINT format = outcome.step == CRestartOutcome::Open   ? IDS_RESTART_NOT_OPENED
                  : outcome.step == CRestartOutcome::Stop ? IDS_RESTART_NOT_STOPPED
                                                          : IDS_RESTART_NOT_STARTED;
    text.Format(LoadResourceString(format).GetString(), unit, reason.GetString());
    return text;
}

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
