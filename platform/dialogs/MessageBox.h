// Message boxes, titled with the application title.
#pragma once

#include "platform/dialogs/AfxTypes.h"
#include "platform/text/CString.h"

#include <functional>

// Shows `text` with the buttons and icon of `type` (MB_OK | MB_ICONERROR, ...) and returns the
// button pressed (IDOK, IDCANCEL, IDYES, IDNO).
int AfxMessageBox(LPCSTR text, UINT type = MB_OK, UINT helpId = 0);
// The same with string resource `promptId` as the text.
int AfxMessageBox(UINT promptId, UINT type = MB_OK, UINT helpId = UINT(-1));
// Not of MFC: the same with `details`, which the box keeps behind its "Show Details..." button
// (none when `details` is null or empty).
int AfxMessageBoxWithDetails(UINT promptId, UINT type, LPCSTR details);

// What a message box would show.
struct MESSAGEBOX_REQUEST
{
    CString title;
    CString text;
    UINT icon;       // MB_ICONERROR, MB_ICONQUESTION, MB_ICONWARNING, MB_ICONINFORMATION or 0
    UINT buttons;    // MB_OK, MB_OKCANCEL or MB_YESNO
    CString details; // behind "Show Details..."; empty: no such button
};

// The one seam for tests: while an answerer is set, message boxes are not shown; the answerer
// receives what would be shown and returns the button pressed. An empty function shows boxes
// again. Returns the previous answerer.
using MessageBoxAnswerer = std::function<int(const MESSAGEBOX_REQUEST&)>;
MessageBoxAnswerer SetMessageBoxAnswerer(MessageBoxAnswerer answerer);
