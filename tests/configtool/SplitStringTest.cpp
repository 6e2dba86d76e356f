// Turning the text of a list box back into a list.
#include "configtool/SplitString.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// One call of SplitString on an empty list and the entries it must leave there, in order.
struct SplitRow
{
    // Also becomes the name of the generated test, so it must be unique in the table and made of
    // letters, digits or underscores.
    const char* name;
    std::string text;
    std::string separator;
    std::vector<std::string> entries;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SplitRow.
void PrintTo(const SplitRow& row, std::ostream* os) { *os << row.name; }

class Split : public testing::TestWithParam<SplitRow>
{
};

TEST_P(Split, Entries)
{
    const SplitRow& row = GetParam();
    CStringArray list;
    SplitString(CString(row.text), CString(row.separator), list);
    std::vector<std::string> entries;
    for (const CString& entry : list)
        entries.emplace_back(entry.GetString());
    EXPECT_EQ(entries, row.entries);
}

// The text is cut first, then each piece is trimmed, and pieces left empty are dropped. "a;b;;c"
// cut at ";" gives a, b, an empty piece and c, so three entries remain.
INSTANTIATE_TEST_SUITE_P(
    Table, Split,
    testing::Values(
        SplitRow{"EmptyAndBlankLinesDropTrimmed", "a\r\n\r\n  b  \r\n   \r\n", "\r\n", {"a", "b"}},
        SplitRow{"LastLineWithoutCrLf", "/one\r\n/two", "\r\n", {"/one", "/two"}},
        SplitRow{"EntryWithSemicolonStaysOne", "/a;/b\r\n", "\r\n", {"/a;/b"}},
        SplitRow{"EmptyText", "", "\r\n", {}}, SplitRow{"OnlyLineBreaks", "\r\n\r\n", "\r\n", {}},
        SplitRow{"InnerBlanksKept", " a b \r\n", "\r\n", {"a b"}},
        SplitRow{"TabsVerticalTabsFormFeedsTrimmed", "\t\v\fx\t\r\n", "\r\n", {"x"}},
        SplitRow{"LoneLineFeedDoesNotSeparate", "a\nb\r\n", "\r\n", {"a\nb"}},
        SplitRow{"LoneCarriageReturnDoesNotSeparate", "a\rb", "\r\n", {"a\rb"}},
        SplitRow{"DuplicatesStay", "x\r\nx\r\n", "\r\n", {"x", "x"}},
        SplitRow{"OtherSeparator", "a;b;;c", ";", {"a", "b", "c"}},
        SplitRow{"EmptySeparatorTakesTheWholeText", " a\r\nb ", "", {"a\r\nb"}}),
    [](const testing::TestParamInfo<SplitRow>& info) { return std::string(info.param.name); });

TEST(SplitString, AppendsToWhatTheListHolds)
{
    CStringArray list;
    list.Add("first");
    SplitString("second\r\n", "\r\n", list);
    ASSERT_EQ(list.GetSize(), 2);
    EXPECT_EQ(list[0], "first");
    EXPECT_EQ(list[1], "second");
}

// The round trip loses something: four entries go in and three come back, because the blank one is
// dropped and the spaced one is trimmed.
TEST(SplitString, JoinedLinesComeBackAsTheList)
{
    CStringArray list;
    list.Add("10.0.0.1");
    list.Add("  spaced  ");
    list.Add("");
    list.Add("/path");
    CString text = JoinLines(list);
    // JoinLines ends every entry with a line break, the last one too, and keeps blanks and empty
    // entries as they are.
    EXPECT_EQ(text, "10.0.0.1\r\n  spaced  \r\n\r\n/path\r\n");
    CStringArray back;
    SplitString(text, "\r\n", back);
    ASSERT_EQ(back.GetSize(), 3);
    EXPECT_EQ(back[0], "10.0.0.1");
    EXPECT_EQ(back[1], "spaced");
    EXPECT_EQ(back[2], "/path");
}

} // namespace
