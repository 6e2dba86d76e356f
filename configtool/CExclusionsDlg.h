// The "Exclusions" page: client addresses and paths that pass without a session, one per line.
#pragma once

#include "configtool/resource.h"
#include "platform/dialogs/CPropertySheet.h"
#include "settings/CSettings.h"

class CExclusionsDlg : public CPropertyPage
{
public:
    explicit CExclusionsDlg(CSettings* pSettings);
    enum
    {
        IDD = IDD_EXCLUSIONS
    };

    CString m_strExcludedAddresses;
    CString m_strExcludedPaths;

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    BOOL OnApply() override;
    // Excluded paths count only while no included paths exist; the box says so by being
    // disabled. The applied settings decide, not what the Inclusions page shows unapplied.
    BOOL OnSetActive() override;
    void OnChange();
    DECLARE_MESSAGE_MAP()

    CSettings* m_pSettings;
};
