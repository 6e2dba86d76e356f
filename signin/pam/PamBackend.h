#pragma once
// The "pam" back end: signs users in through a PAM service (/etc/pam.d/ostragate by default),
// its auth stack and then its account stack, so that locked and expired accounts are refused.

#include "signin/AuthBackend.h"

#include <memory>
#include <string>

class CSettings;

namespace signin
{

struct PamOptions
{
    // The PAM service: the file of that name in /etc/pam.d.
    std::string service = "ostragate";
};

// The options from the settings (the SigninPam... keys).
PamOptions PamOptionsFromSettings(CSettings& settings);

// The back end, or null with the reason in `error` when the options cannot work.
std::unique_ptr<IAuthBackend> MakePamBackend(const PamOptions& options, std::string& error);

} // namespace signin
