// The settings pages and the check of a value as text (the command-line tool's) agree: for every
// control of every page and values at and beyond the edges of its key's rule, the page accepts
// the value on OK exactly when CheckSettingText does.
#include "configtool/SplitString.h"
#include "tests/configtool/PanelTestSupport.h"

#include <set>
#include <string>
#include <string_view>

namespace
{

struct Candidate
{
    int page;
    int id;
    SettingId key;
    CStringArray entries; // a list's value
    CString text;         // any other value, as typed into the box
    std::string name;
};

void PrintTo(const Candidate& c, std::ostream* os) { *os << c.name; }

CStringArray EntriesOfLength(SettingId key, int total)
{
    // Entries of 49 characters, each counting 51 with its line break, then one that fills up.
    // An excluded address must name an address: a whole IPv6 address with its IPv4 tail and a
    // prefix length is 49 characters.
    const CString full = key == SettingId::ExcludedAddresses
                             ? CString("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255/128")
                             : CString('e', 49);
    CStringArray entries;
    while (total >= 51 + 3)
    {
        entries.Add(full);
        total -= 51;
    }
    entries.Add(total - 2 == 49 ? full : CString('f', total - 2));
    return entries;
}

// Values at and beyond the edges of each control's rule, for every control of every page.
std::vector<Candidate> Candidates()
{
    CSettings* none = nullptr;
    CConfigDlg sheet(none, "");
    std::vector<Candidate> all;
    for (int page = 0; page < sheet.GetPageCount(); ++page)
    {
        auto* settingsPage = dynamic_cast<CSettingsPage*>(sheet.GetPage(page));
        for (const SettingControl& control : settingsPage->Controls())
        {
            const SettingKey& key = SettingKeyOf(control.key);
            auto add = [&](const char* what, CString text, CStringArray entries = {})
            {
                all.push_back(Candidate{page, control.id, control.key, entries, text,
                                        std::string(key.name) + "_" + what});
            };
            const SettingRule& rule = key.rule;
            switch (key.type)
            {
            case SettingType::Bool:
                add("Clicked", "");
                break;
            case SettingType::Int:
            {
                CString text;
                text.Format("%u", rule.minValue);
                add("Min", text);
                text.Format("%u", rule.maxValue);
                add("Max", text);
                text.Format("%u", rule.maxValue + 1);
                add("AboveMax", text);
                if (rule.minValue > 0)
                {
                    text.Format("%u", rule.minValue - 1);
                    add("BelowMin", text);
                }
                add("Empty", "");
                add("NotANumber", "12a");
                add("Blanks", " 12 ");
                add("Beyond32Bits", "4294967296");
                break;
            }
            case SettingType::String:
                if (rule.maxChars == 0)
                {
                    add("Long", CString('s', 1000));
                }
                else
                {
                    add("AtLimit", CString('s', rule.maxChars));
                    add("OverLimit", CString('s', rule.maxChars + 1));
                }
                add("Empty", "");
                // Bytes that no value may hold, whatever the rule (a box holds Unicode text, so
                // bytes that are not UTF-8 never come from one).
                add("ControlByte", "a\x01b");
                add("EscapeSequence", "a\x1b[31m");
                add("Utf8", "Gr\xc3\xbc\xc3\x9f");
                break;
            case SettingType::List:
            {
                add("AtLimit", "", EntriesOfLength(control.key, rule.maxChars));
                add("OverLimit", "", EntriesOfLength(control.key, rule.maxChars + 1));
                add("Empty", "", CStringArray());
                CStringArray tabbed;
                tabbed.Add("/ok");
                tabbed.Add("/a\tb");
                add("EntryWithTab", "", tabbed);
                break;
            }
            }
        }
    }
    return all;
}

class PageAndCheckAgree : public PanelTest, public testing::WithParamInterface<Candidate>
{
};

TEST_P(PageAndCheckAgree, OnOk)
{
    const Candidate& c = GetParam();
    const SettingKey& key = SettingKeyOf(c.key);
    Load();
    Open();
    if (c.page != 0)
        ClickTab(c.page);
    CString checked;
    switch (key.type)
    {
    case SettingType::Bool:
        Click(Page(c.page), c.id);
        checked = Checked(Page(c.page), c.id) ? "true" : "false";
        break;
    case SettingType::List:
        Page(c.page).GetDlgItem(c.id)->SetWindowText(JoinLines(c.entries));
        checked = SettingValueText(c.entries);
        EXPECT_EQ(CheckSettingList(key, c.entries), CheckSettingText(key, checked));
        break;
    default:
        Page(c.page).GetDlgItem(c.id)->SetWindowText(c.text);
        checked = c.text;
        break;
    }
    const bool acceptedByCheck = CheckSettingText(key, checked).IsEmpty();

    ClickOK();

    const bool acceptedByPage = m_boxes.Boxes().empty();
    EXPECT_EQ(acceptedByPage, acceptedByCheck)
        << (acceptedByPage ? "" : m_boxes.Texts().front()) << " / "
        << CheckSettingText(key, checked).GetString();
    EXPECT_EQ(Sheet().GetResult(), acceptedByPage ? IDOK : 0);
    if (!acceptedByPage)
        return;
    const CString stored =
        key.type == SettingType::Int ? SettingValueText(ParseIntValue(checked)) : checked;
    EXPECT_EQ(GetSettingText(Settings(), key), stored);
}

// A list entry holding ";" would become two entries once saved: every list box refuses it and
// says why, and the sheet stays open.
class ListBoxRefusesTheSeparator : public PanelTest, public testing::WithParamInterface<Candidate>
{
};

TEST_P(ListBoxRefusesTheSeparator, OnOk)
{
    const Candidate& c = GetParam();
    Load();
    Open();
    if (c.page != 0)
        ClickTab(c.page);
    Page(c.page).GetDlgItem(c.id)->SetWindowText("/a;/\r\n/b");
    ClickOK();
    ASSERT_EQ(m_boxes.Texts().size(), 1u);
    EXPECT_EQ(std::string(m_boxes.Texts().front()),
              std::string(SettingKeyOf(c.key).name) +
                  " \"/a;/\": an entry must not hold \";\", which separates the entries in "
                  "config.xml");
    EXPECT_EQ(Sheet().GetResult(), 0);
}

std::vector<Candidate> ListControls()
{
    std::vector<Candidate> lists;
    for (const Candidate& c : Candidates())
    {
        if (SettingKeyOf(c.key).type == SettingType::List && c.name.size() > 6 &&
            c.name.compare(c.name.size() - 6, 6, "_Empty") == 0)
            lists.push_back(c);
    }
    return lists;
}

INSTANTIATE_TEST_SUITE_P(EveryList, ListBoxRefusesTheSeparator, testing::ValuesIn(ListControls()),
                         [](const testing::TestParamInfo<Candidate>& info)
                         { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(EveryControl, PageAndCheckAgree, testing::ValuesIn(Candidates()),
                         [](const testing::TestParamInfo<Candidate>& info)
                         { return info.param.name; });

// Every key but the cookie secrets, which only the filter and the secret rotation set, and the
// sign-in service's own keys and the keys of the command line and the file only, is on exactly one
// page.
TEST(SettingsPages, EditEveryKeyButTheCookieSecretsOnce)
{
    CSettings* none = nullptr;
    CConfigDlg sheet(none, "");
    std::multiset<std::string> onPages;
    for (int page = 0; page < sheet.GetPageCount(); ++page)
    {
        for (const SettingControl& control :
             dynamic_cast<CSettingsPage*>(sheet.GetPage(page))->Controls())
            onPages.insert(SettingKeyOf(control.key).name);
    }
    std::multiset<std::string> expected;
    for (const SettingKey& key : kSettingKeys)
    {
        if (IsOnPages(key))
            expected.insert(key.name);
    }
    EXPECT_EQ(onPages, expected);
}

} // namespace
