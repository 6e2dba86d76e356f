// The "Authentication" page: session idle time, the user-name header, channels and options of
// the login pages.
#pragma once

#include "configtool/CSettingsPage.h"
#include "configtool/resource.h"

class CAuthenticationDlg : public CSettingsPage
{
public:
    explicit CAuthenticationDlg(CSettings* pSettings);
    enum
    {
        IDD = IDD_AUTHENTICATION
    };
};
