// The "Misc" page: the site's paths, the help address and the internal host.
#pragma once

#include "configtool/CSettingsPage.h"
#include "configtool/resource.h"

class CMiscDlg : public CSettingsPage
{
public:
    explicit CMiscDlg(CSettings* pSettings);
    enum
    {
        IDD = IDD_MISC
    };
};
