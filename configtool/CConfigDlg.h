// The property sheet of the configuration program: the five settings pages, in tab order.
#pragma once

#include "configtool/CAuthenticationDlg.h"
#include "configtool/CExclusionsDlg.h"
#include "configtool/CInclusionsDlg.h"
#include "configtool/CMiscDlg.h"
#include "configtool/CServerDlg.h"

class CConfigDlg : public CPropertySheet
{
public:
    CConfigDlg(CSettings* pSettings, LPCSTR caption);

    CServerDlg m_pageServer;
    CAuthenticationDlg m_pageAuthentication;
    CExclusionsDlg m_pageExclusions;
    CInclusionsDlg m_pageInclusions;
    CMiscDlg m_pageMisc;

protected:
    // Puts the program icon in the title bar.
    BOOL OnInitDialog() override;
};
