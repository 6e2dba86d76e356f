// Windows, controls and dialog templates over Qt widgets.
#include "platform/dialogs/DialogWindow.h"

#include "platform/dialogs/CException.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTextCursor>

#include <stdexcept>

// ---------------------------------------------------------------------------------------------
// Message maps

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap()
{
    // The root of each map chain: the null base function ends the walk over the classes, the null
    // handler ends the list of entries.
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, nullptr}};
    static const AFX_MSGMAP map = {nullptr, entries};
    return &map;
}

// Walks from the most derived class to its bases and stops at the first match, so a derived
// class's entry replaces a base's entry for the same code and id. Nothing of this object is
// touched after the handler returns.
bool CCmdTarget::OnCmdMsg(UINT id, UINT code)
{
    for (const AFX_MSGMAP* map = GetMessageMap(); map != nullptr;
         map = map->pfnGetBaseMap != nullptr ? map->pfnGetBaseMap() : nullptr)
    {
        for (const AFX_MSGMAP_ENTRY* entry = map->lpEntries; entry->pfn != nullptr; ++entry)
        {
            if (entry->nCode == code && entry->nID == id)
            {
                (this->*entry->pfn)();
                return true;
            }
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Edit boxes: the typing limit, digits-only input and change notifications

int LimitCount(const QString& text, bool multiLine)
{
    // Counts UTF-8 bytes, not characters. The widget keeps a line break as a single "\n", so one
    // more is added for each: "ab\ncd" has 5 bytes and counts as 6, the length the program
    // receives with CR LF.
    int count = static_cast<int>(text.toUtf8().size());
    if (multiLine)
        count += static_cast<int>(text.count(QLatin1Char('\n')));
    return count;
}

namespace
{

int NonDigits(const QString& text)
{
    int count = 0;
    for (QChar ch : text)
    {
        // Only ASCII 0 to 9 count as digits; digits of other scripts are non-digits here.
        if (ch < QLatin1Char('0') || ch > QLatin1Char('9'))
            ++count;
    }
    return count;
}

// The inverse of FromWidgetText: the program's texts are UTF-8 with CR LF, the widget's are
// Unicode with a bare "\n". The explicit length avoids a search for the terminator.
QString ToWidgetText(const CString& text, bool multiLine)
{
    QString shown = QString::fromUtf8(text.GetString(), text.GetLength());
    if (multiLine)
        shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return shown;
}

CString FromWidgetText(const QString& shown, bool multiLine)
{
    QString text = shown;
    if (multiLine)
        text.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    QByteArray bytes = text.toUtf8();
    return CString(bytes.constData(), static_cast<int>(bytes.size()));
}

} // namespace

// Watches one edit box. Text the user types that would pass the limit (or, in a digits-only box,
// that brings a character other than a digit) is taken back, as the edit box refuses it; every
// other change by the user is reported as EN_CHANGE. Text set by the program is not reported.
class CEditGuard : public QObject
{
public:
    // The guard is a Qt child of its edit box and is deleted with it, so the CEdit's pointer to it
    // must be dropped when the widgets go.
    CEditGuard(QWidget* edit, CEdit* owner, CDialog* dialog)
        : QObject(edit), m_edit(edit), m_owner(owner), m_dialog(dialog)
    {
        if (auto* line = qobject_cast<QLineEdit*>(edit))
        {
            // textEdited reports only the user's edits, never setText, so a single-line box needs
            // no check of m_bSetting.
            QObject::connect(line, &QLineEdit::textEdited, this,
                             [this](const QString& text) { OnUserChange(text); });
        }
        else if (auto* plain = qobject_cast<QPlainTextEdit*>(edit))
        {
            QObject::connect(plain, &QPlainTextEdit::textChanged, this,
                             [this, plain]
                             {
                                 // textChanged also fires for setPlainText; without this test,
                                 // texts set by the program and by Restore would be handled as
                                 // typing.
                                 if (!m_bSetting)
                                     OnUserChange(plain->toPlainText());
                             });
        }
    }

    // From here on OnUserChange returns at once, so a widget that outlives its wrapper, or reports
    // changes while it is deleted, no longer reaches the CEdit or the dialog.
    void Detach() { m_owner = nullptr; }

    QString Text() const
    {
        if (auto* line = qobject_cast<QLineEdit*>(m_edit))
            return line->text();
        return static_cast<QPlainTextEdit*>(m_edit)->toPlainText();
    }

    void SetText(const QString& text)
    {
        m_bSetting = true;
        if (auto* line = qobject_cast<QLineEdit*>(m_edit))
        {
            line->setText(text);
            // Setting the text leaves the cursor at the end; moving it to the start shows the
            // beginning of a long text.
            line->setCursorPosition(0);
        }
        else
        {
            static_cast<QPlainTextEdit*>(m_edit)->setPlainText(text);
        }
        m_bSetting = false;
        // The program's text becomes the state that the next refused input falls back to, even
        // when it is over the limit or holds non-digits.
        m_previous = text;
    }

private:
    bool MultiLine() const { return qobject_cast<QPlainTextEdit*>(m_edit) != nullptr; }

    // Runs after the widget has already changed, so refusing means putting m_previous back. Both
    // rules compare with the previous text instead of testing the new one alone; that keeps a text
    // that already breaks a rule editable.
    void OnUserChange(const QString& text)
    {
        if (m_owner == nullptr)
            return;
        bool refused = false;
        // With "12a" in the box, typing 3 leaves one non-digit and is accepted; typing x makes two
        // and is refused.
        if ((m_owner->m_dwStyle & ES_NUMBER) != 0 && NonDigits(text) > NonDigits(m_previous))
            refused = true;
        UINT limit = m_owner->m_nLimit;
        int count = LimitCount(text, MultiLine());
        // With a limit of 5 and 8 bytes in the box, deleting one leaves 7, which is over the limit
        // but less than before, and is accepted; typing a ninth is refused. A limit of 0 switches
        // the test off.
        if (limit != 0 && count > static_cast<int>(limit) &&
            count > LimitCount(m_previous, MultiLine()))
            refused = true;
        if (refused)
        {
            Restore(static_cast<int>(text.size() - m_previous.size()));
            QApplication::beep();
            return;
        }
        // Stored before the dialog is told, because its handler may set this box's text and
        // thereby m_previous; storing afterwards would overwrite that with the stale text.
        m_previous = text;
        m_dialog->OnCommand(static_cast<UINT>(m_owner->m_nID), EN_CHANGE);
    }

    // Puts the previous text back with the cursor where it was before the refused input.
    void Restore(int grown)
    {
        m_bSetting = true;
        if (auto* line = qobject_cast<QLineEdit*>(m_edit))
        {
            // The cursor is read before setText moves it. Typing x into "1234" after the 2 gives
            // "12x34" with the cursor at 3; the text grew by 1, so it returns to 2. The bounds
            // keep the result inside the old text when the input replaced a selection.
            int position = line->cursorPosition() - grown;
            line->setText(m_previous);
            line->setCursorPosition(qBound(0, position, static_cast<int>(m_previous.size())));
        }
        else
        {
            auto* plain = static_cast<QPlainTextEdit*>(m_edit);
            int position = plain->textCursor().position() - grown;
            plain->setPlainText(m_previous);
            QTextCursor cursor = plain->textCursor();
            cursor.setPosition(qBound(0, position, static_cast<int>(m_previous.size())));
            plain->setTextCursor(cursor);
        }
        m_bSetting = false;
    }

    QWidget* m_edit;
    // Not owned; null after Detach.
    CEdit* m_owner;
    CDialog* m_dialog;
    // The last accepted text, in the widget's form with "\n" line breaks.
    QString m_previous;
    // True while the guard itself changes the text.
    bool m_bSetting = false;
};

// Only stores the number; the guard reads it at the next edit, so the text in the box is not cut.
void CEdit::SetLimitText(UINT maxChars) { m_nLimit = maxChars; }

// ---------------------------------------------------------------------------------------------
// Control texts

CString ControlText(const CWnd* control)
{
    QWidget* widget = control->GetSafeHwnd();
    // Without a window the text is empty; the wrappers keep no copy of it.
    if (widget == nullptr)
        return CString();
    // Edit boxes go through the guard, which knows both edit widgets and has the line breaks
    // turned into CR LF.
    if (auto* edit = dynamic_cast<const CEdit*>(control); edit != nullptr && edit->m_pGuard)
        return FromWidgetText(edit->m_pGuard->Text(), edit->IsMultiLine());
    QString text;
    // The widget's type decides, not the wrapper's: a group box is wrapped in a CButton but keeps
    // its text as a title. A widget that is none of these and no top-level window, such as one
    // built inside a container, yields an empty text.
    if (auto* button = qobject_cast<QAbstractButton*>(widget))
        text = button->text();
    else if (auto* label = qobject_cast<QLabel*>(widget))
        text = label->text();
    else if (auto* group = qobject_cast<QGroupBox*>(widget))
        text = group->title();
    else if (widget->isWindow())
        text = widget->windowTitle();
    return FromWidgetText(text, false);
}

void SetControlText(CWnd* control, const CString& text)
{
    QWidget* widget = control->GetSafeHwnd();
    if (widget == nullptr)
        return;
    // Going through the guard keeps m_previous in step with the box and keeps the change from
    // being reported as EN_CHANGE.
    if (auto* edit = dynamic_cast<CEdit*>(control); edit != nullptr && edit->m_pGuard)
    {
        edit->m_pGuard->SetText(ToWidgetText(text, edit->IsMultiLine()));
        return;
    }
    QString shown = ToWidgetText(text, false);
    if (auto* button = qobject_cast<QAbstractButton*>(widget))
        button->setText(shown);
    else if (auto* label = qobject_cast<QLabel*>(widget))
        label->setText(shown);
    else if (auto* group = qobject_cast<QGroupBox*>(widget))
        group->setTitle(shown);
    else if (widget->isWindow())
        widget->setWindowTitle(shown);
}

// ---------------------------------------------------------------------------------------------
// Icons

QIcon IconFor(HICON icon)
{
    if (icon == nullptr)
        return QIcon();
    if (IsSystemIcon(icon))
    {
        // A system icon has no pixels to draw, so the current Qt style supplies a picture; ids not
        // listed below get the information picture.
        QStyle::StandardPixmap pixmap = QStyle::SP_MessageBoxInformation;
        switch (icon->id)
        {
        case 32513:
            pixmap = QStyle::SP_MessageBoxCritical;
            break;
        case 32514:
            pixmap = QStyle::SP_MessageBoxQuestion;
            break;
        case 32515:
            pixmap = QStyle::SP_MessageBoxWarning;
            break;
        case 32512:
            pixmap = QStyle::SP_DesktopIcon;
            break;
        default:
            break;
        }
        return QApplication::style()->standardIcon(pixmap);
    }
    QImage image(icon->width, icon->height, QImage::Format_ARGB32);
    // Pixels skipped below stay transparent, which covers dots, a row shorter than the width and
    // an index outside the palette.
    image.fill(Qt::transparent);
    for (int y = 0; y < icon->height; ++y)
    {
        const char* row = icon->rows[y];
        for (int x = 0; x < icon->width && row[x] != '\0'; ++x)
        {
            char ch = row[x];
            // 'C' becomes 12. Lower-case letters are not indexes and give -1, as '.' does.
            int index = ch >= '0' && ch <= '9'   ? ch - '0'
                        : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                                 : -1;
            // The palette holds only 0xRRGGBB, so full opacity is added; without it the pixel
            // would be invisible.
            if (index >= 0 && index < icon->colours)
                image.setPixel(x, y, 0xFF000000u | icon->palette[index]);
        }
    }
    return QIcon(QPixmap::fromImage(image));
}

// ---------------------------------------------------------------------------------------------
// CWnd and the controls

CWnd::~CWnd() = default;

CWnd* CWnd::GetDlgItem(int id) const
{
    for (const auto& control : m_controls)
    {
        if (control->m_nID == id)
            return control.get();
    }
    return nullptr;
}

BOOL CWnd::EnableWindow(BOOL enable)
{
    if (m_hWnd == nullptr)
        return FALSE;
    // Qt also reports a control as disabled while its parent is, so the result can be TRUE for a
    // control that was never disabled itself.
    BOOL wasDisabled = m_hWnd->isEnabled() ? FALSE : TRUE;
    m_hWnd->setEnabled(enable != FALSE);
    return wasDisabled;
}

BOOL CWnd::IsWindowEnabled() const { return m_hWnd != nullptr && m_hWnd->isEnabled(); }

BOOL CWnd::IsWindowVisible() const { return m_hWnd != nullptr && m_hWnd->isVisible(); }

void CWnd::SetWindowText(LPCSTR text) { SetControlText(this, CString(text)); }

void CWnd::GetWindowText(CString& text) const { text = ControlText(this); }

CString CWnd::GetWindowText() const { return ControlText(this); }

int CWnd::GetWindowTextLength() const { return ControlText(this).GetLength(); }

CWnd* CWnd::SetFocus()
{
    if (m_hWnd != nullptr)
        m_hWnd->setFocus(Qt::OtherFocusReason);
    return nullptr;
}

HICON CWnd::SetIcon(HICON icon, BOOL bigIcon)
{
    HICON& slot = bigIcon ? m_hIconBig : m_hIconSmall;
    HICON previous = slot;
    // The icon is remembered even while there is no window; only the widget's own icon is then
    // left alone.
    slot = icon;
    if (m_hWnd != nullptr)
    {
        // One window icon here: the small one when it is set, else the big one.
        HICON shown = m_hIconSmall != nullptr ? m_hIconSmall : m_hIconBig;
        // Chosen again on each call, so clearing the small icon brings the big one back into view.
        m_hWnd->setWindowIcon(IconFor(shown));
    }
    return previous;
}

HICON CWnd::GetIcon(BOOL bigIcon) const { return bigIcon ? m_hIconBig : m_hIconSmall; }

// Handles only the messages listed. A message for another kind of control, or one not listed, does
// nothing and returns 0.
LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message)
    {
    case WM_SETICON:
        return reinterpret_cast<LRESULT>(
            SetIcon(reinterpret_cast<HICON>(lParam), wParam == ICON_BIG ? TRUE : FALSE));
    case STM_SETICON:
        if (auto* label = dynamic_cast<CStatic*>(this))
            return reinterpret_cast<LRESULT>(label->SetIcon(reinterpret_cast<HICON>(wParam)));
        return 0;
    case STM_GETICON:
        if (auto* label = dynamic_cast<CStatic*>(this))
            return reinterpret_cast<LRESULT>(label->GetIcon());
        return 0;
    case EM_LIMITTEXT:
        if (auto* edit = dynamic_cast<CEdit*>(this))
            edit->SetLimitText(static_cast<UINT>(wParam));
        return 0;
    case EM_GETLIMITTEXT:
        if (auto* edit = dynamic_cast<CEdit*>(this))
            return static_cast<LRESULT>(edit->GetLimitText());
        return 0;
    case BM_GETCHECK:
        if (auto* button = dynamic_cast<CButton*>(this))
            return button->GetCheck();
        return 0;
    case BM_SETCHECK:
        if (auto* button = dynamic_cast<CButton*>(this))
            button->SetCheck(static_cast<int>(wParam));
        return 0;
    default:
        return 0;
    }
}

// The one place where a refused value stops: Fail throws out of DoDataExchange and the exception
// becomes FALSE here. Other exceptions, such as the logic_error for a missing control, go on to
// the caller.
BOOL CWnd::UpdateData(BOOL saveAndValidate)
{
    CDataExchange dx(this, saveAndValidate);
    try
    {
        DoDataExchange(&dx);
    }
    catch (const CUserException&)
    {
        return FALSE;
    }
    return TRUE;
}

void CWnd::DoDataExchange(CDataExchange*) {}

int CButton::GetCheck() const
{
    // Null for a missing window and for a group box, which is a CButton here but no Qt button;
    // both read as unchecked.
    auto* box = qobject_cast<QAbstractButton*>(m_hWnd);
    return box != nullptr && box->isChecked() ? BST_CHECKED : BST_UNCHECKED;
}

void CButton::SetCheck(int check)
{
    if (auto* box = qobject_cast<QAbstractButton*>(m_hWnd))
        box->setChecked(check != BST_UNCHECKED);
}

HICON CStatic::SetIcon(HICON icon)
{
    HICON previous = m_hIcon;
    m_hIcon = icon;
    if (auto* label = qobject_cast<QLabel*>(m_hWnd))
    {
        // A dialog icon is drawn at the system's icon size, whatever the control's size.
        label->setPixmap(icon != nullptr ? IconFor(icon).pixmap(32, 32) : QPixmap());
    }
    return previous;
}

// ---------------------------------------------------------------------------------------------
// Dialog windows from templates

namespace
{

// A check box answers a click anywhere in its rectangle, not only on its box and text.
class CCheckBoxWidget : public QCheckBox
{
public:
    CCheckBoxWidget(const QString& text, QWidget* parent) : QCheckBox(text, parent) {}

protected:
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
};

} // namespace

CDialogFrame::CDialogFrame(QWidget* parent, std::function<void()> onCancel)
    : QDialog(parent), m_onCancel(std::move(onCancel))
{
}

// Qt calls this for Escape and for the title bar's close button. The base version is not called,
// so the window does not close by itself; the callback decides, and a dialog can refuse to be
// cancelled.
void CDialogFrame::reject()
{
    if (m_onCancel)
        m_onCancel();
}

void CDialogFrame::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Styles use this attribute to decide whether to draw the focus mark. Setting it shows the
    // mark from the start, not only after the first Tab key.
    setAttribute(Qt::WA_KeyboardFocusChange);
}

CDialogWindowHost::CDialogWindowHost(CDialog* dialog, const DIALOG_RESOURCE& resource)
    : m_dialog(dialog), m_resource(resource)
{
}

// Destroy writes to the dialog, so the dialog object must still exist when its host is destroyed.
CDialogWindowHost::~CDialogWindowHost() { Destroy(true); }

// With a container the template becomes a plain child widget, as a page inside another window
// needs, and parentWindow is unused. Without one it gets its own frame, whose cancel arrives at
// the dialog as a click on IDCANCEL. Controls are appended to the dialog's list, so a second Build
// needs a Destroy before it.
void CDialogWindowHost::Build(QWidget* container, QWidget* parentWindow)
{
    QFont font = DialogFont(m_resource);
    if (container != nullptr)
    {
        m_window = new QWidget(container);
    }
    else
    {
        CDialog* dialog = m_dialog;
        m_frame =
            new CDialogFrame(parentWindow, [dialog] { dialog->OnCommand(IDCANCEL, BN_CLICKED); });
        m_frame->setWindowTitle(QString::fromUtf8(m_resource.caption));
        m_window = m_frame;
    }
    // The controls inherit this font, and the units are measured from the same one, so texts and
    // rectangles fit together.
    m_window->setFont(font);
    DialogBaseUnits units = GetDialogBaseUnits(font);
    m_window->setFixedSize(MapDialogRect(units, 0, 0, m_resource.cx, m_resource.cy).size());
    m_dialog->m_hWnd = m_window;

    for (size_t i = 0; i < m_resource.controlCount; ++i)
        AddControl(m_resource.controls[i], units);

    // Template order is the tab order; group boxes lie behind the controls drawn inside them.
    QWidget* previous = nullptr;
    for (const auto& control : m_dialog->m_controls)
    {
        QWidget* widget = control->m_hWnd;
        if (qobject_cast<QGroupBox*>(widget) != nullptr)
            widget->lower();
        // Labels and frames are left out, so the chain links each control that can take the focus
        // to the next such control.
        if (widget->focusPolicy() == Qt::NoFocus)
            continue;
        if (previous != nullptr)
            QWidget::setTabOrder(previous, widget);
        previous = widget;
    }
}

// Creates the widget and its wrapper together. The widget belongs to the window, the wrapper to
// the dialog's list, and each goes its own way in Destroy.
void CDialogWindowHost::AddControl(const DIALOG_CONTROL& control, const DialogBaseUnits& units)
{
    QWidget* parent = m_window;
    QString text = QString::fromUtf8(control.text != nullptr ? control.text : "");
    std::unique_ptr<CWnd> wrapper;
    QWidget* widget = nullptr;
    CDialog* dialog = m_dialog;
    const UINT id = static_cast<UINT>(control.id);
    const bool tabStop = (control.style & WS_TABSTOP) != 0;

    switch (control.kind)
    {
    case ControlKind::Label:
    case ControlKind::Icon:
    {
        auto* label = new QLabel(parent);
        // Keeps Qt from reading markup in a caption as rich text.
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        label->setWordWrap(control.kind == ControlKind::Label);
        label->setText(text);
        widget = label;
        wrapper = std::make_unique<CStatic>();
        break;
    }
    case ControlKind::GroupBox:
    {
        auto* group = new QGroupBox(text, parent);
        // Mouse events go to what lies beneath the frame, so it never takes a click meant for
        // something else.
        group->setAttribute(Qt::WA_TransparentForMouseEvents);
        widget = group;
        wrapper = std::make_unique<CButton>();
        break;
    }
    case ControlKind::CheckBox:
    {
        auto* box = new CCheckBoxWidget(text, parent);
        // clicked is emitted after the box has changed its state, so a handler that calls GetCheck
        // sees the new one. The id is captured by value because the handler runs long after this
        // call.
        QObject::connect(box, &QCheckBox::clicked, box,
                         [dialog, id] { dialog->OnCommand(id, BN_CLICKED); });
        widget = box;
        wrapper = std::make_unique<CButton>();
        break;
    }
    case ControlKind::PushButton:
    case ControlKind::DefPushButton:
    {
        auto* button = new QPushButton(text, parent);
        button->setDefault(control.kind == ControlKind::DefPushButton);
        QObject::connect(button, &QPushButton::clicked, button,
                         [dialog, id] { dialog->OnCommand(id, BN_CLICKED); });
        widget = button;
        wrapper = std::make_unique<CButton>();
        break;
    }
    case ControlKind::Edit:
    {
        // Created as a CEdit, not as a CWnd, since the style, the limit and the guard are reached
        // through that type.
        auto edit = std::make_unique<CEdit>();
        if ((control.style & ES_MULTILINE) != 0)
        {
            auto* plain = new QPlainTextEdit(parent);
            // Without automatic horizontal scrolling a multi-line box wraps its lines.
            plain->setLineWrapMode((control.style & ES_AUTOHSCROLL) != 0
                                       ? QPlainTextEdit::NoWrap
                                       : QPlainTextEdit::WidgetWidth);
            // Otherwise the Tab key would insert a tab and the keyboard could not leave the box.
            plain->setTabChangesFocus(true);
            plain->setVerticalScrollBarPolicy(
                (control.style & WS_VSCROLL) != 0 ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAsNeeded);
            plain->setHorizontalScrollBarPolicy(
                (control.style & WS_HSCROLL) != 0 ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
            plain->setFrameShape((control.style & WS_BORDER) != 0 ? QFrame::StyledPanel
                                                                  : QFrame::NoFrame);
            widget = plain;
        }
        else
        {
            auto* line = new QLineEdit(parent);
            line->setFrame((control.style & WS_BORDER) != 0);
            if ((control.style & ES_PASSWORD) != 0)
                line->setEchoMode(QLineEdit::Password);
            if ((control.style & ES_NUMBER) != 0)
                line->setInputMethodHints(Qt::ImhDigitsOnly);
            widget = line;
        }
        edit->m_hWnd = widget;
        edit->m_dwStyle = control.style;
        // The guard keeps the raw CEdit pointer. It stays valid when the unique_ptr is moved
        // below, because the object itself does not move.
        edit->m_pGuard = new CEditGuard(widget, edit.get(), dialog);
        wrapper = std::move(edit);
        break;
    }
    }

    widget->setGeometry(MapDialogRect(units, control.x, control.y, control.cx, control.cy));
    if (control.kind == ControlKind::Label || control.kind == ControlKind::Icon ||
        control.kind == ControlKind::GroupBox)
        widget->setFocusPolicy(Qt::NoFocus);
    else
        widget->setFocusPolicy(tabStop ? Qt::StrongFocus : Qt::ClickFocus);
    widget->setEnabled((control.style & WS_DISABLED) == 0);
    // Qt does not show a child added to a window that is already visible unless it is asked to.
    widget->show();
    wrapper->m_hWnd = widget;
    wrapper->m_nID = control.id;
    wrapper->m_dwStyle = control.style;
    // The position in this list sets the tab order and decides which control GetDlgItem finds when
    // an id occurs twice.
    m_dialog->m_controls.push_back(std::move(wrapper));
}

// Silences the guards, deletes the widgets, then drops the wrappers, in that order. With
// deleteWidgets false the widgets live on but report no more edits. A repeated call finds nothing
// left to do.
void CDialogWindowHost::Destroy(bool deleteWidgets)
{
    // The widgets may still report changes while they go; nobody may hear them.
    for (const auto& control : m_dialog->m_controls)
    {
        if (auto* edit = dynamic_cast<CEdit*>(control.get()); edit != nullptr && edit->m_pGuard)
        {
            // If the window is already gone, Qt has deleted the guards along with the edit boxes,
            // and the pointer must not be followed.
            if (control->m_hWnd != nullptr && !m_window.isNull())
                edit->m_pGuard->Detach();
            edit->m_pGuard = nullptr;
        }
    }
    if (deleteWidgets && !m_window.isNull())
        delete m_window.data();
    m_window = nullptr;
    m_frame = nullptr;
    m_dialog->m_controls.clear();
    m_dialog->m_hWnd = nullptr;
    // Pointed into the list just cleared.
    m_dialog->m_pFailedControl = nullptr;
}
