// The "Inclusions" page: the only paths that need a session, one per line.
#pragma once

#include "configtool/CSettingsPage.h"
#include "configtool/resource.h"

class CInclusionsDlg : public CSettingsPage
{
public:
    explicit CInclusionsDlg(CSettings* pSettings);
    enum
    {
        IDD = IDD_INCLUSIONS
    };
};
