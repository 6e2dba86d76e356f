// The "Corvane Server" page: the authentication server's address, context, secret and SSL use.
#pragma once

#include "configtool/CSettingsPage.h"
#include "configtool/resource.h"

class CServerDlg : public CSettingsPage
{
public:
    explicit CServerDlg(CSettings* pSettings);
    enum
    {
        IDD = IDD_SERVER
    };
};
