/*
 * Turns a message text or a string resource id into a MESSAGEBOX_REQUEST and gets one button id
 * back for it. Every box goes through ShowMessageBox, which tries an installed answerer first,
 * then falls back to the error output when there is no QApplication, and otherwise runs a modal
 * QMessageBox. The answerer is shared state without a lock.
 */
#include "platform/dialogs/MessageBox.h"

#include "platform/dialogs/CWinApp.h"
#include "platform/dialogs/DialogResources.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>

namespace
{
MessageBoxAnswerer g_answerer;
} // namespace

MessageBoxAnswerer SetMessageBoxAnswerer(MessageBoxAnswerer answerer)
{
    // The moved-from function is left in an unspecified state, so the assignment that follows must
    // come before anything tests g_answerer.
    MessageBoxAnswerer previous = std::move(g_answerer);
    g_answerer = std::move(answerer);
    return previous;
}

namespace
{

int ShowMessageBox(const MESSAGEBOX_REQUEST& request)
{
    if (g_answerer)
        return g_answerer(request);

    UINT buttons = request.buttons;
    // The cast gives null both when there is no application object and when it is a plain
    // QCoreApplication; widgets can be created in neither case.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr)
    {
        // No window system: the message goes to the error output and the safe answer is taken.
        std::fprintf(stderr, "%s: %s\n", request.title.GetString(), request.text.GetString());
        return buttons == MB_YESNO ? IDNO : buttons == MB_OKCANCEL ? IDCANCEL : IDOK;
    }
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    switch (request.icon)
    {
    case MB_ICONERROR:
        icon = QMessageBox::Critical;
        break;
    case MB_ICONQUESTION:
        icon = QMessageBox::Question;
        break;
    case MB_ICONWARNING:
        icon = QMessageBox::Warning;
        break;
    case MB_ICONINFORMATION:
        icon = QMessageBox::Information;
        break;
    default:
        break;
    }
    // Any button type other than the two tested below gets a lone OK button.
    QMessageBox::StandardButtons standard = QMessageBox::Ok;
    if (buttons == MB_OKCANCEL)
        standard = QMessageBox::Ok | QMessageBox::Cancel;
    else if (buttons == MB_YESNO)
        standard = QMessageBox::Yes | QMessageBox::No;
    QMessageBox box(icon, QString::fromUtf8(request.title.GetString()),
                    QString::fromUtf8(request.text.GetString()), standard,
                    QApplication::activeWindow());
    if (!request.details.IsEmpty())
        box.setDetailedText(QString::fromUtf8(request.details.GetString()));
    // The first button (OK or Yes) is the default one and has the focus, whatever order the
    // platform's button layout gives the buttons.
    box.setDefaultButton(buttons == MB_YESNO ? QMessageBox::Yes : QMessageBox::Ok);
    switch (box.exec())
    {
    case QMessageBox::Ok:
        return IDOK;
    case QMessageBox::Yes:
        return IDYES;
    case QMessageBox::No:
        return IDNO;
    default:
        return IDCANCEL;
    }
}

} // namespace

int AfxMessageBox(LPCSTR text, UINT type, UINT)
{
    // The masks split one value into two fields: MB_YESNO | MB_ICONQUESTION gives icon
    // MB_ICONQUESTION and buttons MB_YESNO. Bits outside both masks are dropped.
    return ShowMessageBox(MESSAGEBOX_REQUEST{AfxGetAppName(), CString(text), type & MB_ICONMASK,
                                             type & MB_TYPEMASK, CString()});
}

int AfxMessageBoxWithDetails(UINT promptId, UINT type, LPCSTR details)
{
    // Null details become an empty string, which ShowMessageBox tests for.
    return ShowMessageBox(MESSAGEBOX_REQUEST{AfxGetAppName(), LoadResourceString(promptId),
                                             type & MB_ICONMASK, type & MB_TYPEMASK,
                                             CString(details != nullptr ? details : "")});
}

int AfxMessageBox(UINT promptId, UINT type, UINT helpId)
{
    CString text = LoadResourceString(promptId);
    // Passing a pointer selects the LPCSTR overload; passing promptId here would call this
    // function again.
    return AfxMessageBox(text.GetString(), type, helpId == UINT(-1) ? promptId : helpId);
}
