/*
 * Turns edited text into list entries and a list back into lines: SplitString walks from separator
 * to separator and hands each index range to AppendTrimmed, which narrows it before copying and
 * drops blank ranges.
 */
#include "configtool/SplitString.h"

namespace
{

bool IsWhiteSpace(char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\v' || ch == '\f';
}

void AppendTrimmed(const CString& text, int first, int end, CStringArray& list)
{
    while (first < end && IsWhiteSpace(text[first]))
        ++first;
    while (end > first && IsWhiteSpace(text[end - 1]))
        --end;
    if (end > first)
        list.Add(text.Mid(first, end - first));
}

} // namespace

void SplitString(const CString& text, const CString& separator, CStringArray& list)
{
    if (separator.IsEmpty())
    {
        AppendTrimmed(text, 0, text.GetLength(), list);
        return;
    }
    int position = 0;
    for (;;)
    {
        int found = text.Find(separator, position);
        if (found < 0)
        {
            if (position < text.GetLength())
                AppendTrimmed(text, position, text.GetLength(), list);
            return;
        }
        AppendTrimmed(text, position, found, list);
        // With "," as separator, "a, ,b" gives a and b: the middle range, 2 to 3, trims to
        // nothing.
        position = found + separator.GetLength();
    }
}

CString JoinLines(const CStringArray& list)
{
    CString text;
    for (const CString& entry : list)
        text.AppendFormat("%s\r\n", entry.GetString());
    return text;
}
