// Property sheets: a tab control holding the pages, and the OK, Cancel, Apply (and Help)
// buttons. Each page's window is created when the page is first shown.
//
// The keyboard works as in a Windows property sheet: the sheet opens with the focus on the tab
// strip (the arrow keys there change pages); Tab goes from the tab strip through the active
// page's controls in template order to OK, Cancel, Apply (and Help) and back to the tab strip,
// Shift+Tab the other way, skipping disabled buttons; Ctrl+Tab and Ctrl+Page Down show the next
// page, Ctrl+Shift+Tab and Ctrl+Page Up the previous one, wherever the focus is in the sheet.
#include "platform/dialogs/CPropertySheet.h"

#include "platform/dialogs/DialogWindow.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTabBar>
#include <QTabWidget>

// ---------------------------------------------------------------------------------------------
// CPropertyPage

CPropertyPage::CPropertyPage(UINT templateId) : CDialog(templateId) { m_psp.dwFlags = PSP_HASHELP; }

CPropertyPage::~CPropertyPage()
{
    // A page may go before its sheet (a member of a derived sheet) or after it.
    DestroyWindow();
    if (m_pSheet != nullptr)
        m_pSheet->ForgetPage(this);
}

void CPropertyPage::SetModified(BOOL changed)
{
    m_bChanged = changed != FALSE;
    if (m_pSheet != nullptr)
        m_pSheet->UpdateApplyButton();
}

CString CPropertyPage::GetCaption() const
{
    const DIALOG_RESOURCE* resource = FindDialogTemplate(m_nIDTemplate);
    return resource != nullptr ? CString(resource->caption) : CString();
}

BOOL CPropertyPage::OnSetActive()
{
    if (m_bFirstSetActive)
        m_bFirstSetActive = false;
    else
        UpdateData(FALSE);
    return TRUE;
}

BOOL CPropertyPage::OnKillActive() { return UpdateData(TRUE); }

BOOL CPropertyPage::OnApply()
{
    OnOK();
    return TRUE;
}

void CPropertyPage::OnReset() { OnCancel(); }

void CPropertyPage::OnCommand(UINT id, UINT code) { OnCmdMsg(id, code); }

// ---------------------------------------------------------------------------------------------
// The sheet's window

namespace
{

// Holds one page; it asks for the size of the largest page, so every page fits the tab control.
class CPageContainer : public QWidget
{
public:
    explicit CPageContainer(QSize size) : m_size(size) { setFixedSize(size); }
    QSize sizeHint() const override { return m_size; }
    QSize minimumSizeHint() const override { return m_size; }

private:
    QSize m_size;
};

// The page keys: +1 for the next page, -1 for the previous one, 0 for any other key.
int PageStep(const QKeyEvent& key)
{
    const Qt::KeyboardModifiers modifiers = key.modifiers();
    if (!(modifiers & Qt::ControlModifier) || (modifiers & (Qt::AltModifier | Qt::MetaModifier)))
        return 0;
    switch (key.key())
    {
    case Qt::Key_Tab:
        return (modifiers & Qt::ShiftModifier) ? -1 : 1;
    case Qt::Key_Backtab: // Shift+Tab, as the window system reports it
    case Qt::Key_PageUp:
        return -1;
    case Qt::Key_PageDown:
        return 1;
    default:
        return 0;
    }
}

// Takes the page keys before any control of the sheet's window sees them, so that they change
// pages from an edit box or a button as well as from the tab strip. Key presses in other
// windows (a message box over the sheet) pass untouched.
class CPageKeys : public QObject
{
public:
    CPageKeys(QWidget* frame, std::function<void(int)> step)
        : QObject(frame), m_frame(frame), m_step(std::move(step))
    {
        QApplication::instance()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress || !watched->isWidgetType())
            return false;
        if (static_cast<QWidget*>(watched)->window() != m_frame)
            return false;
        int step = PageStep(*static_cast<QKeyEvent*>(event));
        if (step == 0)
            return false;
        m_step(step);
        return true;
    }

private:
    QWidget* m_frame;
    std::function<void(int)> m_step;
};

} // namespace

class CSheetWindow
{
public:
    CDialogFrame* frame = nullptr;
    QTabWidget* tabs = nullptr;
    QTabBar* tabBar = nullptr;
    std::vector<QWidget*> containers;
    QPushButton* apply = nullptr;
    QPushButton* help = nullptr;
};

CPropertySheet::CPropertySheet(LPCSTR caption, CWnd* parent, UINT selectPage)
    : m_strCaption(caption), m_pParentWnd(parent)
{
    m_psh.dwFlags = PSH_HASHELP;
    m_psh.nStartPage = selectPage;
}

CPropertySheet::~CPropertySheet()
{
    DestroyWindow();
    for (CPropertyPage* page : m_pages)
        page->m_pSheet = nullptr;
}

void CPropertySheet::ForgetPage(CPropertyPage* page)
{
    int index = GetPageIndex(page);
    if (index < 0)
        return;
    m_pages.erase(m_pages.begin() + index);
    if (m_nActive == index)
        m_nActive = -1;
    else if (m_nActive > index)
        --m_nActive;
}

void CPropertySheet::AddPage(CPropertyPage* page)
{
    page->m_pSheet = this;
    m_pages.push_back(page);
}

CPropertyPage* CPropertySheet::GetPage(int index) const
{
    if (index < 0 || index >= GetPageCount())
        return nullptr;
    return m_pages[static_cast<size_t>(index)];
}

int CPropertySheet::GetPageIndex(const CPropertyPage* page) const
{
    for (int i = 0; i < GetPageCount(); ++i)
    {
        if (m_pages[static_cast<size_t>(i)] == page)
            return i;
    }
    return -1;
}

CPropertyPage* CPropertySheet::GetActivePage() const { return GetPage(m_nActive); }

bool CPropertySheet::BuildWindow()
{
    DestroyWindow();
    if (m_pages.empty())
        return false;
    // The sheet uses the font of its pages; its margins and buttons are in that font's units.
    const DIALOG_RESOURCE* first = FindDialogTemplate(m_pages.front()->GetTemplateId());
    if (first == nullptr)
        return false;
    QFont font = DialogFont(*first);
    DialogBaseUnits units = GetDialogBaseUnits(font);
    QSize pageSize;
    for (CPropertyPage* page : m_pages)
    {
        const DIALOG_RESOURCE* resource = FindDialogTemplate(page->GetTemplateId());
        if (resource == nullptr)
            return false;
        QSize size = MapDialogRect(GetDialogBaseUnits(DialogFont(*resource)), 0, 0, resource->cx,
                                   resource->cy)
                         .size();
        pageSize = pageSize.expandedTo(size);
    }

    m_pWindow = new CSheetWindow;
    CSheetWindow& w = *m_pWindow;
    w.frame = new CDialogFrame(m_pParentWnd != nullptr ? m_pParentWnd->GetSafeHwnd() : nullptr,
                               [this] { PressButton(PSBTN_CANCEL); });
    w.frame->setFont(font);
    w.frame->setWindowTitle(QString::fromUtf8(m_strCaption.GetString()));
    m_hWnd = w.frame;

    w.tabs = new QTabWidget(w.frame);
    w.tabs->setUsesScrollButtons(false);
    w.tabBar = w.tabs->findChild<QTabBar*>();
    // A click on a tab gives the tab strip the focus, as a Windows tab control takes it.
    w.tabBar->setFocusPolicy(Qt::StrongFocus);
    for (CPropertyPage* page : m_pages)
    {
        auto* container = new CPageContainer(pageSize);
        w.containers.push_back(container);
        w.tabs->addTab(container, QString::fromUtf8(page->GetCaption().GetString()));
    }
    QObject::connect(w.tabs, &QTabWidget::currentChanged, w.frame,
                     [this](int index) { OnTabChanged(index); });

    const QRect margin = MapDialogRect(units, 7, 7, 4, 7); // margins; gap between buttons
    QSize tabsSize = w.tabs->sizeHint();
    const QRect button = MapDialogRect(units, 0, 0, 50, 14);
    const bool hasHelp = (m_psh.dwFlags & PSH_HASHELP) != 0;
    const int buttonCount = hasHelp ? 4 : 3;
    int buttonsWidth = buttonCount * button.width() + (buttonCount - 1) * margin.width();
    int width = std::max(tabsSize.width(), buttonsWidth);
    w.tabs->setGeometry(margin.x(), margin.y(), width, tabsSize.height());
    int buttonsTop = margin.y() + tabsSize.height() + margin.height();
    w.frame->setFixedSize(width + 2 * margin.x(), buttonsTop + button.height() + margin.y());

    struct ButtonDesc
    {
        int id;
        const char* text;
        int press;
    };
    std::vector<ButtonDesc> buttons = {{IDOK, "OK", PSBTN_OK},
                                       {IDCANCEL, "Cancel", PSBTN_CANCEL},
                                       {ID_APPLY_NOW, "&Apply", PSBTN_APPLYNOW}};
    if (hasHelp)
        buttons.push_back({IDHELP, "Help", PSBTN_HELP});
    int x = margin.x() + width - buttonsWidth;
    for (const ButtonDesc& desc : buttons)
    {
        auto* pushButton = new QPushButton(QString::fromUtf8(desc.text), w.frame);
        pushButton->setGeometry(x, buttonsTop, button.width(), button.height());
        x += button.width() + margin.width();
        int press = desc.press;
        QObject::connect(pushButton, &QPushButton::clicked, w.frame,
                         [this, press] { PressButton(press); });
        if (desc.id == IDOK)
            pushButton->setDefault(true);
        if (desc.id == ID_APPLY_NOW)
        {
            w.apply = pushButton;
            pushButton->setEnabled(false);
        }
        if (desc.id == IDHELP)
            w.help = pushButton;
        auto wrapper = std::make_unique<CButton>();
        wrapper->m_hWnd = pushButton;
        wrapper->m_nID = desc.id;
        m_controls.push_back(std::move(wrapper));
    }
    if (m_hIconSmall != nullptr || m_hIconBig != nullptr)
        w.frame->setWindowIcon(IconFor(m_hIconSmall != nullptr ? m_hIconSmall : m_hIconBig));
    new CPageKeys(w.frame, [this](int step) { StepPage(step); });
    ArrangeTabOrder();
    return true;
}

void CPropertySheet::ArrangeTabOrder()
{
    // One ring: the tab strip, the controls of every page whose window exists (those of hidden
    // pages are passed over), then the sheet's buttons; after the last one comes the tab strip.
    std::vector<QWidget*> ring{m_pWindow->tabBar};
    for (CPropertyPage* page : m_pages)
    {
        for (const auto& control : page->GetControls())
        {
            if (control->GetSafeHwnd()->focusPolicy() != Qt::NoFocus)
                ring.push_back(control->GetSafeHwnd());
        }
    }
    for (const auto& control : m_controls)
        ring.push_back(control->GetSafeHwnd());
    for (size_t i = 1; i < ring.size(); ++i)
        QWidget::setTabOrder(ring[i - 1], ring[i]);
}

void CPropertySheet::FocusTabStrip()
{
    if (m_pWindow != nullptr)
        m_pWindow->tabBar->setFocus(Qt::TabFocusReason);
}

void CPropertySheet::FocusInitialControl()
{
    // The sheet opens with the focus on the tab strip, unless OnInitDialog has put it elsewhere.
    if (m_pWindow == nullptr)
        return;
    QWidget* focus = m_pWindow->frame->focusWidget();
    if (focus == nullptr || focus == m_pWindow->frame || !focus->isVisibleTo(m_pWindow->frame))
        FocusTabStrip();
}

void CPropertySheet::StepPage(int step)
{
    const int count = GetPageCount();
    if (count < 2 || m_nActive < 0)
        return;
    SetActivePage(((m_nActive + step) % count + count) % count);
}

BOOL CPropertySheet::OnInitDialog()
{
    int start = static_cast<int>(m_psh.nStartPage);
    if (start < 0 || start >= GetPageCount())
        start = 0;
    ActivatePage(start);
    return TRUE;
}

bool CPropertySheet::ActivatePage(int index)
{
    CPropertyPage* page = GetPage(index);
    if (page == nullptr || m_pWindow == nullptr)
        return false;
    if (page->GetSafeHwnd() == nullptr)
    {
        QWidget* container = m_pWindow->containers[static_cast<size_t>(index)];
        if (!page->CreateFromTemplate(container))
            return false;
        page->OnInitDialog();
        page->GetSafeHwnd()->show();
        ArrangeTabOrder();
    }
    // When the focus is on the page that goes away, it goes to the tab strip, as after a click on
    // a tab: one Tab from there reaches the new page's first control.
    CPropertyPage* leaving = GetActivePage();
    QWidget* focus = m_pWindow->frame->focusWidget();
    const bool focusOnLeavingPage = leaving != nullptr && leaving != page && focus != nullptr &&
                                    leaving->GetSafeHwnd() != nullptr &&
                                    leaving->GetSafeHwnd()->isAncestorOf(focus);
    {
        QSignalBlocker block(m_pWindow->tabs);
        m_pWindow->tabs->setCurrentIndex(index);
    }
    if (focusOnLeavingPage)
        FocusTabStrip();
    int previous = m_nActive;
    m_nActive = index;
    if (!page->OnSetActive())
    {
        m_nActive = previous;
        QSignalBlocker block(m_pWindow->tabs);
        m_pWindow->tabs->setCurrentIndex(previous);
        return false;
    }
    if (m_pWindow->help != nullptr)
        m_pWindow->help->setEnabled((page->m_psp.dwFlags & PSP_HASHELP) != 0);
    return true;
}

void CPropertySheet::OnTabChanged(int index)
{
    // The tab control has already switched; the page being left decides whether it may go, so
    // it is shown again while it checks its values.
    int previous = m_nActive;
    {
        QSignalBlocker block(m_pWindow->tabs);
        m_pWindow->tabs->setCurrentIndex(previous);
    }
    SetActivePage(index);
}

BOOL CPropertySheet::SetActivePage(int index)
{
    if (m_pWindow == nullptr || GetPage(index) == nullptr)
        return FALSE;
    if (index == m_nActive)
        return TRUE;
    CPropertyPage* current = GetActivePage();
    if (current != nullptr && !current->OnKillActive())
        return FALSE;
    return ActivatePage(index) ? TRUE : FALSE;
}

BOOL CPropertySheet::SetActivePage(CPropertyPage* page)
{
    return SetActivePage(GetPageIndex(page));
}

void CPropertySheet::UpdateApplyButton()
{
    if (m_pWindow == nullptr || m_pWindow->apply == nullptr)
        return;
    bool changed = false;
    for (CPropertyPage* page : m_pages)
        changed = changed || page->m_bChanged;
    m_pWindow->apply->setEnabled(changed);
}

bool CPropertySheet::Apply()
{
    CPropertyPage* current = GetActivePage();
    if (current != nullptr && !current->OnKillActive())
        return false;
    for (int i = 0; i < GetPageCount(); ++i)
    {
        CPropertyPage* page = m_pages[static_cast<size_t>(i)];
        if (page->GetSafeHwnd() == nullptr)
            continue;
        page->m_pFailedControl = nullptr;
        if (!page->OnApply())
        {
            // The page that refused is shown, with the focus where its validation put it.
            if (i != m_nActive)
                ActivatePage(i);
            if (page->m_pFailedControl != nullptr)
                page->m_pFailedControl->SetFocus();
            return false;
        }
    }
    for (CPropertyPage* page : m_pages)
        page->m_bChanged = false;
    UpdateApplyButton();
    return true;
}

void CPropertySheet::Cancel()
{
    CPropertyPage* current = GetActivePage();
    if (current != nullptr && !current->OnQueryCancel())
        return;
    for (CPropertyPage* page : m_pages)
    {
        if (page->GetSafeHwnd() != nullptr)
            page->OnReset();
    }
    EndDialog(IDCANCEL);
}

BOOL CPropertySheet::PressButton(int button)
{
    if (m_pWindow == nullptr)
        return FALSE;
    switch (button)
    {
    case PSBTN_OK:
        if (Apply())
            EndDialog(IDOK);
        return TRUE;
    case PSBTN_CANCEL:
        Cancel();
        return TRUE;
    case PSBTN_APPLYNOW:
        Apply();
        return TRUE;
    default:
        return FALSE;
    }
}

INT_PTR CPropertySheet::DoModal()
{
    if (!BuildWindow())
        return -1;
    m_nResult = -2;
    OnInitDialog();
    CDialogFrame* frame = m_pWindow->frame;
    if (m_nResult == -2)
    {
        FocusInitialControl();
        m_nResult = 0;
        frame->setWindowModality(Qt::ApplicationModal);
        m_bInModalLoop = true;
        RunModalLoopHook(this, frame);
        frame->exec();
        m_bInModalLoop = false;
    }
    int result = m_nResult;
    DestroyWindow();
    return result;
}

BOOL CPropertySheet::Create(CWnd* parent)
{
    if (parent != nullptr)
        m_pParentWnd = parent;
    if (!BuildWindow())
        return FALSE;
    m_nResult = 0;
    OnInitDialog();
    FocusInitialControl();
    m_pWindow->frame->show();
    m_pWindow->frame->activateWindow();
    return TRUE;
}

void CPropertySheet::DestroyWindow()
{
    // Pages first: their widgets live inside the sheet's window.
    for (CPropertyPage* page : m_pages)
    {
        page->DestroyWindow();
        page->m_bFirstSetActive = true;
        page->m_bChanged = false;
    }
    m_controls.clear();
    if (m_pWindow != nullptr)
    {
        delete m_pWindow->frame;
        delete m_pWindow;
        m_pWindow = nullptr;
    }
    m_hWnd = nullptr;
    m_nActive = -1;
}

void CPropertySheet::EndDialog(int result)
{
    m_nResult = result;
    if (m_pWindow != nullptr)
        m_pWindow->frame->done(result);
}
