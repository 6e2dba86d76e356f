#include "platform/service/ServiceNames.h"

#include <strings.h>

namespace
{

struct ServiceUnits
{
    const char* service;
    std::vector<std::string> units;
};

// The web server: Apache, whose unit Debian and its derivatives name apache2 and most other
// distributions httpd, or nginx (the filter runs in both); whichever one systemd has loaded is
// the one meant, Apache's first when it has both.
const ServiceUnits kServiceTable[] = {
    {"W3SVC", {"apache2.service", "httpd.service", "nginx.service"}},
};

bool HasUnitSuffix(const std::string& name)
{
    static const char* const suffixes[] = {".service", ".socket", ".target", ".timer",
                                           ".mount",   ".path",   ".slice",  ".scope"};
    for (const char* suffix : suffixes)
    {
        std::string s(suffix);
        if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0)
            return true;
    }
    return false;
}

} // namespace

std::vector<std::string> UnitCandidates(const std::string& name)
{
    if (name.empty())
        return {};
    for (char ch : name)
        if (ch == '/' || static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F)
            return {};
    for (const ServiceUnits& entry : kServiceTable)
        if (strcasecmp(entry.service, name.c_str()) == 0)
            return entry.units;
    return {HasUnitSuffix(name) ? name : name + ".service"};
}
