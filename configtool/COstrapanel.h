// The configuration program: checks the user's rights, shows the settings on the property sheet,
// saves them and offers the restart of the web service.
#pragma once

#include "platform/dialogs/CWinApp.h"
#include "settings/CSettings.h"

class COstrapanel : public CWinApp
{
public:
    COstrapanel();

    // One run of the program; returns FALSE, so the program ends when it returns.
    BOOL InitInstance() override;

    CSettings* m_pSettings = nullptr;

protected:
    // The directory that holds config.xml: the program's own (tests use one of theirs).
    virtual CString SettingsLocation() const;

private:
    // Asks the restart question; the result is not used.
    void AskRestart();
};
