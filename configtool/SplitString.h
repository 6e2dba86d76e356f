// Lists edited as text, one entry per line.
#pragma once

#include "platform/text/CString.h"
#include "platform/text/CStringArray.h"

// Appends to `list` the pieces of `text` between occurrences of `separator`, each trimmed of
// white space at both ends; pieces that are empty after trimming are left out. An empty
// separator does not split: the whole text is one piece.
void SplitString(const CString& text, const CString& separator, CStringArray& list);

// The text of a list for a multi-line box: every entry followed by CR LF.
CString JoinLines(const CStringArray& list);
