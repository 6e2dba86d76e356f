// The "Misc" page: the site's paths, the help address and the internal host.
#pragma once

#include "configtool/resource.h"
#include "platform/dialogs/CPropertySheet.h"
#include "settings/CSettings.h"

class CMiscDlg : public CPropertyPage
{
public:
    explicit CMiscDlg(CSettings* pSettings);
    enum
    {
        IDD = IDD_MISC
    };

    CString m_strDefaultPath;
    CString m_strLogoutPath;
    CString m_strVirtualWebPath;
    CString m_strHelpURL;
    CString m_strInternalOWAHost;

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    BOOL OnApply() override;
    void OnChange();
    DECLARE_MESSAGE_MAP()

    CSettings* m_pSettings;
};
