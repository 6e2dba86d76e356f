// The filter module: its one filter object and its string resources. The object registers
// itself on construction as the one to which the module's two entry points hand every call.
#include "filter/COstragate.h"
#include "platform/text/StringResources.h"

namespace
{

const STRING_RESOURCE kStrings[] = {
    {101, "Corvane Filter"},
};

COstragate theFilter;

} // namespace

const STRING_RESOURCE* ModuleStringTable(size_t* count)
{
    *count = sizeof(kStrings) / sizeof(kStrings[0]);
    return kStrings;
}
