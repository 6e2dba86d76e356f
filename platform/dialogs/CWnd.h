// Windows and controls. A CWnd wraps one widget; the widgets of a dialog are created from its
// template and belong to the dialog's window.
#pragma once

#include "platform/dialogs/AfxTypes.h"
#include "platform/text/CString.h"

#include <memory>
#include <vector>

class CCmdTarget;
typedef void (CCmdTarget::*AFX_PMSG)();

// Notification routing: one entry per (notification code, control id).
struct AFX_MSGMAP_ENTRY
{
    UINT nCode;
    UINT nID;
    AFX_PMSG pfn;
};
struct AFX_MSGMAP
{
    const AFX_MSGMAP* (*pfnGetBaseMap)();
    const AFX_MSGMAP_ENTRY* lpEntries;
};

class CCmdTarget
{
public:
    virtual ~CCmdTarget() = default;

    // Calls the handler that the message maps of this class and its bases bind to `code` from
    // control `id`; false when none does.
    bool OnCmdMsg(UINT id, UINT code);

protected:
    static const AFX_MSGMAP* GetThisMessageMap();
    virtual const AFX_MSGMAP* GetMessageMap() const { return GetThisMessageMap(); }
};

#define DECLARE_MESSAGE_MAP()                                                                      \
protected:                                                                                         \
    static const AFX_MSGMAP* GetThisMessageMap();                                                  \
    const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                                     \
    const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); }              \
    const AFX_MSGMAP* theClass::GetThisMessageMap()                                                \
    {                                                                                              \
        typedef baseClass TheBaseClass;                                                            \
        static const AFX_MSGMAP_ENTRY entries[] = {
#define ON_EN_CHANGE(id, memberFxn)                                                                \
    {EN_CHANGE, static_cast<UINT>(id), static_cast<AFX_PMSG>(memberFxn)},
#define ON_BN_CLICKED(id, memberFxn)                                                               \
    {BN_CLICKED, static_cast<UINT>(id), static_cast<AFX_PMSG>(memberFxn)},
#define END_MESSAGE_MAP()                                                                          \
    {                                                                                              \
        0, 0, nullptr                                                                              \
    }                                                                                              \
    }                                                                                              \
    ;                                                                                              \
    static const AFX_MSGMAP map = {&TheBaseClass::GetThisMessageMap, entries};                     \
    return &map;                                                                                   \
    }

struct DIALOG_CONTROL;
class CDialogWindowHost;

class CWnd : public CCmdTarget
{
public:
    CWnd() = default;
    ~CWnd() override;
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    // The widget, or nullptr while the window does not exist.
    HWND GetSafeHwnd() const { return m_hWnd; }
    HWND m_hWnd = nullptr;

    // The control with identifier `id` (the first one for IDC_STATIC); nullptr when none.
    CWnd* GetDlgItem(int id) const;
    int GetDlgCtrlID() const { return m_nID; }
    // The controls in template order (which is also the tab order).
    const std::vector<std::unique_ptr<CWnd>>& GetControls() const { return m_controls; }

    // Enables or disables the window; returns TRUE when it was disabled before.
    BOOL EnableWindow(BOOL enable = TRUE);
    BOOL IsWindowEnabled() const;
    BOOL IsWindowVisible() const;
    void SetWindowText(LPCSTR text);
    void GetWindowText(CString& text) const;
    CString GetWindowText() const;
    int GetWindowTextLength() const;
    // Puts the keyboard focus on this window; returns the window that had it (not tracked: null).
    CWnd* SetFocus();
    // Sets the title-bar icon (ICON_SMALL or ICON_BIG); returns the previous one.
    HICON SetIcon(HICON icon, BOOL bigIcon);
    HICON GetIcon(BOOL bigIcon) const;
    // WM_SETICON, STM_SETICON/STM_GETICON, EM_LIMITTEXT/EM_GETLIMITTEXT, BM_GETCHECK/BM_SETCHECK.
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);

    // Moves data between the members and the controls (FALSE: to the controls; TRUE: back, with
    // validation). FALSE when validation failed: the user has been told, the focus is on the
    // control.
    BOOL UpdateData(BOOL saveAndValidate = TRUE);

protected:
    friend class CDataExchange;
    friend class CDialogWindowHost;
    friend class CPropertySheet;
    virtual void DoDataExchange(class CDataExchange* pDX);

    int m_nID = 0;
    DWORD m_dwStyle = 0;
    // The control that the last failed validation of this dialog put the focus on.
    CWnd* m_pFailedControl = nullptr;
    HICON m_hIconSmall = nullptr;
    HICON m_hIconBig = nullptr;
    std::vector<std::unique_ptr<CWnd>> m_controls;
};

// An edit box. Its typing limit counts bytes; in a multi-line box each line break counts as two
// (CR LF), as the text handed to the program carries them.
class CEdit : public CWnd
{
public:
    // Limits what the user can type; a longer text already in the box stays whole and can be
    // shortened. 0 means no limit.
    void SetLimitText(UINT maxChars);
    void LimitText(int maxChars = 0) { SetLimitText(static_cast<UINT>(maxChars)); }
    UINT GetLimitText() const { return m_nLimit; }
    bool IsMultiLine() const { return (m_dwStyle & ES_MULTILINE) != 0; }

private:
    friend class CDialogWindowHost;
    friend class CEditGuard;
    friend CString ControlText(const CWnd* control);
    friend void SetControlText(CWnd* control, const CString& text);
    UINT m_nLimit = 0;
    class CEditGuard* m_pGuard = nullptr;
};

// A push button or a check box.
class CButton : public CWnd
{
public:
    int GetCheck() const;
    void SetCheck(int check);
};

// A label or an icon.
class CStatic : public CWnd
{
public:
    HICON SetIcon(HICON icon);
    HICON GetIcon() const { return m_hIcon; }

private:
    HICON m_hIcon = nullptr;
};
