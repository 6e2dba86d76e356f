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

protected:
    // Puts the question-mark icon beside the text.
    BOOL OnInitDialog() override;
    // "Restart": closes the question, stops and starts the web service and tells the outcome.
    void OnOK() override;
};
