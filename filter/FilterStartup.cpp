// PLACEHOLDER so the class links while start-up is being written; it refuses to load.
// Replaced by the real start-up.
#include "filter/COstragate.h"

BOOL COstragate::GetFilterVersion(PHTTP_FILTER_VERSION)
{
    return FALSE;
}

BOOL COstragate::PrepareSettings()
{
    return FALSE;
}
