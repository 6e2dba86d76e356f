/*
 * Builds the sheet from five member pages that share one settings object, then sets its icon once
 * the window exists.
 */
#include "configtool/CConfigDlg.h"

#include "platform/dialogs/CWinApp.h"

CConfigDlg::CConfigDlg(CSettings* pSettings, LPCSTR caption)
    : CPropertySheet(caption, nullptr, 0), m_pageServer(pSettings), m_pageAuthentication(pSettings),
      m_pageExclusions(pSettings), m_pageInclusions(pSettings), m_pageMisc(pSettings)
{
    AddPage(&m_pageServer);
    AddPage(&m_pageAuthentication);
    AddPage(&m_pageExclusions);
    AddPage(&m_pageInclusions);
    AddPage(&m_pageMisc);
    // Clears the sheet's help flag, so no Help button is offered.
    m_psh.dwFlags &= ~PSH_HASHELP;
}

BOOL CConfigDlg::OnInitDialog()
{
    CPropertySheet::OnInitDialog();
    HICON icon = LoadIcon(AfxGetInstanceHandle(), MAKEINTRESOURCE(IDR_MAINFRAME));
    SendMessage(WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
    return TRUE;
}
