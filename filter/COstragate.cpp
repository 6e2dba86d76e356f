#include "filter/COstragate.h"

#include "settings/CSettings.h"

COstragate::COstragate(const IClock& clock) : m_clock(clock)
{
}

COstragate::~COstragate()
{
    delete m_pSettings;
    m_pSettings = nullptr;
}

void COstragate::AttachSettings(CSettings* settings)
{
    if (settings == m_pSettings)
        return;
    delete m_pSettings;
    m_pSettings = settings;
}
