// The PAM back end's options from the settings (the SigninPam... keys).
#include "signin/pam/PamBackend.h"

#include "settings/CSettings.h"

namespace signin
{

PamOptions PamOptionsFromSettings(CSettings& settings)
{
    PamOptions options;
    options.service = settings.GetSigninPamService().str();
    return options;
}

} // namespace signin
