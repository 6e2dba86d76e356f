// Every key of the table through its own getter and setter and a real config.xml: the value the
// file holds comes back from the getter of that key only, in the key's type; a value given to the
// setter raises the key's flags and is written to the key's property; a file without the key
// gives its default. The ";" form of the lists, split and joined.
#include "settings/SettingList.h"
#include "tests/settings/SettingsTestSupport.h"

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

// A value of any of the four types; only the member of the key's type is used.
struct Value
{
    bool flag = false;
    int number = 0;
    CString text;
    CStringArray entries;
};

CStringArray List(std::initializer_list<const char*> items)
{
    CStringArray list;
    for (const char* item : items)
        list.Add(item);
    return list;
}

// Calls `use` with the member of Value that holds the key's type.
template <typename Use>
void OfItsType(const SettingKey& key, Use use)
{
    switch (key.type)
    {
    case SettingType::Bool:
        return use(&Value::flag);
    case SettingType::Int:
        return use(&Value::number);
    case SettingType::String:
        return use(&Value::text);
    case SettingType::List:
        return use(&Value::entries);
    }
}

// The value through the key's getter, asked for in the key's type.
Value Get(CSettings& settings, const SettingKey& key)
{
    Value value;
    OfItsType(key, [&](auto member) { GetSetting(settings, key.id, value.*member); });
    return value;
}

void Set(CSettings& settings, const SettingKey& key, const Value& value)
{
    OfItsType(key, [&](auto member) { SetSetting(settings, key.id, value.*member); });
}

bool Same(const SettingKey& key, const Value& a, const Value& b)
{
    bool same = false;
    OfItsType(key, [&](auto member) { same = a.*member == b.*member; });
    return same;
}

// The value attribute the file holds, spelled here rather than by the store.
std::string Text(bool value) { return value ? "true" : "false"; }
std::string Text(int value) { return std::to_string(value); }
std::string Text(const CString& value) { return value.str(); }
std::string Text(const CStringArray& value)
{
    std::string text;
    for (int i = 0; i < value.GetSize(); ++i)
        text += (i == 0 ? "" : ";") + value[i].str();
    return text;
}
std::string FileText(const SettingKey& key, const Value& value)
{
    std::string text;
    OfItsType(key, [&](auto member) { text = Text(value.*member); });
    return text;
}

// The default, from the table's text of it.
Value Default(const SettingKey& key)
{
    Value value;
    const std::string text = key.defaultText;
    value.flag = text == "true";
    if (key.type == SettingType::Int)
        value.number = std::stoi(text);
    value.text = CString(text);
    return value; // every list's default is empty
}

// Two values of each key unlike its default and unlike each other's keys': the one the test's
// file holds, and the one given to the setter after.
Value InFile(const SettingKey& key)
{
    const int index = static_cast<int>(key.id);
    Value value;
    value.flag = !Default(key).flag;
    value.number = 1000 + index;
    value.text = CString(std::string(key.name) + "-in-file");
    value.entries.Add("/first");
    value.entries.Add(CString(std::string("/") + key.name));
    return value;
}
Value Given(const SettingKey& key)
{
    const int index = static_cast<int>(key.id);
    Value value;
    value.flag = Default(key).flag; // a bool has only the two
    value.number = -2000 - index;
    value.text = CString(std::string(key.name) + " given");
    value.entries = List({" given"});
    return value;
}

std::string Property(const char* name, const std::string& value)
{
    return std::string("    <property name=\"") + name + "\" value=\"" + value + "\"/>\n";
}

bool RaisesRestart(const SettingKey& key) { return (key.flags & kRaisesRestart) == kRaisesRestart; }

TEST(SettingAccessors, EveryKeyWithoutTheFileHoldingItReadsAsItsDefault)
{
    TempDir dir;
    CLocalSettings settings{CString(dir.Path())};
    ASSERT_TRUE(settings.Load());
    for (const SettingKey& key : kSettingKeys)
    {
        SCOPED_TRACE(key.name);
        if (key.type == SettingType::List)
        {
            EXPECT_STREQ(key.defaultText, "");
        }
        EXPECT_TRUE(Same(key, Get(settings, key), Default(key)));
    }
}

// A key's accessors asked in a C++ type other than the key's own: an error that changes nothing.
TEST(SettingAccessors, EveryKeyIsReachedInItsOwnTypeOnly)
{
    TempDir dir;
    CLocalSettings settings{CString(dir.Path())};
    ASSERT_TRUE(settings.Load());
    for (const SettingKey& key : kSettingKeys)
    {
        SCOPED_TRACE(key.name);
        bool flag = false;
        int number = 0;
        CString text;
        CStringArray entries;
        const auto expect = [&](SettingType type, auto get, auto set)
        {
            if (key.type == type)
            {
                EXPECT_NO_THROW(get());
                return;
            }
            EXPECT_THROW(get(), std::logic_error);
            EXPECT_THROW(set(), std::logic_error);
            EXPECT_FALSE(settings.m_bModified);
        };
        expect(
            SettingType::Bool, [&] { GetSetting(settings, key.id, flag); },
            [&] { SetSetting(settings, key.id, true); });
        expect(
            SettingType::Int, [&] { GetSetting(settings, key.id, number); },
            [&] { SetSetting(settings, key.id, 1); });
        expect(
            SettingType::String, [&] { GetSetting(settings, key.id, text); },
            [&] { SetSetting(settings, key.id, CString("x")); });
        expect(
            SettingType::List, [&] { GetSetting(settings, key.id, entries); },
            [&] { SetSetting(settings, key.id, List({"x"})); });
    }
}

// One file per key holding that key alone: its getter gives the file's value and every other key
// keeps its default; its setter raises its flags, Save writes it to that key's property and
// leaves the others' at their defaults, and a second object reads it back.
TEST(SettingAccessors, EveryKeyRoundTripsThroughItsOwnProperty)
{
    for (const SettingKey& key : kSettingKeys)
    {
        SCOPED_TRACE(key.name);
        TempDir dir;
        WriteFile(dir.ConfigPath(), ConfigWith(Property(key.name, FileText(key, InFile(key)))));
        CLocalSettings settings{CString(dir.Path())};
        ASSERT_TRUE(settings.Load());
        ASSERT_EQ(settings.GetLoadOutcome(), CLocalSettings::LoadOutcome::Read);
        EXPECT_TRUE(Same(key, Get(settings, key), InFile(key)));
        for (const SettingKey& other : kSettingKeys)
        {
            if (&other != &key)
            {
                EXPECT_TRUE(Same(other, Get(settings, other), Default(other))) << other.name;
            }
        }

        Set(settings, key, Given(key));
        EXPECT_TRUE(settings.m_bModified);
        EXPECT_EQ(settings.m_bRestartRequired, RaisesRestart(key));
        EXPECT_TRUE(Same(key, Get(settings, key), Given(key)));
        settings.Save();
        EXPECT_FALSE(settings.m_bModified);
        EXPECT_EQ(settings.m_bRestartRequired, RaisesRestart(key));

        int found = 0;
        for (const auto& [name, value] : PropertiesInFile(dir.ConfigPath()))
        {
            const SettingKey* written = FindSettingKey(name.c_str());
            ASSERT_NE(written, nullptr) << name;
            if (written == &key)
            {
                ++found;
                EXPECT_EQ(value, FileText(key, Given(key)));
            }
            else
            {
                EXPECT_EQ(value, FileText(*written, Default(*written))) << name;
            }
        }
        EXPECT_EQ(found, 1);

        CLocalSettings reread{CString(dir.Path())};
        ASSERT_TRUE(reread.Load());
        EXPECT_TRUE(Same(key, Get(reread, key), Given(key)));
        EXPECT_FALSE(reread.m_bModified);
        EXPECT_FALSE(reread.m_bRestartRequired);
    }
}

// A list setter raises its flags even for the list the key holds; a scalar setter given the
// value it holds raises nothing.
TEST(SettingAccessors, EveryKeysSetterWithItsOwnValue)
{
    TempDir dir;
    CLocalSettings settings{CString(dir.Path())};
    for (const SettingKey& key : kSettingKeys)
    {
        SCOPED_TRACE(key.name);
        ASSERT_TRUE(settings.Load());
        Set(settings, key, Get(settings, key));
        const bool list = key.type == SettingType::List;
        EXPECT_EQ(settings.m_bModified, list);
        EXPECT_EQ(settings.m_bRestartRequired, list && RaisesRestart(key));
    }
}

// ---- The ";" form of a list

struct SplitRow
{
    const char* name;
    const char* text;
    EmptyListEntries empty;
    std::vector<std::string> entries;
};

void PrintTo(const SplitRow& row, std::ostream* os) { *os << row.name; }

class SplitList : public ::testing::TestWithParam<SplitRow>
{
};

TEST_P(SplitList, GivesTheRunsBetweenSeparators)
{
    const SplitRow& row = GetParam();
    const CStringArray entries = SplitSettingList(row.text, row.empty);
    std::vector<std::string> got;
    for (const CString& entry : entries)
        got.push_back(entry.str());
    EXPECT_EQ(got, row.entries);
}

constexpr EmptyListEntries kDrop = EmptyListEntries::Drop;
constexpr EmptyListEntries kKeep = EmptyListEntries::Keep;

INSTANTIATE_TEST_SUITE_P(
    Rows, SplitList,
    ::testing::Values(SplitRow{"Empty", "", kDrop, {}}, SplitRow{"EmptyKept", "", kKeep, {}},
                      SplitRow{"One", "/a", kDrop, {"/a"}},
                      SplitRow{"Two", "/a;/b", kDrop, {"/a", "/b"}},
                      SplitRow{"EmptyRunsVanish", ";/a;;/b;", kDrop, {"/a", "/b"}},
                      SplitRow{"EmptyRunsKept", ";/a;;/b;", kKeep, {"", "/a", "", "/b", ""}},
                      SplitRow{"OnlySeparator", ";", kDrop, {}},
                      SplitRow{"OnlySeparatorKept", ";", kKeep, {"", ""}},
                      SplitRow{"BlanksKept", " a ; b c", kDrop, {" a ", " b c"}},
                      SplitRow{"OtherBytesKept", "a,b\t\xc3\xa9;c", kDrop, {"a,b\t\xc3\xa9", "c"}}),
    [](const ::testing::TestParamInfo<SplitRow>& info) { return std::string(info.param.name); });

TEST(JoinList, PutsTheSeparatorBetweenEntriesOnly)
{
    EXPECT_EQ(JoinSettingList(List({})), "");
    EXPECT_EQ(JoinSettingList(List({""})), "");
    EXPECT_EQ(JoinSettingList(List({"/a"})), "/a");
    EXPECT_EQ(JoinSettingList(List({"/a", "", " b"})), "/a;; b");
    // Not escaped: an entry with the separator comes back as two.
    EXPECT_EQ(JoinSettingList(List({"a;b", "c"})), "a;b;c");
    EXPECT_EQ(SplitSettingList(JoinSettingList(List({"a;b", "c"})).view()), List({"a", "b", "c"}));
    for (const char* text : {"", "/a", "/a;/b", " x;y ;z"})
        EXPECT_EQ(JoinSettingList(SplitSettingList(text)), text) << text;
    EXPECT_EQ(JoinSettingList(SplitSettingList(";a;;b;", kKeep)), ";a;;b;");
}

} // namespace
