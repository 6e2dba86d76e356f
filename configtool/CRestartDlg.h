// The question whether to restart the web service after a saved change, and the restart.
#pragma once

#include "configtool/CService.h"
#include "platform/dialogs/CDialog.h"

class CRestartDlg : public CDialog
{
public:
    explicit CRestartDlg(CWnd* pParent = nullptr);

    // How the restart waits for the stop; tests shorten it.
    CStopWait m_wait;

    // The details of a failed restart (RestartDetails): what failed on which unit and why
    // ("apache2.service could not be stopped: the service manager denied access."); empty for a
    // restart that worked.
    static CString Details(const CRestartOutcome& outcome);

protected:
    // Puts the question-mark icon beside the text.
    BOOL OnInitDialog() override;
    // "Restart": closes the question, stops and starts the web service and tells the outcome;
    // the reason of a failure goes into the message box's details and to standard error.
    void OnOK() override;
};
