/*
 * Cuts a list setting at its separators and joins entries back, so that a text split with Keep
 * joins to the same text.
 */
#include "settings/SettingList.h"

CStringArray SplitSettingList(std::string_view text, EmptyListEntries empty)
{
    CStringArray entries;
    if (text.empty())
        return entries;
    size_t start = 0;
    for (;;)
    {
        size_t end = text.find(kSettingListSeparator, start);
        if (end == std::string_view::npos)
            end = text.size();
        if (end > start || empty == EmptyListEntries::Keep)
            entries.Add(CString(text.substr(start, end - start)));
        // Tested after the add, so "a;" takes one more round with start 2 and Keep gets its empty
        // last entry.
        if (end == text.size())
            return entries;
        start = end + 1;
    }
}

CString JoinSettingList(const CStringArray& entries)
{
    CString text;
    for (int i = 0; i < entries.GetSize(); ++i)
    {
        if (i > 0)
            text += kSettingListSeparator;
        text += entries[i];
    }
    return text;
}
