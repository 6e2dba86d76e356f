// The "Authentication" page: session idle time, the user-name header, channels and options of
// the login pages.
#pragma once

#include "configtool/resource.h"
#include "platform/dialogs/CPropertySheet.h"
#include "settings/CSettings.h"

class CAuthenticationDlg : public CPropertyPage
{
public:
    explicit CAuthenticationDlg(CSettings* pSettings);
    enum
    {
        IDD = IDD_AUTHENTICATION
    };

    UINT m_nIdleTime = 0;
    CString m_strUsernameHeader;
    BOOL m_bSingleChannel = FALSE;
    BOOL m_bDualChannel = FALSE;
    BOOL m_bOnDemandDualChannel = FALSE;
    BOOL m_bPasswords = FALSE;
    BOOL m_bSelfReset = FALSE;
    BOOL m_bAllowStandardAuth = FALSE;

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    BOOL OnApply() override;
    void OnChange();
    DECLARE_MESSAGE_MAP()

    CSettings* m_pSettings;
};
