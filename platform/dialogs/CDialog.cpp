/*
 * Builds a dialog's widgets from its template through a host object and runs them either in a
 * blocking modal loop or as a modeless window. Both paths create the window, call OnInitDialog and
 * place the focus before anything is shown. Control reports arrive in OnCommand, and OnOK or
 * OnCancel leads to EndDialog, whose stored result DoModal returns after destroying the window.
 */
#include "platform/dialogs/CDialog.h"

#include "platform/dialogs/CException.h"
#include "platform/dialogs/DialogWindow.h"

#include <QTimer>

namespace
{
ModalLoopHook g_modalHook;
} // namespace

ModalLoopHook SetModalLoopHook(ModalLoopHook hook)
{
    ModalLoopHook previous = std::move(g_modalHook);
    g_modalHook = std::move(hook);
    return previous;
}

void RunModalLoopHook(CWnd* dialog, QWidget* window)
{
    // Queued before exec() blocks, the zero timer fires once events are processed. Using the
    // window as context drops the call if the window dies first, and the hook is tested again
    // because it may be replaced meanwhile.
    if (g_modalHook)
    {
        QTimer::singleShot(0, window,
                           [dialog]
                           {
                               if (g_modalHook)
                                   g_modalHook(dialog);
                           });
    }
}

CDialog::CDialog(UINT templateId, CWnd* parent) : m_nIDTemplate(templateId), m_pParentWnd(parent) {}

CDialog::~CDialog() { DestroyWindow(); }

bool CDialog::CreateFromTemplate(HWND container)
{
    // Any earlier window goes first, so even a failed lookup leaves the dialog without one.
    DestroyWindow();
    const DIALOG_RESOURCE* resource = FindDialogTemplate(m_nIDTemplate);
    if (resource == nullptr)
        return false;
    m_pHost = std::make_unique<CDialogWindowHost>(this, *resource);
    m_pHost->Build(container, m_pParentWnd != nullptr ? m_pParentWnd->GetSafeHwnd() : nullptr);
    m_nResult = 0;
    return true;
}

namespace
{

// The first control that takes the focus with the Tab key.
CWnd* FirstTabStop(const CWnd& dialog)
{
    for (const auto& control : dialog.GetControls())
    {
        QWidget* widget = control->GetSafeHwnd();
        if (widget->focusPolicy() == Qt::StrongFocus && widget->isEnabled())
            return control.get();
    }
    return nullptr;
}

} // namespace

INT_PTR CDialog::DoModal()
{
    if (!CreateFromTemplate(nullptr))
        return -1;
    CDialogFrame* frame = m_pHost->Frame();
    frame->setWindowModality(Qt::ApplicationModal);
    m_bInModalLoop = true;
    bool ended = false;
    m_nResult = -2; // marks "not ended yet" while OnInitDialog runs
    if (OnInitDialog())
    {
        if (CWnd* first = FirstTabStop(*this))
            first->GetSafeHwnd()->setFocus(Qt::OtherFocusReason);
    }
    // If OnInitDialog calls EndDialog(IDOK), m_nResult is 1 rather than -2, so the loop is skipped
    // and DoModal returns 1.
    ended = m_nResult != -2;
    if (!ended)
    {
        m_nResult = 0;
        RunModalLoopHook(this, frame);
        frame->exec();
    }
    m_bInModalLoop = false;
    int result = m_nResult;
    DestroyWindow();
    return result;
}

BOOL CDialog::Create(UINT templateId, CWnd* parent)
{
    if (templateId != 0)
        m_nIDTemplate = templateId;
    if (parent != nullptr)
        m_pParentWnd = parent;
    if (!CreateFromTemplate(nullptr))
        return FALSE;
    // A FALSE return means the override has placed the focus itself, so it is left alone.
    if (OnInitDialog())
    {
        if (CWnd* first = FirstTabStop(*this))
            first->GetSafeHwnd()->setFocus(Qt::OtherFocusReason);
    }
    // OnInitDialog may have destroyed the window.
    if (m_hWnd != nullptr)
    {
        m_hWnd->show();
        m_hWnd->activateWindow();
    }
    return TRUE;
}

void CDialog::DestroyWindow()
{
    if (m_pHost)
    {
        m_pHost->Destroy(true);
        m_pHost.reset();
    }
    m_controls.clear();
    m_hWnd = nullptr;
}

void CDialog::EndDialog(int result)
{
    // DoModal reads this member, not the value exec() returns.
    m_nResult = result;
    if (m_pHost && m_pHost->Frame() != nullptr)
        m_pHost->Frame()->done(result);
}

BOOL CDialog::OnInitDialog()
{
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK()
{
    // Failed validation keeps the dialog open; OnCancel skips this check.
    if (!UpdateData(TRUE))
        return;
    EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

void CDialog::OnCommand(UINT id, UINT code)
{
    // A message map entry for IDOK or IDCANCEL therefore replaces the default handling.
    if (OnCmdMsg(id, code))
        return;
    if (code == BN_CLICKED && id == IDOK)
        OnOK();
    else if (code == BN_CLICKED && id == IDCANCEL)
        OnCancel();
}
