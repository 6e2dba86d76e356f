// The "Inclusions" page: the only paths that need a session, one per line.
#pragma once

#include "configtool/resource.h"
#include "platform/dialogs/CPropertySheet.h"
#include "settings/CSettings.h"

class CInclusionsDlg : public CPropertyPage
{
public:
    explicit CInclusionsDlg(CSettings* pSettings);
    enum
    {
        IDD = IDD_INCLUSIONS
    };

    CString m_strIncludedPaths;

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    BOOL OnApply() override;
    void OnChange();
    DECLARE_MESSAGE_MAP()

    CSettings* m_pSettings;
};
