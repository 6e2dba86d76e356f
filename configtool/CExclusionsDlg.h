// The "Exclusions" page: client addresses and paths that pass without a session, one per line.
#pragma once

#include "configtool/CSettingsPage.h"
#include "configtool/resource.h"

class CExclusionsDlg : public CSettingsPage
{
public:
    explicit CExclusionsDlg(CSettings* pSettings);
    enum
    {
        IDD = IDD_EXCLUSIONS
    };

protected:
    // Excluded paths count only while no included paths exist; the box says so by being
    // disabled. The applied settings decide, not what the Inclusions page shows unapplied.
    BOOL OnSetActive() override;
};
