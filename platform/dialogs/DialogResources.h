// Dialog templates, icons and strings as numbered resources of the program, like a compiled
// resource script. Every image that shows dialogs defines its tables once with
// ModuleDialogTable() and ModuleIconTable() (strings: ModuleStringTable(), platform/text).
#pragma once

#include "platform/dialogs/AfxTypes.h"
#include "platform/text/CString.h"

#include <cstddef>

// What a control of a template is; with its style bits this picks the widget.
enum class ControlKind
{
    Label,         // static text, left-aligned, wrapping, at the top of its rectangle
    Icon,          // static icon
    Edit,          // edit box; ES_MULTILINE, ES_PASSWORD, ES_NUMBER, ... in the style
    CheckBox,      // automatic check box
    GroupBox,      // frame with a title, drawn behind the controls inside it
    PushButton,    // push button
    DefPushButton, // default push button
};

// One control of a template. Position and size are in dialog units.
struct DIALOG_CONTROL
{
    int id; // IDC_STATIC (-1) for labels and frames nobody addresses
    ControlKind kind;
    const char* text;
    short x, y, cx, cy;
    DWORD style;
};

// One dialog template: size in dialog units of its font; the controls in tab order.
struct DIALOG_RESOURCE
{
    UINT id;
    const char* caption;
    short cx, cy;
    const char* fontFace;
    int pointSize;
    DWORD style;
    const DIALOG_CONTROL* controls;
    size_t controlCount;
};

// An icon image: width x height pixels, each a digit 0-9/A-F indexing the palette (0xRRGGBB), or
// '.' for transparent, row by row from the top.
struct ICON_RESOURCE
{
    UINT id;
    int width, height;
    const DWORD* palette;
    int colours;
    const char* const* rows;
};

// Defined once by each image that shows dialogs: its templates and icons.
const DIALOG_RESOURCE* ModuleDialogTable(size_t* count);
const ICON_RESOURCE* ModuleIconTable(size_t* count);

// The template with number `id` of the calling program; nullptr when there is none.
const DIALOG_RESOURCE* FindDialogTemplate(UINT id);

// Icon `name` (MAKEINTRESOURCE(number)) of `instance`, or, with a null instance, one of the
// system icons IDI_*. nullptr when there is none.
HICON LoadIcon(HINSTANCE instance, LPCSTR name);

// True for the handles of the system icons, which have no image of their own here.
bool IsSystemIcon(HICON icon);

// String resource `id` of the program; empty when it has none.
CString LoadResourceString(UINT id);
