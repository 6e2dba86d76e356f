#include "filter/COstragate.h"

#include "filter/GateConfig.h"
#include "settings/CSettings.h"

COstragate::COstragate(const IClock& clock) : m_clock(clock) {}

COstragate::~COstragate()
{
    m_pConfig.reset();
    delete m_pSettings;
    m_pSettings = nullptr;
}

void COstragate::AttachSettings(CSettings* settings)
{
    if (settings == m_pSettings)
        return;
    m_pConfig.reset(); // compiled from the settings that go
    delete m_pSettings;
    m_pSettings = settings;
}

void COstragate::CompileSettings()
{
    m_pConfig.reset();
    if (m_pSettings != nullptr)
        m_pConfig = std::make_unique<const CGateConfig>(*m_pSettings);
}
