// The filter through the test host, as the whole-gate fuzzers drive it: default settings with a
// fixed secret and user-name header, a fixed clock, and what they check a passing path against.
// Included by one source file of each fuzzer (it defines the module's string table).
#pragma once

#include "FuzzProperty.h"

#include "filter/COstragate.h"
#include "platform/text/StringResources.h"
#include "settings/CLocalSettings.h"
#include "tests/support/testhost/TestHost.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

const STRING_RESOURCE* ModuleStringTable(size_t* count)
{
    static const STRING_RESOURCE strings[] = {{101, "Corvane Filter"}};
    *count = 1;
    return strings;
}

class FixedClock final : public IClock
{
public:
    int64_t Now() const override { return 1800000000; }
};

struct Rig
{
    FixedClock clock;
    COstragate filter{clock};
    CTestHost host{false};

    Rig()
    {
        auto settings = std::make_unique<CLocalSettings>("/nonexistent-fuzz-directory");
        settings->Load();
        settings->SetCookieSecret("fuzzing secret");
        settings->SetUsernameHeader("X-User");
        filter.AttachSettings(std::move(settings));
    }
};

// A login-process page (or the icon), which passes without a session.
inline bool IsLoginPage(std::string_view path)
{
    bool login = BeginsWith(path, "/favicon.ico");
    for (std::string_view page : {"owalogon.asp", "corvane.css", "image.asp", "message.asp",
                                  "reset.asp", "checkuser.asp", "halvet-logo.gif", "owaauth.dll"})
        login = login || BeginsWith(path, std::string("/exchweb/bin/auth/") + std::string(page));
    return login;
}
