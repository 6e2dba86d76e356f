// The "Corvane Server" page: the authentication server's address, context, secret and SSL use.
#pragma once

#include "configtool/resource.h"
#include "platform/dialogs/CPropertySheet.h"
#include "settings/CSettings.h"

class CServerDlg : public CPropertyPage
{
public:
    explicit CServerDlg(CSettings* pSettings);
    enum
    {
        IDD = IDD_SERVER
    };

    CString m_strServer;
    UINT m_nPort = 0;
    CString m_strContext;
    CString m_strSecret;
    BOOL m_bSSL = FALSE;
    BOOL m_bPermitSelfSignedSSL = FALSE;

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    BOOL OnApply() override;
    void OnChange();
    DECLARE_MESSAGE_MAP()

    CSettings* m_pSettings;
};
