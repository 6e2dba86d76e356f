// Which systemd units stand for a service name.
#pragma once

#include <string>
#include <vector>

// The unit names that may stand for service `name`, in the order they are tried: the table's
// entry when the name is in it (compared without regard to case, as service names are), else
// the name itself with ".service" added when it has no unit type suffix. Empty for an empty
// name or one that no unit may carry ('/' or a control character in it).
std::vector<std::string> UnitCandidates(const std::string& name);
