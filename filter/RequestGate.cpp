// PLACEHOLDER so the class links while the request gate is being written; it refuses every
// request. Replaced by the real gate.
#include "filter/COstragate.h"

DWORD COstragate::OnPreprocHeaders(CHttpFilterContext*, PHTTP_FILTER_PREPROC_HEADERS)
{
    return SF_STATUS_REQ_ERROR;
}
