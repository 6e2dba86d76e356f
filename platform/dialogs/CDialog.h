// Dialogs built from templates, and dialog data exchange and validation.
#pragma once

#include "platform/dialogs/CWnd.h"
#include "platform/dialogs/DialogResources.h"

#include <functional>

class CDialogWindowHost;

// One run of data exchange: its direction and the control that the last routine worked on,
// which gets the focus when validation fails.
class CDataExchange
{
public:
    CDataExchange(CWnd* dialog, BOOL saveAndValidate);

    BOOL m_bSaveAndValidate;
    CWnd* m_pDlgWnd;

    // Looks up control `id` for the next routine and remembers it; raises CUserException when
    // the dialog has no such control.
    CWnd* PrepareCtrl(int id);
    CWnd* PrepareEditCtrl(int id);
    CWnd* LastControl() const { return m_pLastControl; }
    // Puts the focus on the last control (selecting the text of an edit box) and raises
    // CUserException.
    [[noreturn]] void Fail();

private:
    CWnd* m_pLastControl = nullptr;
    bool m_bEditLastControl = false;
};

// Text of an edit box or label; multi-line boxes give and take CR LF line breaks.
void DDX_Text(CDataExchange* pDX, int id, CString& value);
// An unsigned decimal number; anything else fails with a message naming the range.
void DDX_Text(CDataExchange* pDX, int id, UINT& value);
// A check box: 0 unchecked, 1 checked.
void DDX_Check(CDataExchange* pDX, int id, int& value);
// Range checks, when taking values back. Messages name the limits.
void DDV_MinMaxUInt(CDataExchange* pDX, UINT value, UINT minVal, UINT maxVal);
void DDV_MinMaxDWord(CDataExchange* pDX, DWORD value, DWORD minVal, DWORD maxVal);
// Length check: when showing, it sets the typing limit of the last edit box; when taking values
// back, a text longer than `maxChars` fails with a message naming the limit.
void DDV_MaxChars(CDataExchange* pDX, const CString& value, int maxChars);

class CDialog : public CWnd
{
public:
    explicit CDialog(UINT templateId, CWnd* parent = nullptr);
    ~CDialog() override;

    // Creates the window, runs OnInitDialog, shows it and waits until EndDialog; the window is
    // destroyed again before this returns. Returns the value given to EndDialog, or -1 when the
    // template does not exist.
    virtual INT_PTR DoModal();
    // Creates and shows the window without waiting (a modeless dialog).
    BOOL Create(UINT templateId = 0, CWnd* parent = nullptr);
    void DestroyWindow();
    // Ends the dialog with `result`: a modal loop returns it; a modeless dialog is hidden.
    void EndDialog(int result);
    // The value given to EndDialog; 0 before.
    int GetResult() const { return m_nResult; }

    UINT GetTemplateId() const { return m_nIDTemplate; }

    // Called by the window system.
    virtual BOOL OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();
    // A control reported `code`; routes it through the message maps, IDOK and IDCANCEL clicks to
    // OnOK and OnCancel.
    virtual void OnCommand(UINT id, UINT code);

protected:
    friend class CDialogWindowHost;
    friend class CPropertySheet;
    // Builds the widgets of the template into `container` (nullptr: a top-level dialog window).
    bool CreateFromTemplate(HWND container);

    UINT m_nIDTemplate;
    CWnd* m_pParentWnd;
    int m_nResult = 0;
    bool m_bInModalLoop = false;
    std::unique_ptr<CDialogWindowHost> m_pHost;
};

// Tests drive modal dialogs through this hook: once a modal loop has started, it is called with
// the dialog (a CDialog or a CPropertySheet) from inside the loop. Returns the previous hook.
using ModalLoopHook = std::function<void(CWnd*)>;
ModalLoopHook SetModalLoopHook(ModalLoopHook hook);
