// Dialog data exchange and validation, with the messages that name the limits.
#include "platform/dialogs/CDialog.h"

#include "platform/dialogs/CException.h"
#include "platform/dialogs/DialogWindow.h"
#include "platform/dialogs/MessageBox.h"
#include "platform/text/Decimal.h"

#include <QLineEdit>
#include <QPlainTextEdit>

#include <cstdint>
#include <stdexcept>

CDataExchange::CDataExchange(CWnd* dialog, BOOL saveAndValidate)
    : m_bSaveAndValidate(saveAndValidate), m_pDlgWnd(dialog)
{
}

// The DDX routines start here, so this control becomes the one that a following DDV check or Fail
// refers to. An unknown id is a programming error: logic_error is no CUserException, so
// CWnd::UpdateData lets it pass to the caller.
CWnd* CDataExchange::PrepareCtrl(int id)
{
    CWnd* control = m_pDlgWnd->GetDlgItem(id);
    if (control == nullptr)
        throw std::logic_error("dialog data exchange with a control the dialog does not have");
    m_pLastControl = control;
    m_bEditLastControl = false;
    return control;
}

CWnd* CDataExchange::PrepareEditCtrl(int id)
{
    CWnd* control = PrepareCtrl(id);
    // Has to follow PrepareCtrl, which clears the flag.
    m_bEditLastControl = dynamic_cast<CEdit*>(control) != nullptr;
    return control;
}

// Does not return. The exception unwinds DoDataExchange, so later exchanges do not run, while
// members already taken over keep their new values. The focus moves only when values are being
// saved.
void CDataExchange::Fail()
{
    if (m_pLastControl != nullptr && m_bSaveAndValidate)
    {
        m_pDlgWnd->m_pFailedControl = m_pLastControl;
        m_pLastControl->SetFocus();
        // The whole text is selected, so the user can type the value anew.
        if (auto* line = qobject_cast<QLineEdit*>(m_pLastControl->GetSafeHwnd()))
            line->selectAll();
        else if (auto* plain = qobject_cast<QPlainTextEdit*>(m_pLastControl->GetSafeHwnd()))
            plain->selectAll();
    }
    AfxThrowUserException();
}

namespace
{

// The user is told what is wrong with a value; the dialog stays as it is.
void Refuse(CDataExchange* pDX, const CString& message)
{
    // The message comes first because Fail throws, and because the focus has to go to the control
    // after the box has closed.
    AfxMessageBox(message, MB_OK | MB_ICONEXCLAMATION);
    pDX->Fail();
}

// Both bounds belong to the range: with 10 to 20, the values 10 and 20 pass, 9 and 21 are refused.
void CheckRange(CDataExchange* pDX, uint64_t value, uint64_t minVal, uint64_t maxVal)
{
    // While loading, a member outside the range is shown as it is; only what the user hands back
    // is checked.
    if (!pDX->m_bSaveAndValidate)
        return;
    if (value < minVal || value > maxVal)
    {
        CString message;
        message.Format("Enter a whole number from %llu to %llu.",
                       static_cast<unsigned long long>(minVal),
                       static_cast<unsigned long long>(maxVal));
        Refuse(pDX, message);
    }
}

} // namespace

void DDX_Text(CDataExchange* pDX, int id, CString& value)
{
    CWnd* control = pDX->PrepareEditCtrl(id);
    if (pDX->m_bSaveAndValidate)
        value = ControlText(control);
    else
        SetControlText(control, value);
}

void DDX_Text(CDataExchange* pDX, int id, UINT& value)
{
    CWnd* control = pDX->PrepareEditCtrl(id);
    if (pDX->m_bSaveAndValidate)
    {
        if (!ParseUnsignedDecimal(ControlText(control).GetString(), value))
            Refuse(pDX, "Enter a whole number from 0 to 4294967295, digits only.");
    }
    else
    {
        CString text;
        text.Format("%u", value);
        SetControlText(control, text);
    }
}

void DDX_Check(CDataExchange* pDX, int id, int& value)
{
    CWnd* control = pDX->PrepareCtrl(id);
    auto* button = dynamic_cast<CButton*>(control);
    if (button == nullptr)
        throw std::logic_error("check exchange with a control that is not a button");
    if (pDX->m_bSaveAndValidate)
        value = button->GetCheck();
    else
        button->SetCheck(value != 0 ? BST_CHECKED : BST_UNCHECKED);
}

void DDV_MinMaxUInt(CDataExchange* pDX, UINT value, UINT minVal, UINT maxVal)
{
    CheckRange(pDX, value, minVal, maxVal);
}

void DDV_MinMaxDWord(CDataExchange* pDX, DWORD value, DWORD minVal, DWORD maxVal)
{
    CheckRange(pDX, value, minVal, maxVal);
}

// Call it right after the DDX_Text of the same control, whose edit box it limits. Loading sets the
// typing limit; saving still measures the text, because a longer text put there by the program is
// not cut. Two lines "ab" and "cd" arrive as "ab\r\ncd", six characters, so a maximum of 6 accepts
// them and 5 refuses.
void DDV_MaxChars(CDataExchange* pDX, const CString& value, int maxChars)
{
    auto* edit = dynamic_cast<CEdit*>(pDX->LastControl());
    if (!pDX->m_bSaveAndValidate)
    {
        if (edit != nullptr)
            edit->SetLimitText(static_cast<UINT>(maxChars));
        return;
    }
    if (value.GetLength() > maxChars)
    {
        CString message;
        if (edit != nullptr && edit->IsMultiLine())
            message.Format("Enter no more than %d characters; each line break counts as two.",
                           maxChars);
        else
            message.Format("Enter no more than %d characters.", maxChars);
        Refuse(pDX, message);
    }
}
