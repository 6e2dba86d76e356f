// The gate's three list rules in its compiled configuration, and the login-process paths as
// the settings name them.
#include "GateTableSupport.h"

#include "filter/GateConfig.h"
#include "filter/TextUtils.h"

#include <gtest/gtest.h>

namespace
{

CStringArray List(std::initializer_list<const char*> items)
{
    CStringArray list;
    for (const char* item : items)
        list.Add(item);
    return list;
}

// The list rules of the configuration compiled from the settings as they stand.
TEST(GatePredicates, ExcludedAddressIsAnAddressOrANetwork)
{
    CGateRig rig;
    rig.Settings().SetExcludedAddresses(List({"10.0.0.1", "192.168.", "FE80::"}));
    {
        const CGateConfig f(rig.Settings());
        EXPECT_TRUE(f.IsExcludedAddress("10.0.0.1"));
        EXPECT_FALSE(f.IsExcludedAddress("10.0.0.15")); // an address, not a beginning of text
        EXPECT_FALSE(f.IsExcludedAddress("10.0.0.100"));
        EXPECT_FALSE(f.IsExcludedAddress("10.0.0.2"));
        EXPECT_FALSE(f.IsExcludedAddress("10.0.0."));
        EXPECT_TRUE(f.IsExcludedAddress("192.168.44.1"));
        EXPECT_FALSE(f.IsExcludedAddress("192.169.0.1"));
        EXPECT_TRUE(f.IsExcludedAddress("FE80::"));
        EXPECT_TRUE(f.IsExcludedAddress("fe80::")); // the same address in any case
        EXPECT_FALSE(f.IsExcludedAddress("fe80::1"));
        EXPECT_FALSE(f.IsExcludedAddress(""));
    }

    rig.Settings().SetExcludedAddresses(List({}));
    EXPECT_FALSE(CGateConfig(rig.Settings()).IsExcludedAddress("10.0.0.1"));
}

TEST(GatePredicates, ExcludedPathsOnlyWithoutIncludedPaths)
{
    CGateRig rig;
    rig.Settings().SetExcludedPaths(List({"/Public", "/owa/a%20b"}));
    {
        const CGateConfig f(rig.Settings());
        EXPECT_TRUE(f.IsExcludedPath("/public/x"));
        EXPECT_TRUE(f.IsExcludedPath("/PUBLIC"));
        EXPECT_TRUE(f.IsExcludedPath("/publication")); // a prefix, not a folder
        EXPECT_FALSE(f.IsExcludedPath("/pub"));
        EXPECT_FALSE(f.IsExcludedPath("/x/public"));
        // Entries are spelled like paths: an escaped entry matches the decoded path.
        EXPECT_TRUE(f.IsExcludedPath("/owa/a b/c"));
        EXPECT_TRUE(f.IsIncludedPath("/anything"));
    }

    rig.Settings().SetIncludedPaths(List({"/exchange"}));
    EXPECT_FALSE(CGateConfig(rig.Settings()).IsExcludedPath("/public/x"));
}

TEST(GatePredicates, IncludedPaths)
{
    CGateRig rig;
    rig.Settings().SetIncludedPaths(List({"/Exchange", "/exchweb//", "/owa/./x"}));
    const CGateConfig f(rig.Settings());
    EXPECT_TRUE(f.IsIncludedPath("/exchange/inbox"));
    EXPECT_TRUE(f.IsIncludedPath("/EXCHANGE"));
    EXPECT_FALSE(f.IsIncludedPath("/public"));
    EXPECT_FALSE(f.IsIncludedPath(""));
    // Entries are normalized like the request path they are compared with.
    EXPECT_TRUE(f.IsIncludedPath("/exchweb/x"));
    EXPECT_TRUE(f.IsIncludedPath("/owa/x/y"));
}

// Every login-process path that the settings name lets its request pass, and the bin path is
// blocked, whatever the virtual web path looks like.
TEST(GatePredicates, LoginProcessPathsFollowTheSettings)
{
    for (const char* virtualWebPath : {"/exchweb/bin/auth", "/Auth/", "", "/a/./b", "/x%20y"})
    {
        SCOPED_TRACE(virtualWebPath);
        CGateRig rig(WithDefaults({{"VirtualWebPath", virtualWebPath}}));
        CLocalSettings& s = rig.Settings();
        for (const CString& page :
             {s.GetLoginPagePath(), s.GetStyleSheetPath(), s.GetImagePagePath(),
              s.GetMessagePagePath(), s.GetResetPagePath(), s.GetCheckUserPath(), s.GetLogoPath(),
              s.GetOwaAuthPath() + "/x"})
        {
            SCOPED_TRACE(page.GetString());
            EXPECT_EQ(rig.Run({.url = page.GetString(), .cookie = ""}),
                      static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
            EXPECT_EQ(rig.Host().DebugLines(),
                      (Lines{TestingLine(page.GetString()), kLoginProcessLine}));
        }

        const std::string owaAuth = s.GetOwaAuthPath().GetString();
        EXPECT_EQ(rig.Run({.url = owaAuth, .cookie = ""}),
                  static_cast<DWORD>(SF_STATUS_REQ_FINISHED));
        EXPECT_EQ(rig.Host().DebugLines(), (Lines{TestingLine(owaAuth), kLoginProcessLine,
                                                  kNoCookieLine, kNotAuthorisedLine}));

        const std::string bin = std::string(s.GetBinPath().GetString()) + "/x.dll";
        EXPECT_EQ(rig.Run({.url = bin, .cookie = ""}), static_cast<DWORD>(SF_STATUS_REQ_FINISHED));
        EXPECT_EQ(rig.Host().Written(), kAccessDeniedBytes);

        const std::string other = std::string(s.GetVirtualWebPath().GetString()) + "/other.asp";
        EXPECT_EQ(rig.Run({.url = other, .cookie = ""}),
                  static_cast<DWORD>(SF_STATUS_REQ_FINISHED));
        EXPECT_EQ(rig.Host().Written(),
                  RedirectBytes(std::string(UrlEncode(other.c_str()).GetString()),
                                s.GetLoginPagePath().GetString()));
    }
}

} // namespace
