// Input rules of the pages: numbers and their ranges, text lengths (line breaks counting two in
// the list boxes), typed and loaded values. A refusal shows one message naming the limit, keeps
// the sheet open on the page with the focus on the control, and the page writes nothing.
#include "tests/configtool/PanelTestSupport.h"

#include <QApplication>
#include <QTest>

#include <functional>

namespace
{

const char* const kTitle = "Ostragate for OWA Configuration";

// Setters of each page, to see that a refused page wrote none of them.
const std::vector<std::vector<std::string>> kPageSetters = {
    {"Server", "Port", "Context", "Secret", "SSL", "PermitSelfSignedSSL"},
    {"IdleTime", "UsernameHeader", "SingleChannel", "DualChannel", "OnDemandDualChannel",
     "Passwords", "SelfReset", "AllowStandardAuth"},
    {"ExcludedAddresses", "ExcludedPaths"},
    {"IncludedPaths"},
    {"DefaultPath", "LogoutPath", "VirtualWebPath", "HelpURL", "InternalOWAHost"},
};

// The length includes the leading slash and must be at least 1, since length - 1 becomes an
// unsigned size. Entries(2, 4, 'p') gives "/ppp;/ppp". In a list box an entry takes its length
// plus 2, so four of 49 make 204, and one more of 50 brings the total to 256, one over the limit.
std::string Entries(int count, int length, char letter)
{
    std::string list;
    for (int i = 0; i < count; ++i)
    {
        if (!list.empty())
            list += ';';
        list += "/" + std::string(static_cast<size_t>(length - 1), letter);
    }
    return list;
}

// Entries of ExcludedAddresses of 49 characters each (a whole IPv6 address with its IPv4 tail
// and a prefix length), joined with ";".
std::string AddressEntries(int count)
{
    std::string list;
    for (int i = 0; i < count; ++i)
        list +=
            std::string(i == 0 ? "" : ";") + "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255/128";
    return list;
}

// One case of a page's input rule: settings to load, at most one change to a box, and whether OK
// takes the result. Null pointers switch off the step or check they belong to.
struct Rule
{
    const char* name;
    int page;
    int id;
    Properties loaded;       // changes to the realistic settings
    const char* typed;       // typed over the box; nullptr: as loaded
    const char* placed;      // put into the box without typing, as the program could; nullptr: none
    const char* shownBefore; // what the box shows before OK; nullptr: not checked
    const char* refusedWith; // part of the message; nullptr: accepted
};

void PrintTo(const Rule& rule, std::ostream* os) { *os << rule.name; }

// Works on a fresh set of the realistic settings, so cases don't affect each other. A key that is
// already there is replaced, a new one is added, and With({}) changes nothing.
Properties With(std::initializer_list<std::pair<const std::string, std::string>> changes)
{
    Properties properties = RealisticProperties();
    for (const auto& [key, value] : changes)
        properties[key] = value;
    return properties;
}

class InputRule : public PanelTest, public testing::WithParamInterface<Rule>
{
};

// Loads the settings, changes the box, presses OK and then checks one of two endings. An accepted
// value closes the sheet with the page's settings written; a refused one leaves a single message,
// the open sheet and none of this page's settings written.
TEST_P(InputRule, OnOk)
{
    const Rule& rule = GetParam();
    Load(rule.loaded);
    Open();
    // Page 0 shows when the sheet opens. The window of another page is created when it is first
    // shown, so its tab has to be clicked before its controls are used.
    if (rule.page != 0)
        ClickTab(rule.page);
    // Goes in as keystrokes, so the box's own limit applies: 17 characters typed into the header
    // box leave 16.
    if (rule.typed != nullptr)
        Retype(Page(rule.page), rule.id, QString::fromUtf8(rule.typed));
    // Bypasses the keyboard, which lets a case put in text such as "80a" and leave the refusal to
    // the check on OK.
    if (rule.placed != nullptr)
        Page(rule.page).GetDlgItem(rule.id)->SetWindowText(rule.placed);
    if (rule.shownBefore != nullptr)
    {
        EXPECT_EQ(Shown(Page(rule.page), rule.id).toStdString(), rule.shownBefore);
    }

    ClickOK();

    const std::vector<std::string>& setters = kPageSetters[static_cast<size_t>(rule.page)];
    if (rule.refusedWith == nullptr)
    {
        // The streamed text is evaluated just when the expectation fails, that is when there is a
        // message, so front() is not called on an empty list.
        EXPECT_TRUE(m_boxes.Boxes().empty()) << m_boxes.Texts().front();
        EXPECT_EQ(Sheet().GetResult(), IDOK);
        // Looks for the page's setters as one unbroken run in the listed order. Calls of other
        // pages may come before or after it, but a setter that is missing, moved or interrupted
        // fails the case.
        EXPECT_NE(std::search(Settings().Calls().begin(), Settings().Calls().end(), setters.begin(),
                              setters.end()),
                  Settings().Calls().end());
        return;
    }
    // Stops the case here if there is no message, since front() below needs one.
    ASSERT_EQ(m_boxes.Boxes().size(), 1u);
    const MESSAGEBOX_REQUEST& box = m_boxes.Boxes().front();
    EXPECT_EQ(box.title, kTitle);
    EXPECT_EQ(box.icon, MB_ICONWARNING);
    EXPECT_EQ(box.buttons, MB_OK);
    // A part of the text is enough, so a row has to state just the limit or the reason it cares
    // about.
    EXPECT_NE(std::string(box.text.GetString()).find(rule.refusedWith), std::string::npos)
        << box.text.GetString();
    // The result stays 0 until the sheet is closed.
    EXPECT_EQ(Sheet().GetResult(), 0) << "the sheet closed";
    EXPECT_TRUE(Sheet().IsWindowVisible());
    EXPECT_EQ(Sheet().GetActiveIndex(), rule.page);
    EXPECT_EQ(FocusWidget(), Control(Page(rule.page), rule.id));
    // Only the setters of the refused page are forbidden here; calls made by other pages are left
    // unchecked.
    for (const std::string& call : Settings().Calls())
    {
        EXPECT_EQ(std::find(setters.begin(), setters.end(), call), setters.end())
            << "the refused page wrote " << call;
    }
}

const std::string k17 = "X-Authenticated-U"; // 17 characters
// The longest header value the page accepts, and what is left of k17 when its last character is
// cut.
const std::string k16 = "X-Authenticated-";

INSTANTIATE_TEST_SUITE_P(
    Table, InputRule,
    testing::Values(
        Rule{"Port0", 0, IDC_PORT, With({}), "0", nullptr, nullptr, "from 1 to 65535"},
        Rule{"Port1", 0, IDC_PORT, With({}), "1", nullptr, nullptr, nullptr},
        Rule{"Port65535", 0, IDC_PORT, With({}), "65535", nullptr, nullptr, nullptr},
        Rule{"Port65536", 0, IDC_PORT, With({}), "65536", nullptr, nullptr, "from 1 to 65535"},
        Rule{"PortNotANumber", 0, IDC_PORT, With({}), nullptr, "80a", "80a",
             "whole number from 0 to 4294967295"},
        Rule{"PortEmpty", 0, IDC_PORT, With({}), "", nullptr, "", "whole number"},
        Rule{"PortBeyondUnsigned", 0, IDC_PORT, With({}), "4294967296", nullptr, nullptr,
             "whole number from 0 to 4294967295"},
        Rule{"PortLoadedNegative", 0, IDC_PORT, With({{"Port", "-1"}}), nullptr, nullptr,
             "4294967295", "from 1 to 65535"},
        Rule{"IdleTime0", 1, IDC_IDLE_TIME, With({}), "0", nullptr, nullptr, nullptr},
        Rule{"IdleTime86400", 1, IDC_IDLE_TIME, With({}), "86400", nullptr, nullptr, nullptr},
        Rule{"IdleTime86401", 1, IDC_IDLE_TIME, With({}), "86401", nullptr, nullptr,
             "from 0 to 86400"},
        Rule{"IdleTimeLoadedNegative", 1, IDC_IDLE_TIME, With({{"IdleTime", "-300"}}), nullptr,
             nullptr, "4294966996", "from 0 to 86400"},
        Rule{"HeaderTyped17", 1, IDC_USERNAME_HEADER, With({}), "X-Authenticated-U", nullptr,
             "X-Authenticated-", nullptr},
        Rule{"HeaderLoaded17", 1, IDC_USERNAME_HEADER, With({{"UsernameHeader", k17}}), nullptr,
             nullptr, "X-Authenticated-U", "no more than 16 characters"},
        Rule{"HeaderLoaded16", 1, IDC_USERNAME_HEADER, With({{"UsernameHeader", k16}}), nullptr,
             nullptr, "X-Authenticated-", nullptr},
        // Five entries of 49 characters, each with its line break: 5 x 51 = 255.
        Rule{"AddressList255", 2, IDC_EXCLUDED_ADDRESSES,
             With({{"ExcludedAddresses", AddressEntries(5)}}), nullptr, nullptr, nullptr, nullptr},
        // One entry longer: 256.
        Rule{"AddressList256", 2, IDC_EXCLUDED_ADDRESSES,
             With({{"ExcludedAddresses", AddressEntries(4) + ";/" + std::string(49, 'b')}}),
             nullptr, nullptr, nullptr,
             "no more than 255 characters; each line break counts as two"},
        // An entry that names no address or network, loaded or typed: refused with the rule.
        Rule{"AddressEntryLoaded", 2, IDC_EXCLUDED_ADDRESSES,
             With({{"ExcludedAddresses", "10.0.0.1;10.1.2"}}), nullptr, nullptr, nullptr,
             "ExcludedAddresses entry \"10.1.2\" is neither an IPv4 or IPv6 address"},
        Rule{"AddressEntryTyped", 2, IDC_EXCLUDED_ADDRESSES, With({}), "10.0.0.0/8\r\n10.0.0.1/8",
             nullptr, nullptr,
             "ExcludedAddresses entry \"10.0.0.1/8\" is a network with host bits set"},
        Rule{"AddressEntriesGood", 2, IDC_EXCLUDED_ADDRESSES, With({}), nullptr,
             "10.0.0.0/8\r\n192.168.\r\n2001:db8::/32\r\n::1", nullptr, nullptr},
        Rule{"ExcludedPaths256", 2, IDC_EXCLUDED_PATHS,
             With({{"ExcludedPaths", Entries(4, 49, 'p') + ";/" + std::string(49, 'q')}}), nullptr,
             nullptr, nullptr, "no more than 255 characters"},
        Rule{"IncludedPaths256", 3, IDC_INCLUDED_PATHS,
             With({{"IncludedPaths", Entries(4, 49, 'p') + ";/" + std::string(49, 'q')}}), nullptr,
             nullptr, nullptr, "no more than 255 characters"},
        Rule{"MiscLoaded256", 4, IDC_HELP_URL,
             With({{"HelpURL", "https://" + std::string(248, 'h')}}), nullptr, nullptr, nullptr,
             "no more than 255 characters"},
        Rule{"MiscLoaded255", 4, IDC_INTERNAL_OWA_HOST,
             With({{"InternalOWAHost", std::string(255, 'h')}}), nullptr, nullptr, nullptr,
             nullptr}),
    [](const testing::TestParamInfo<Rule>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------

TEST_F(PanelTest, ALoadedLongValueCanBeShortenedButNotLengthened)
{
    Load(With({{"UsernameHeader", k17 + "er"}})); // 19 characters
    Open();
    ClickTab(1);
    // A value that was loaded over the limit is kept whole, but a further keystroke has no effect.
    TypeAtEnd(Page(1), IDC_USERNAME_HEADER, "s");
    EXPECT_EQ(Shown(Page(1), IDC_USERNAME_HEADER).toStdString(), k17 + "er");
    // Leaves 18 characters, which is still over 16, so the next "s" is ignored as well.
    Backspace(Page(1), IDC_USERNAME_HEADER, 1);
    TypeAtEnd(Page(1), IDC_USERNAME_HEADER, "s");
    EXPECT_EQ(Shown(Page(1), IDC_USERNAME_HEADER).toStdString(), k17 + "e");
    ClickApply();
    // The 18 characters are refused on Apply, which gives the first and only message of this test.
    ASSERT_EQ(m_boxes.Boxes().size(), 1u);
    // Brings the text down to 16, the limit itself.
    Backspace(Page(1), IDC_USERNAME_HEADER, 2);
    ClickApply();
    EXPECT_EQ(m_boxes.Boxes().size(), 1u) << "16 characters are accepted";
    EXPECT_EQ(Settings().GetUsernameHeader().str(), k16);
    // At the limit the box is full, so the key changes nothing.
    TypeAtEnd(Page(1), IDC_USERNAME_HEADER, "U");
    EXPECT_EQ(Shown(Page(1), IDC_USERNAME_HEADER).toStdString(), k16);
}

TEST_F(PanelTest, ALineBreakTypedCountsTwoAgainstTheListLimit)
{
    // Eleven entries of 21 characters: 11 x 23 = 253.
    Load(With({{"IncludedPaths", Entries(11, 21, 'i')}}));
    Open();
    ClickTab(3);
    CWnd* box = Page(3).GetDlgItem(IDC_INCLUDED_PATHS);
    // The steps below count up from this length, so the test stops if the start is different.
    ASSERT_EQ(box->GetWindowTextLength(), 253);
    // The loaded text ends with a line break, so the "x" begins a twelfth line.
    TypeAtEnd(Page(3), IDC_INCLUDED_PATHS, "x");
    EXPECT_EQ(box->GetWindowTextLength(), 254);
    TypeAtEnd(Page(3), IDC_INCLUDED_PATHS, "\n");
    EXPECT_EQ(box->GetWindowTextLength(), 254) << "a line break would make 256";
    // Takes the "x" away again: 253 plus 2 for a line break is exactly 255.
    Backspace(Page(3), IDC_INCLUDED_PATHS, 1);
    TypeAtEnd(Page(3), IDC_INCLUDED_PATHS, "\n");
    EXPECT_EQ(box->GetWindowTextLength(), 255);
    TypeAtEnd(Page(3), IDC_INCLUDED_PATHS, "y");
    EXPECT_EQ(box->GetWindowTextLength(), 255);
    ClickApply();
    EXPECT_TRUE(m_boxes.Boxes().empty());
    // With the "x" gone, the added line break leaves just a blank line, which does not become an
    // entry.
    EXPECT_EQ(Settings().GetIncludedPaths().GetSize(), 11);
}

TEST_F(PanelTest, LeavingAPageValidatesIt)
{
    Load();
    Open();
    Retype(Page(0), IDC_PORT, "70000");
    // The click asks for another page, but the active one is checked first and its refusal cancels
    // the change.
    ClickTab(2);
    ASSERT_EQ(m_boxes.Boxes().size(), 1u);
    EXPECT_NE(std::string(m_boxes.Boxes()[0].text.GetString()).find("from 1 to 65535"),
              std::string::npos);
    EXPECT_EQ(Sheet().GetActiveIndex(), 0);
    EXPECT_EQ(Page(2).GetSafeHwnd(), nullptr) << "the page was not shown";
    EXPECT_EQ(FocusWidget(), Control(Page(0), IDC_PORT));
    Retype(Page(0), IDC_PORT, "7000");
    ClickTab(2);
    EXPECT_EQ(Sheet().GetActiveIndex(), 2);
    // Still the one message from the first try, so the corrected port passed without another.
    EXPECT_EQ(m_boxes.Boxes().size(), 1u);
    EXPECT_TRUE(Settings().Calls().empty()) << "leaving a page writes nothing";
}

// Page 0 holds a valid change and page 1 an invalid one. Apply must stop at page 1 before page 0
// is written, or the settings would be saved in part.
TEST_F(PanelTest, TheActivePageIsCheckedBeforeAnyPageApplies)
{
    Load();
    Open();
    Retype(Page(0), IDC_SERVER, "new.example");
    ClickTab(1);
    Retype(Page(1), IDC_IDLE_TIME, "99999");
    ClickApply();
    ASSERT_EQ(m_boxes.Boxes().size(), 1u);
    EXPECT_TRUE(Settings().Calls().empty());
    EXPECT_EQ(Settings().GetServer(), "auth.corp.example");
    // Both changes are still waiting to be saved, so the button has to stay usable.
    EXPECT_TRUE(ApplyEnabled());
    Retype(Page(1), IDC_IDLE_TIME, "86400");
    // One click now writes both pages, including the server name typed before the tab was changed.
    ClickApply();
    EXPECT_EQ(Settings().GetServer(), "new.example");
    EXPECT_EQ(Settings().GetIdleTime(), 86400);
    EXPECT_FALSE(ApplyEnabled());
}

} // namespace
