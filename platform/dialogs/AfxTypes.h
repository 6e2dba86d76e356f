// Types, identifiers and style bits of the dialog layer, with their Windows values. The window
// system underneath is Qt; nothing of it is visible here except the forward-declared widget type
// that stands for a window handle.
#pragma once

#include "platform/base/WinTypes.h"

#include <cstdint>

class QWidget;
typedef QWidget* HWND;
typedef intptr_t INT_PTR;
typedef intptr_t LRESULT;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef uint16_t WORD;

struct ICON_RESOURCE;
// An icon: the program's own (a resource) or one of the system's. Icons are never destroyed.
typedef const ICON_RESOURCE* HICON;

// A resource number passed where a name is expected.
#define MAKEINTRESOURCE(id)                                                                        \
    (reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(static_cast<WORD>(id))))
#define IS_INTRESOURCE(p) ((reinterpret_cast<uintptr_t>(p) >> 16) == 0)

// Dialog results and the standard button identifiers.
#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7
#define IDHELP 9
#define ID_APPLY_NOW 0x3021
#define IDC_STATIC (-1)

// Message box buttons and icons.
#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_YESNO 0x00000004u
#define MB_TYPEMASK 0x0000000Fu
#define MB_ICONERROR 0x00000010u
#define MB_ICONHAND MB_ICONERROR
#define MB_ICONSTOP MB_ICONERROR
#define MB_ICONQUESTION 0x00000020u
#define MB_ICONWARNING 0x00000030u
#define MB_ICONEXCLAMATION MB_ICONWARNING
#define MB_ICONINFORMATION 0x00000040u
#define MB_ICONASTERISK MB_ICONINFORMATION
#define MB_ICONMASK 0x000000F0u

// System icons.
#define IDI_APPLICATION MAKEINTRESOURCE(32512)
#define IDI_ERROR MAKEINTRESOURCE(32513)
#define IDI_HAND IDI_ERROR
#define IDI_QUESTION MAKEINTRESOURCE(32514)
#define IDI_WARNING MAKEINTRESOURCE(32515)
#define IDI_EXCLAMATION IDI_WARNING
#define IDI_INFORMATION MAKEINTRESOURCE(32516)
#define IDI_ASTERISK IDI_INFORMATION

// Messages understood by CWnd::SendMessage.
#define WM_SETICON 0x0080u
#define ICON_SMALL 0
#define ICON_BIG 1
#define STM_SETICON 0x0170u
#define STM_GETICON 0x0171u
#define EM_LIMITTEXT 0x00C5u
#define EM_GETLIMITTEXT 0x00D5u
#define BM_GETCHECK 0x00F0u
#define BM_SETCHECK 0x00F1u
#define BST_UNCHECKED 0
#define BST_CHECKED 1

// Control notifications.
#define BN_CLICKED 0u
#define EN_CHANGE 0x0300u

// Window and control styles.
#define WS_TABSTOP 0x00010000u
#define WS_GROUP 0x00020000u
#define WS_VSCROLL 0x00200000u
#define WS_HSCROLL 0x00100000u
#define WS_BORDER 0x00800000u
#define WS_DISABLED 0x08000000u
#define WS_CAPTION 0x00C00000u
#define WS_SYSMENU 0x00080000u
#define DS_MODALFRAME 0x80u
#define DS_SETFONT 0x40u
#define ES_MULTILINE 0x0004u
#define ES_PASSWORD 0x0020u
#define ES_AUTOVSCROLL 0x0040u
#define ES_AUTOHSCROLL 0x0080u
#define ES_WANTRETURN 0x1000u
#define ES_NUMBER 0x2000u
#define BS_PUSHBUTTON 0x0u
#define BS_DEFPUSHBUTTON 0x1u
#define BS_AUTOCHECKBOX 0x3u
#define BS_GROUPBOX 0x7u
#define SS_LEFT 0x0u
#define SS_ICON 0x3u

// Common controls.
struct INITCOMMONCONTROLSEX
{
    DWORD dwSize;
    DWORD dwICC;
};
#define ICC_WIN95_CLASSES 0x000000FFu
// Registers the common control classes. Qt needs no registration; kept so that a program's
// start-up reads as it does on Windows.
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* init);
