// The gate's compiled configuration agrees with the settings it is compiled from, for every key:
// a key the gate reads gives the same answers as a reference reading of the settings; a key it
// does not read changes nothing in it.
#include "GateTestSupport.h"

#include "filter/GateConfig.h"
#include "filter/RequestPath.h"
#include "filter/TextUtils.h"
#include "settings/SettingKeys.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>

namespace
{

std::string Normalized(const CString& text)
{
    CRequestPath path(text.view());
    return std::string(path.View());
}

// Every answer the compiled form gives, as one text, for comparing two of them.
std::string Describe(const CGateConfig& config)
{
    std::ostringstream out;
    for (const auto* list :
         {&config.ExcludedAddresses(), &config.ExcludedPaths(), &config.IncludedPaths()})
    {
        for (const std::string& entry : *list)
            out << '[' << entry << ']';
        out << '|';
    }
    Md5HexDigits hex = {};
    const bool digested = config.Secret().Hex({"probe"}, hex);
    out << config.LoginBase() << '|' << config.IsLoginBaseUsable() << '|' << config.LoginPagePath()
        << '|' << config.LogoutPath() << '|' << config.IdleTime() << '|' << config.UserNameHeader()
        << '|' << digested << std::string(hex, sizeof(hex));
    return out.str();
}

// Paths and addresses the rules are asked about.
const char* const kPaths[] = {
    "",
    "/",
    "/public",
    "/public/x",
    "/publication",
    "/pub",
    "/exchange",
    "/exchange/inbox",
    "/exchange/public/x",
    "/owa/a b/c",
    "/x/public",
    "/exchweb/bin/auth/owalogon.asp",
    "/auth/owalogon.asp",
    "/auth/bin/x.dll",
    "/exchweb",
    "/exchweb/",
    "/logout",
    "/owa/x",
};
const char* const kAddresses[] = {"",         "10.0.0.1",    "10.0.0.15",
                                  "10.0.0.2", "192.168.4.5", "fe80::1"};
const std::string_view kPages[] = {"/owalogon.asp",    "/corvane.css", "/image.asp",
                                   "/message.asp",     "/reset.asp",   "/checkuser.asp",
                                   "/halvet-logo.gif", "/owaauth.dll", "/bin"};

// The list rules read straight off the settings, as a reference: addresses are exact prefixes;
// path entries are normalized like a request path and compared ignoring case (an entry too long
// to normalize is taken as it is); an included-paths list switches the exclusions off.
bool ReferenceBeginsWithEntry(std::string_view path, const CString& entry)
{
    CRequestPath normalized(entry.view());
    std::string_view prefix = normalized.View();
    if ((normalized.Flags() & kPathTooLong) != 0)
        prefix = entry.view();
    CString a{path};
    CString b{prefix};
    return a.MakeLower().view().substr(0, prefix.size()) == b.MakeLower().view() &&
           path.size() >= prefix.size();
}

bool ReferenceExcludedAddress(CSettings& settings, std::string_view address)
{
    for (const CString& entry : settings.GetExcludedAddresses())
    {
        if (address.substr(0, entry.view().size()) == entry.view() &&
            address.size() >= entry.view().size())
            return true;
    }
    return false;
}

bool ReferenceExcludedPath(CSettings& settings, std::string_view path)
{
    if (!settings.GetIncludedPaths().IsEmpty())
        return false;
    for (const CString& entry : settings.GetExcludedPaths())
    {
        if (ReferenceBeginsWithEntry(path, entry))
            return true;
    }
    return false;
}

bool ReferenceIncludedPath(CSettings& settings, std::string_view path)
{
    if (settings.GetIncludedPaths().IsEmpty())
        return true;
    for (const CString& entry : settings.GetIncludedPaths())
    {
        if (ReferenceBeginsWithEntry(path, entry))
            return true;
    }
    return false;
}

using Check = std::function<void(CGateRig&, const CGateConfig&)>;

// What each key the gate reads must give; keys missing here are those it does not read.
const std::map<std::string, Check>& ReadByTheGate()
{
    static const std::map<std::string, Check> checks = {
        {"IdleTime", [](CGateRig& rig, const CGateConfig& config)
         { EXPECT_EQ(config.IdleTime(), static_cast<uint32_t>(rig.Settings().GetIdleTime())); }},
        {"UsernameHeader",
         [](CGateRig& rig, const CGateConfig& config)
         {
             std::string name = rig.Settings().GetUsernameHeader().str();
             if (!name.empty() && name.back() != ':')
                 name += ':';
             EXPECT_EQ(config.UserNameHeader(), name);
         }},
        {"CookieSecret",
         [](CGateRig& rig, const CGateConfig& config)
         {
             Md5HexDigits hex;
             ASSERT_TRUE(config.Secret().Hex({"1800000000", "alice"}, hex));
             EXPECT_EQ(std::string(hex, sizeof(hex)),
                       ReferenceMd5Hex(rig.Settings().GetCookieSecret().str() + "1800000000alice"));
         }},
        {"ExcludedAddresses",
         [](CGateRig& rig, const CGateConfig& config)
         {
             for (const char* address : kAddresses)
                 EXPECT_EQ(config.IsExcludedAddress(address),
                           ReferenceExcludedAddress(rig.Settings(), address))
                     << address;
         }},
        {"ExcludedPaths",
         [](CGateRig& rig, const CGateConfig& config)
         {
             for (const char* path : kPaths)
                 EXPECT_EQ(config.IsExcludedPath(path), ReferenceExcludedPath(rig.Settings(), path))
                     << path;
         }},
        {"IncludedPaths",
         [](CGateRig& rig, const CGateConfig& config)
         {
             for (const char* path : kPaths)
                 EXPECT_EQ(config.IsIncludedPath(path), ReferenceIncludedPath(rig.Settings(), path))
                     << path;
         }},
        {"LogoutPath",
         [](CGateRig& rig, const CGateConfig& config)
         {
             CString logout = rig.Settings().GetLogoutPath();
             EXPECT_EQ(config.LogoutPath(), logout.MakeLower().str());
         }},
        {"VirtualWebPath",
         [](CGateRig& rig, const CGateConfig& config)
         {
             CSettings& s = rig.Settings();
             EXPECT_EQ(config.LoginPagePath(), s.GetLoginPagePath().str());
             const CString helpers[] = {
                 s.GetLoginPagePath(),   s.GetStyleSheetPath(), s.GetImagePagePath(),
                 s.GetMessagePagePath(), s.GetResetPagePath(),  s.GetCheckUserPath(),
                 s.GetLogoPath(),        s.GetOwaAuthPath(),    s.GetBinPath()};
             const bool usable =
                 s.GetVirtualWebPath().GetLength() < int(CRequestPath::kCapacity) - 32;
             for (size_t i = 0; i < std::size(kPages); ++i)
             {
                 // The helper's path, spelled as a request path, is that page and nothing else.
                 const std::string path = Normalized(helpers[i]);
                 EXPECT_EQ(config.PathEqualsLoginPage(path, kPages[i]), usable) << path;
                 EXPECT_EQ(config.PathBeginsWithLoginPage(path + "/x", kPages[i]), usable) << path;
                 EXPECT_FALSE(
                     config.PathBeginsWithLoginPage(path.substr(0, path.size() - 1), kPages[i]));
             }
         }},
    };
    return checks;
}

// Settings as a site might have them, edge cases included.
const std::vector<CConfig> kSites = {
    {},
    {{"CookieSecret", kSecret},
     {"UsernameHeader", "X-User"},
     {"IdleTime", "600"},
     {"LogoutPath", "/Exchange/LogOff"},
     {"ExcludedAddresses", "10.0.0.1;192.168.;FE80::"},
     {"ExcludedPaths", "/Public;/owa/a%20b;/x/../pub;"}},
    {{"CookieSecret", "k"},
     {"UsernameHeader", "X-Remote-User:"},
     {"IdleTime", "5"},
     {"IncludedPaths", "/Exchange;/exchweb//;/owa/./x"},
     {"ExcludedPaths", "/public"},
     {"VirtualWebPath", "/Auth/"}},
    {{"IdleTime", "-1"}, {"VirtualWebPath", ""}, {"ExcludedPaths", std::string(5000, 'a')}},
    {{"VirtualWebPath", "/" + std::string(5000, 'v')}},
};

TEST(GateConfig, AgreesWithTheSettingsForEveryKey)
{
    for (const CConfig& site : kSites)
    {
        CGateRig rig(site);
        const CGateConfig config(rig.Settings());
        const std::string before = Describe(config);
        for (const SettingKey& key : kSettingKeys)
        {
            SCOPED_TRACE(key.name);
            auto check = ReadByTheGate().find(key.name);
            if (check != ReadByTheGate().end())
            {
                check->second(rig, config);
                continue;
            }
            // Not read by the gate: another value compiles to the same configuration.
            const CString old = GetSettingText(rig.Settings(), *FindSettingKey(key.name));
            SetSettingText(rig.Settings(), key,
                           key.type == SettingType::Bool ? CString(old == "true" ? "false" : "true")
                                                         : old + "9");
            ASSERT_NE(GetSettingText(rig.Settings(), key), old);
            EXPECT_EQ(Describe(CGateConfig(rig.Settings())), before);
            SetSettingText(rig.Settings(), key, old);
        }
    }
}

TEST(GateConfig, ReadKeysAreTheGatesOnes)
{
    std::vector<std::string> read;
    for (const SettingKey& key : kSettingKeys)
    {
        if (ReadByTheGate().count(key.name) != 0)
            read.push_back(key.name);
    }
    EXPECT_EQ(read, (std::vector<std::string>{"IdleTime", "UsernameHeader", "CookieSecret",
                                              "LogoutPath", "VirtualWebPath", "ExcludedAddresses",
                                              "ExcludedPaths", "IncludedPaths"}));
}

} // namespace
