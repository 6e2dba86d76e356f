#pragma once
// The back end that the settings name (SigninBackend), made once at start-up.

#include "signin/AuthBackend.h"

#include <memory>
#include <string>

class CSettings;

namespace signin
{

// The back end that `settings` choose, configured from their keys; null with `error` saying why
// for an unknown name or a back end that cannot be made.
std::unique_ptr<IAuthBackend> MakeBackend(CSettings& settings, std::string& error);

// The names MakeBackend knows, for messages ("file, ...").
std::string BackendNames();

} // namespace signin
