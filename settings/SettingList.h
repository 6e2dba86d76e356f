// The text form of a list setting in config.xml: the entries joined with ";". Load, Save, the
// command line and the check of a file all read and write lists through these two.
#pragma once

#include "platform/text/CString.h"
#include "platform/text/CStringArray.h"

#include <string_view>

inline constexpr char kSettingListSeparator = ';';

// Whether the empty runs between separators (";;", a leading or trailing ";") are entries.
enum class EmptyListEntries
{
    Drop, // as Load reads a list: the filter never sees an empty entry
    Keep, // for telling the file's empty entries apart
};

// The entries of `text`: each run of characters between separators, in order, blanks kept. The
// empty text is the empty list, whatever `empty` says.
CStringArray SplitSettingList(std::string_view text,
                              EmptyListEntries empty = EmptyListEntries::Drop);

// The entries joined with the separator, not escaped: an entry that holds one comes back as two.
// The empty list is the empty text.
CString JoinSettingList(const CStringArray& entries);
