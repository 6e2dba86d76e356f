// Inside the dialog layer: the widgets behind CDialog and CPropertySheet. Not for programs.
#pragma once

#include "platform/dialogs/CDialog.h"
#include "platform/dialogs/DialogUnits.h"

#include <QDialog>
#include <QPointer>

#include <functional>

// A top-level dialog window whose Esc key and close box are handed to its owner, as a dialog
// hands them to its IDCANCEL handler; the window closes only when the owner ends it. It draws
// the focus (the focus ring of the control that has it) from the moment it is shown, not only
// after the first Tab, so that a keyboard user sees where the keys go.
class CDialogFrame : public QDialog
{
public:
    explicit CDialogFrame(QWidget* parent, std::function<void()> onCancel);
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    std::function<void()> m_onCancel;
};

// Builds and owns the widgets of one dialog template and their CWnd wrappers.
class CDialogWindowHost
{
public:
    CDialogWindowHost(CDialog* dialog, const DIALOG_RESOURCE& resource);
    ~CDialogWindowHost();

    // Creates the dialog's window: top-level when `container` is null, else a child of it.
    void Build(QWidget* container, QWidget* parentWindow);
    QWidget* Window() const { return m_window; }
    CDialogFrame* Frame() const { return m_frame; }
    const DIALOG_RESOURCE& Resource() const { return m_resource; }
    // Destroys the widgets (when they are not owned by a container that goes with them).
    void Destroy(bool deleteWidgets);

private:
    void AddControl(const DIALOG_CONTROL& control, const DialogBaseUnits& units);

    CDialog* m_dialog;
    const DIALOG_RESOURCE& m_resource;
    QPointer<QWidget> m_window;
    QPointer<CDialogFrame> m_frame;
};

// The text of a control as the program sees it, and setting it without a change notification.
CString ControlText(const CWnd* control);
void SetControlText(CWnd* control, const CString& text);
// The byte count that a control's typing limit is measured in: UTF-8 bytes, two per line break
// in a multi-line box.
int LimitCount(const QString& text, bool multiLine);
// A Qt icon for an icon handle (the program's image or a system icon).
class QIcon IconFor(HICON icon);

// Calls the modal loop hook (SetModalLoopHook) from inside the loop about to start for `window`.
void RunModalLoopHook(CWnd* dialog, QWidget* window);
