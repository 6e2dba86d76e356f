// Linked into the test programs that read the crypto stand-in's counts: it watches the calls
// from before main, so that every handle a test opens is counted, whichever test runs first.
#include "platform/crypto/CryptFaults.h"

namespace
{

const bool g_watching = (CryptWatchCalls(), true);

} // namespace
