// The five pages on the sheet: what they show after load, what Apply writes back and in which
// order, which flags that raises, when Apply is enabled, pages never shown, and the enabling
// rule of the excluded paths.
#include "tests/configtool/PanelTestSupport.h"

#include <QLineEdit>
#include <QTest>

#include <functional>

namespace
{

// Each list holds one page's setters in the order Apply calls them. They are compared whole with
// the recorded calls, so a setter added to a page or moved within it has to be changed here too.
const std::vector<std::string> kServerSetters = {"Server", "Port", "Context",
                                                 "Secret", "SSL",  "PermitSelfSignedSSL"};
const std::vector<std::string> kAuthenticationSetters = {
    "IdleTime",  "UsernameHeader", "SingleChannel",    "DualChannel", "OnDemandDualChannel",
    "Passwords", "SelfReset",      "AllowStandardAuth"};
const std::vector<std::string> kExclusionsSetters = {"ExcludedAddresses", "ExcludedPaths"};
const std::vector<std::string> kInclusionsSetters = {"IncludedPaths"};
const std::vector<std::string> kMiscSetters = {"DefaultPath", "LogoutPath", "VirtualWebPath",
                                               "HelpURL", "InternalOWAHost"};

// The parts are joined as given, so callers must pass them in page order, whatever order the pages
// were visited in.
std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Turning the list into standard strings lets it be compared with a literal vector and lets a
// failure print the items.
std::vector<std::string> ListOf(const CStringArray& list)
{
    std::vector<std::string> items;
    for (const CString& item : list)
        items.emplace_back(item.GetString());
    return items;
}

// ---------------------------------------------------------------------------------------------

struct ShownRow
{
    int page;
    int id;
    const char* text; // what an edit box shows; nullptr for a check box
    // Read only when text is null; the rows for edit boxes pass false as a filler.
    bool checked;
};

// GoogleTest finds this function through the row's type and uses it to describe a failing case.
// Without it the report would show the raw bytes of the struct.
void PrintTo(const ShownRow& row, std::ostream* os)
{
    *os << "page " << row.page << " control " << row.id;
}

class PageShows : public PanelTest, public testing::WithParamInterface<ShownRow>
{
};

// Each row runs as a test of its own with a fresh settings file and sheet, so no row depends on
// what another one showed.
TEST_P(PageShows, LoadedValue)
{
    const ShownRow& row = GetParam();
    Load();
    Open();
    ASSERT_TRUE(Sheet().SetActivePage(row.page));
    // A non-null text marks an edit box. An empty string still counts as one, as in the row for
    // the included paths.
    if (row.text != nullptr)
        EXPECT_EQ(Shown(Page(row.page), row.id).toStdString(), row.text);
    else
        EXPECT_EQ(Checked(Page(row.page), row.id), row.checked);
    // Loading and showing the page must not raise a message box.
    EXPECT_TRUE(m_boxes.Boxes().empty());
}

// The expected values mirror RealisticProperties(). Lists are stored with semicolons and shown
// with a line break after each item, the last included: "/exchweb/img;/public" becomes two lines
// and a trailing break, and an empty list stays empty.
INSTANTIATE_TEST_SUITE_P(
    EveryControl, PageShows,
    testing::Values(
        ShownRow{0, IDC_SERVER, "auth.corp.example", false}, ShownRow{0, IDC_PORT, "8443", false},
        ShownRow{0, IDC_CONTEXT, "corvane", false}, ShownRow{0, IDC_SECRET, "s3cr3t-shared", false},
        ShownRow{0, IDC_SSL, nullptr, true},
        ShownRow{0, IDC_PERMIT_SELF_SIGNED_SSL, nullptr, false},
        ShownRow{1, IDC_IDLE_TIME, "900", false}, ShownRow{1, IDC_USERNAME_HEADER, "X-User", false},
        ShownRow{1, IDC_SINGLE_CHANNEL, nullptr, true},
        ShownRow{1, IDC_DUAL_CHANNEL, nullptr, false},
        ShownRow{1, IDC_ON_DEMAND_DUAL_CHANNEL, nullptr, true},
        ShownRow{1, IDC_PASSWORDS, nullptr, false}, ShownRow{1, IDC_SELF_RESET, nullptr, true},
        ShownRow{1, IDC_ALLOW_STANDARD_AUTH, nullptr, false},
        ShownRow{2, IDC_EXCLUDED_ADDRESSES, "10.0.0.5\n192.168.10.20\n", false},
        ShownRow{2, IDC_EXCLUDED_PATHS, "/exchweb/img\n/public\n", false},
        ShownRow{3, IDC_INCLUDED_PATHS, "", false},
        ShownRow{4, IDC_DEFAULT_PATH, "/exchange", false},
        ShownRow{4, IDC_LOGOUT_PATH, "/exchange/logout", false},
        ShownRow{4, IDC_VIRTUAL_WEB_PATH, "/exchweb/bin/auth", false},
        ShownRow{4, IDC_HELP_URL, "https://intranet.example/help", false},
        ShownRow{4, IDC_INTERNAL_OWA_HOST, "mail.internal.example", false}));

TEST_F(PanelTest, SecretIsMasked)
{
    Load();
    Open();
    auto* secret = qobject_cast<QLineEdit*>(Control(Page(0), IDC_SECRET));
    ASSERT_NE(secret, nullptr);
    // The echo mode needs its own check: text() returns the real content even when the box is
    // masked, so comparing the shown text would pass either way.
    EXPECT_EQ(secret->echoMode(), QLineEdit::Password);
}

// The widget holds plain line feeds while the program sees CR LF. The test follows the text in
// both directions, first as loaded and then after typing.
TEST_F(PanelTest, ListsReachTheProgramWithCrLf)
{
    Load();
    Open();
    ASSERT_TRUE(Sheet().SetActivePage(2));
    EXPECT_EQ(Sheet().m_pageExclusions.Text(IDC_EXCLUDED_ADDRESSES),
              "10.0.0.5\r\n192.168.10.20\r\n");
    EXPECT_EQ(Page(2).GetDlgItem(IDC_EXCLUDED_PATHS)->GetWindowText(),
              "/exchweb/img\r\n/public\r\n");
    // The list already ends in a line break, so the new path starts on its own line and does not
    // run on from "/public".
    TypeAtEnd(Page(2), IDC_EXCLUDED_PATHS, "/css\n");
    // UpdateData(TRUE) carries the text from the controls into the page, so the page's own copy
    // shows the new path only after this call.
    ASSERT_TRUE(Page(2).UpdateData(TRUE));
    EXPECT_EQ(Sheet().m_pageExclusions.Text(IDC_EXCLUDED_PATHS),
              "/exchweb/img\r\n/public\r\n/css\r\n");
}

// ---------------------------------------------------------------------------------------------

struct ApplyRow
{
    // Also used as the suffix of the test's name, so it must be unique and made of letters, digits
    // and underscores.
    const char* name;
    int page;
    // Makes the change through the fixture's public helpers. It has to change something, since the
    // test expects Apply to become enabled.
    std::function<void(PanelTest&)> edit;
    std::vector<std::string> calls; // every page shown applies, in page order
    bool restartRequired;
    // Looks at the stored values afterwards, because the recorded calls give only the keys and not
    // what was passed.
    std::function<void(RecordingSettings&)> check;
};

void PrintTo(const ApplyRow& row, std::ostream* os) { *os << row.name; }

class ApplyWrites : public PanelTest, public testing::WithParamInterface<ApplyRow>
{
};

// The first page is created when the sheet opens, so its setters lead the expected calls of each
// row, even where the edit is made on another page.
TEST_P(ApplyWrites, InOrderWithFlags)
{
    const ApplyRow& row = GetParam();
    Load();
    Open();
    if (row.page != 0)
        ClickTab(row.page);
    // Stops here if the tab did not change, since the edit would otherwise look for controls on a
    // page that has no window.
    ASSERT_EQ(Sheet().GetActiveIndex(), row.page);
    // Neither loading the values nor switching tabs may count as a change.
    EXPECT_FALSE(ApplyEnabled());
    row.edit(*this);
    EXPECT_TRUE(ApplyEnabled());
    ClickApply();
    EXPECT_TRUE(m_boxes.Boxes().empty());
    EXPECT_EQ(Settings().Calls(), row.calls);
    EXPECT_TRUE(Settings().Modified());
    // The flag follows what was changed, not which setters ran. "IdleTime" and "ChannelBoxesOnly"
    // record the same calls, but only the first, which takes the idle time from 900 to 1200,
    // expects a restart.
    EXPECT_EQ(Settings().m_bRestartRequired, row.restartRequired);
    row.check(Settings());
    EXPECT_FALSE(ApplyEnabled()) << "Apply stays enabled after a successful Apply";
}

INSTANTIATE_TEST_SUITE_P(
    EveryPage, ApplyWrites,
    testing::Values(
        ApplyRow{"ServerFields", 0,
                 [](PanelTest& t)
                 {
                     auto& a = t;
                     a.Retype(a.Page(0), IDC_SERVER, "auth2.corp.example");
                     a.Retype(a.Page(0), IDC_PORT, "9443");
                     // The fixture has SSL on and self-signed certificates off, so one click on
                     // each reverses both.
                     a.Click(a.Page(0), IDC_SSL);
                     a.Click(a.Page(0), IDC_PERMIT_SELF_SIGNED_SSL);
                 },
                 kServerSetters, false,
                 [](RecordingSettings& s)
                 {
                     EXPECT_EQ(s.GetServer(), "auth2.corp.example");
                     EXPECT_EQ(s.GetPort(), 9443);
                     EXPECT_FALSE(s.GetSSL());
                     EXPECT_TRUE(s.GetPermitSelfSignedSSL()) << "independent of SSL enabled";
                 }},
        ApplyRow{"IdleTime", 1,
                 [](PanelTest& t)
                 {
                     auto& a = t;
                     a.Retype(a.Page(1), IDC_IDLE_TIME, "1200");
                 },
                 Concat({kServerSetters, kAuthenticationSetters}), true,
                 [](RecordingSettings& s) { EXPECT_EQ(s.GetIdleTime(), 1200); }},
        ApplyRow{"ChannelBoxesOnly", 1,
                 [](PanelTest& t)
                 {
                     auto& a = t;
                     // Single channel and on-demand dual channel are loaded as set and dual
                     // channel as clear, so these two clicks leave all three clear.
                     a.Click(a.Page(1), IDC_SINGLE_CHANNEL);
                     a.Click(a.Page(1), IDC_ON_DEMAND_DUAL_CHANNEL);
                 },
                 Concat({kServerSetters, kAuthenticationSetters}), false,
                 [](RecordingSettings& s)
                 {
                     EXPECT_FALSE(s.GetSingleChannel());
                     EXPECT_FALSE(s.GetDualChannel());
                     EXPECT_FALSE(s.GetOnDemandDualChannel()) << "all three can be cleared";
                 }},
        ApplyRow{"ExcludedLists", 2,
                 [](PanelTest& t)
                 {
                     auto& a = t;
                     a.TypeAtEnd(a.Page(2), IDC_EXCLUDED_ADDRESSES, "  172.16.0.1  \n\n");
                 },
                 Concat({kServerSetters, kExclusionsSetters}), true,
                 [](RecordingSettings& s)
                 {
                     EXPECT_EQ(
                         ListOf(s.GetExcludedAddresses()),
                         (std::vector<std::string>{"10.0.0.5", "192.168.10.20", "172.16.0.1"}));
                     // The untouched list on the same page is written as well and must come back
                     // with the same items.
                     EXPECT_EQ(ListOf(s.GetExcludedPaths()),
                               (std::vector<std::string>{"/exchweb/img", "/public"}));
                 }},
        ApplyRow{"IncludedPaths", 3,
                 [](PanelTest& t)
                 {
                     auto& a = t;
                     // The last line has no line break after it and must still count as an item.
                     a.Retype(a.Page(3), IDC_INCLUDED_PATHS, "/exchange\n/owa");
                 },
                 Concat({kServerSetters, kInclusionsSetters}), true,
                 [](RecordingSettings& s) {
                     EXPECT_EQ(ListOf(s.GetIncludedPaths()),
                               (std::vector<std::string>{"/exchange", "/owa"}));
                 }},
        ApplyRow{"DefaultPathAndHelpOnly", 4,
                 [](PanelTest& t)
                 {
                     auto& a = t;
                     // Both fields are on the same page as the logout path but need no restart;
                     // the next row changes the logout path and does.
                     a.Retype(a.Page(4), IDC_DEFAULT_PATH, "/owa");
                     a.Retype(a.Page(4), IDC_HELP_URL, "https://help.example/");
                 },
                 Concat({kServerSetters, kMiscSetters}), false,
                 [](RecordingSettings& s)
                 {
                     EXPECT_EQ(s.GetDefaultPath(), "/owa");
                     EXPECT_EQ(s.GetHelpURL(), "https://help.example/");
                 }},
        ApplyRow{"LogoutPath", 4,
                 [](PanelTest& t)
                 {
                     auto& a = t;
                     a.Retype(a.Page(4), IDC_LOGOUT_PATH, "/exchange/signout");
                 },
                 Concat({kServerSetters, kMiscSetters}), true,
                 [](RecordingSettings& s) { EXPECT_EQ(s.GetLogoutPath(), "/exchange/signout"); }}),
    [](const testing::TestParamInfo<ApplyRow>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------

TEST_F(PanelTest, ApplyIsEnabledByAChangeAndOnlyByAChange)
{
    Load();
    Open();
    // Showing a page fills its controls from the program. That must not look like typing, or Apply
    // would light up on merely opening a tab.
    for (int i = 0; i < Sheet().GetPageCount(); ++i)
    {
        ClickTab(i);
        EXPECT_EQ(Sheet().GetActiveIndex(), i);
        EXPECT_FALSE(ApplyEnabled()) << "showing page " << i << " enabled Apply";
    }
    ClickTab(0);
    EXPECT_FALSE(ApplyEnabled());
    TypeAtEnd(Page(0), IDC_CONTEXT, "x");
    EXPECT_TRUE(ApplyEnabled());
    // Applying makes the current state the new baseline, so the click on SSL that follows has to
    // count as a fresh change.
    ClickApply();
    EXPECT_FALSE(ApplyEnabled());
    Click(Page(0), IDC_SSL);
    EXPECT_TRUE(ApplyEnabled()) << "a check box click is a change";
}

// The port box turns the letter away, so its text stays "8443". The key press alone must not
// enable Apply.
TEST_F(PanelTest, TypingARefusedCharacterIsNoChange)
{
    Load();
    Open();
    TypeAtEnd(Page(0), IDC_PORT, "x");
    EXPECT_EQ(Shown(Page(0), IDC_PORT), "8443");
    EXPECT_FALSE(ApplyEnabled());
}

TEST_F(PanelTest, APageNeverShownIsNeverApplied)
{
    Properties loaded = RealisticProperties();
    Load(loaded);
    Open();
    Retype(Page(0), IDC_SERVER, "other.example");
    ClickOK();
    EXPECT_EQ(Sheet().GetResult(), IDOK);
    // Only the first page was shown, so only its six setters run. The idle time and the lists keep
    // their loaded values because nothing wrote them.
    EXPECT_EQ(Settings().Calls(), kServerSetters);
    EXPECT_FALSE(Settings().m_bRestartRequired);
    EXPECT_EQ(Settings().GetIdleTime(), 900);
    EXPECT_EQ(ListOf(Settings().GetExcludedAddresses()),
              (std::vector<std::string>{"10.0.0.5", "192.168.10.20"}));
    for (int i = 1; i < Sheet().GetPageCount(); ++i)
        EXPECT_EQ(Page(i).GetSafeHwnd(), nullptr) << "page " << i << " has a window";
}

// Unlike the idle time, a list raises the restart flag even when its items are the same. Here the
// empty included list is written back unchanged and a restart is still required.
TEST_F(PanelTest, ShowingAListPageAndPressingOkStillWritesTheLists)
{
    Load();
    Open();
    ClickTab(3);
    ClickOK();
    EXPECT_EQ(Sheet().GetResult(), IDOK);
    // Page 2 was skipped on the way to page 3 and never shown, so the excluded lists are missing
    // from the calls.
    EXPECT_EQ(Settings().Calls(), Concat({kServerSetters, kInclusionsSetters}));
    EXPECT_TRUE(Settings().m_bRestartRequired);
    EXPECT_TRUE(Settings().Modified());
}

// Changes are pending on two pages, the hidden one and the active one, and Cancel has to drop
// both.
TEST_F(PanelTest, CancelWritesNothing)
{
    Load();
    Open();
    Retype(Page(0), IDC_SERVER, "other.example");
    ClickTab(1);
    Retype(Page(1), IDC_IDLE_TIME, "60");
    QTest::mouseClick(Sheet().GetDlgItem(IDCANCEL)->GetSafeHwnd(), Qt::LeftButton);
    EXPECT_EQ(Sheet().GetResult(), IDCANCEL);
    EXPECT_TRUE(Settings().Calls().empty());
    EXPECT_FALSE(Settings().Modified());
}

// ---------------------------------------------------------------------------------------------

TEST_F(PanelTest, ExcludedPathsFollowTheAppliedIncludedPaths)
{
    Properties loaded = RealisticProperties();
    // The fixture leaves this key empty. Giving it two paths makes the excluded paths start out
    // disabled.
    loaded["IncludedPaths"] = "/exchange;/owa";
    Load(loaded);
    Open();

    ClickTab(2);
    // The pointer is kept for the whole test, which relies on the page keeping its window while
    // other tabs are shown.
    QWidget* excluded = Control(Page(2), IDC_EXCLUDED_PATHS);
    EXPECT_FALSE(excluded->isEnabled()) << "included paths exist";
    EXPECT_TRUE(Control(Page(2), IDC_EXCLUDED_ADDRESSES)->isEnabled());
    EXPECT_EQ(Shown(Page(2), IDC_EXCLUDED_PATHS), "/exchweb/img\n/public\n") << "keeps its text";

    // Deleting the included paths counts only once they are applied.
    ClickTab(3);
    Retype(Page(3), IDC_INCLUDED_PATHS, "");
    // The page is shown again with the deletion still pending on the other page. The rule reads
    // the applied settings, so the box stays disabled.
    ClickTab(2);
    EXPECT_FALSE(excluded->isEnabled());
    ClickTab(3);
    // Clears any earlier calls, so the comparison below covers this Apply alone.
    Settings().StartRecording();
    ClickApply();
    // The disabled box still takes part: its list is written like the others.
    EXPECT_EQ(Settings().Calls(), Concat({kServerSetters, kExclusionsSetters, kInclusionsSetters}));
    EXPECT_TRUE(Settings().GetIncludedPaths().IsEmpty());
    EXPECT_EQ(ListOf(Settings().GetExcludedPaths()),
              (std::vector<std::string>{"/exchweb/img", "/public"}));
    // The enabled state is worked out when the page is shown, so the tab has to be clicked again
    // before the box can be checked.
    ClickTab(2);
    EXPECT_TRUE(excluded->isEnabled());

    // And back: included paths applied disable the box the next time the page is shown.
    ClickTab(3);
    // One path is enough to disable the box; the trailing line break adds no empty item.
    Retype(Page(3), IDC_INCLUDED_PATHS, "/owa\n");
    ClickApply();
    ClickTab(2);
    EXPECT_FALSE(excluded->isEnabled());
}

} // namespace
