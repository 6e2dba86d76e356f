// The gate's compiled configuration agrees with the settings it is compiled from, for every key:
// a key the gate reads gives the same answers as a reference reading of the settings; a key it
// does not read changes nothing in it.
#include "GateTestSupport.h"

#include "filter/GateConfig.h"
#include "filter/RequestPath.h"
#include "filter/TextUtils.h"
#include "platform/text/Ascii.h"
#include "settings/SettingKeys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>

namespace
{

// Builds the gate's compiled configuration from several sample sites and compares its answers with
// a slower, independent reading of the same settings. For a key the gate reads, a check looked up
// by name asks both sides the same questions about sample paths, addresses and pages. For the
// other keys the setting is changed, the configuration compiled again, and its description as one
// text must stay equal to the one taken at the start.
std::string Normalized(const CString& text)
{
    CRequestPath path(text.view());
    return std::string(path.View());
}

// Every answer the compiled form gives, as one text, for comparing two of them.
std::string Describe(const CGateConfig& config)
{
    // The bar closes each list, so an entry that moves from one list to the next changes the text.
    std::ostringstream out;
    for (const auto* list :
         {&config.ExcludedAddresses(), &config.ExcludedPaths(), &config.IncludedPaths()})
    {
        for (const std::string& entry : *list)
            out << '[' << entry << ']';
        out << '|';
    }
    // Zeroed so that the text below never contains uninitialised bytes if the digest fails.
    Md5HexDigits hex = {};
    // The secret has no text of its own here; the digest of a fixed word stands for it, so a
    // changed secret shows up as different digits.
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
const char* const kAddresses[] = {
    "", "10.0.0.1", "10.0.0.15", "10.0.0.2", "192.168.4.5", "fe80::1", "fe80::", "::ffff:10.0.0.1"};
// The order must match the helpers array in the VirtualWebPath check, which pairs the two by
// index.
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
    // This is a plain text prefix with no regard to path segments: the entry /Public covers
    // /public/x and also /publication, but not /pub. An empty prefix covers every path.
    return a.MakeLower().view().substr(0, prefix.size()) == b.MakeLower().view() &&
           path.size() >= prefix.size();
}

// An entry as the bytes of its first address and the length of its prefix, read with
// inet_pton; IPv4 as its mapped IPv6 form. False for an entry that names nothing.
bool ReferenceNetwork(std::string text, unsigned char (&bytes)[16], int& length)
{
    // The zeros also supply the first ten bytes of the mapped IPv4 form, of which only the last
    // six are written below.
    std::memset(bytes, 0, sizeof bytes);
    // Without a slash or a trailing dot the entry names a single address, so all 128 bits count.
    length = 128;
    const size_t slash = text.find('/');
    if (slash != std::string::npos)
    {
        const std::string digits = text.substr(slash + 1);
        // Checked before the conversion, since std::stoi throws on text without digits and accepts
        // trailing junk. A lone 0 is a valid length, but 08 is refused.
        if (digits.empty() || digits.size() > 3 ||
            digits.find_first_not_of("0123456789") != std::string::npos ||
            (digits.size() > 1 && digits[0] == '0'))
            return false;
        length = std::stoi(digits);
        text = text.substr(0, slash);
    }
    else if (!text.empty() && text.back() == '.')
    {
        // "a.b." is a.b.0.0/16.
        const int parts = static_cast<int>(std::count(text.begin(), text.end(), '.'));
        // A fourth dot at the end, as in 10.0.0.1., leaves no part to fill in.
        if (parts > 3)
            return false;
        // For 192.168. there are two parts, so the length is 96 + 16 = 112 and the loop completes
        // the text to 192.168.0.0.
        length = 96 + 8 * parts;
        for (int i = parts; i < 4; ++i)
            text += i + 1 < 4 ? "0." : "0";
    }
    in_addr v4;
    if (text.find(':') == std::string::npos && inet_pton(AF_INET, text.c_str(), &v4) == 1)
    {
        // A written IPv4 length counts from the start of the four address bytes, which sit after
        // 96 mapped bits: /24 becomes 120, and /33 becomes 129 and is refused below. The other two
        // forms already hold a full length.
        if (slash != std::string::npos)
            length += 96;
        bytes[10] = bytes[11] = 0xff;
        std::memcpy(bytes + 12, &v4, 4);
    }
    else if (inet_pton(AF_INET6, text.c_str(), bytes) != 1)
        return false;
    if (length > 128)
        return false;
    for (int bit = length; bit < 128; ++bit)
    {
        if ((bytes[bit / 8] >> (7 - bit % 8)) & 1)
            return false;
    }
    return true;
}

bool ReferenceExcludedAddress(CSettings& settings, std::string_view address)
{
    unsigned char client[16];
    int full = 0;
    // A client must be one whole address; a slash or a trailing dot would otherwise be read as a
    // network.
    if (address.find('/') != std::string_view::npos || address.empty() || address.back() == '.' ||
        !ReferenceNetwork(std::string(address), client, full))
        return false;
    for (const CString& entry : settings.GetExcludedAddresses())
    {
        unsigned char network[16];
        int length = 0;
        // An entry that cannot be read excludes nobody and does not stop the later ones from being
        // tried.
        if (!ReferenceNetwork(entry.str(), network, length))
            continue;
        bool inside = true;
        // The exclusive or leaves a 1 where the two differ, and the loop ends at the first such
        // bit. A length of 0 compares nothing and so covers every client.
        for (int bit = 0; bit < length && inside; ++bit)
            inside = ((client[bit / 8] ^ network[bit / 8]) >> (7 - bit % 8) & 1) == 0;
        if (inside)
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
    // No list means every path is included; once there is a list, a path has to match one of its
    // entries.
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
             // The compiled name ends in a colon, added only when missing: X-User becomes X-User:,
             // X-Remote-User: stays as it is, and an empty name stays empty.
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
             // The digest covers the secret followed by the parts in order, with no separator
             // between them.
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
             // The compiled path is kept in lower case, so /Exchange/LogOff is expected as
             // /exchange/logoff.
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
             // When the virtual path is too long for this limit, the page comparisons below must
             // all answer false, even for the page's own path.
             const bool usable =
                 s.GetVirtualWebPath().GetLength() < int(CRequestPath::kCapacity) - 32;
             for (size_t i = 0; i < std::size(kPages); ++i)
             {
                 // The helper's path, spelled as a request path, is that page and nothing else.
                 const std::string path = Normalized(helpers[i]);
                 EXPECT_EQ(config.PathEqualsLoginPage(path, kPages[i]), usable) << path;
                 EXPECT_EQ(config.PathBeginsWithLoginPage(path + "/x", kPages[i]), usable) << path;
                 // One character short of the page's path must not match, whether or not the
                 // virtual path is usable.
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
        // The loop below edits the settings, so each site gets its own rig.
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
            // The new value has to differ yet suit the key's type: a Bool is flipped, and other
            // values get a 9 appended, so 5 becomes 59 and an empty text becomes 9.
            SetSettingText(rig.Settings(), key,
                           key.type == SettingType::Bool ? CString(old == "true" ? "false" : "true")
                                                         : old + "9");
            // If the setting did not take the new value, the comparison below would pass without
            // having tested anything.
            ASSERT_NE(GetSettingText(rig.Settings(), key), old);
            EXPECT_EQ(Describe(CGateConfig(rig.Settings())), before);
            // Put back because the next keys are checked on the same settings and against the same
            // starting description.
            SetSettingText(rig.Settings(), key, old);
        }
    }
}

std::string Lowered(std::string_view text)
{
    std::string out(text);
    for (char& ch : out)
        ch = AsciiToLower(ch);
    return out;
}

// The compiled prefix rules answer, for every lower-cased path, as the plain rules do: the
// virtual web path (when usable), the favicon, the logout path and the path list in force, also
// with more list entries than the screen has slots.
TEST(GateConfig, PathRuleHitsAgreeWithThePlainRules)
{
    std::vector<CConfig> sites = kSites;
    std::string many;
    std::vector<std::string> paths(std::begin(kPaths), std::end(kPaths));
    for (int i = 0; i < 150; ++i)
    {
        const std::string entry = "/Dir" + std::to_string(i * 7) + (i % 3 == 0 ? "/Sub" : "");
        many += entry + ";";
        paths.push_back(Lowered(entry));
        paths.push_back(Lowered(entry) + "/x");
        paths.push_back(Lowered(entry).substr(0, entry.size() - 1));
    }
    sites.push_back({{"ExcludedPaths", many}, {"LogoutPath", "/dir"}});
    sites.push_back({{"IncludedPaths", many}, {"VirtualWebPath", "/dir14"}});
    for (const char* path :
         {"/favicon.ico", "/favicon.ico/x", "/favicon.ic", "/exchange/logoff", "/exchange/logof",
          "/exchange/logoff/x", "/logout/x", "/auth", "/auth/", "/exchweb/bin/auth",
          "/exchweb/bin/aut", "/exchweb/bin/auth/bin/x", ""})
        paths.push_back(path);

    for (const CConfig& site : sites)
    {
        CGateRig rig(site);
        CSettings& settings = rig.Settings();
        const CGateConfig config(settings);
        const std::string logout = Lowered(settings.GetLogoutPath().view());
        for (const std::string& raw : paths)
        {
            const std::string path = Lowered(raw);
            SCOPED_TRACE(path);
            const uint64_t hits = config.PathRuleHits(path);
            EXPECT_EQ((hits & CGateConfig::kUnderLoginBase) != 0,
                      config.IsLoginBaseUsable() && path.starts_with(config.LoginBase()));
            EXPECT_EQ((hits & CGateConfig::kFavicon) != 0, path.starts_with("/favicon.ico"));
            EXPECT_EQ((hits & CGateConfig::kUnderLogoutPath) != 0,
                      !logout.empty() && path.starts_with(logout));
            EXPECT_EQ(config.IsExcludedByHits(hits), ReferenceExcludedPath(settings, path));
            EXPECT_EQ(config.IsNotIncludedByHits(hits), !ReferenceIncludedPath(settings, path));
            EXPECT_EQ(config.IsQuietRequest(hits),
                      config.ExcludedAddresses().empty() && !config.IsExcludedByHits(hits) &&
                          !config.IsNotIncludedByHits(hits) &&
                          (hits & (CGateConfig::kFavicon | CGateConfig::kUnderLoginBase)) == 0);
        }
    }
}

// Pins which keys have a check. A misspelled name in the map would never be looked up, and its key
// would be missing from this list. The names follow the order of kSettingKeys, so reordering that
// table means reordering them here.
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
