// The templates as laid out on screen, and the sheet's window: caption, icon, buttons, tabs,
// pages created when first shown, and a modal run.
#include "tests/configtool/PanelTestSupport.h"

#include "platform/dialogs/CWinApp.h"
#include "platform/dialogs/DialogResources.h"

#include <QFontInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QTabBar>
#include <QTest>

namespace
{

// Base units worked out here from the font itself: the average width of the 52 letters and the
// line height of DejaVu Sans at 8 points (11 pixels at 96 dots per inch).
struct Units
{
    int cx, cy;
};
// The total width is halved in two integer steps so that the average of the 52 letters is rounded,
// not cut. A width of 340 gives 340 / 26 = 13 and (13 + 1) / 2 = 7, where 340 / 52 alone would
// give 6.
Units ExpectedUnits()
{
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(11);
    // With kerning on, pairs such as "AV" could be drawn closer together, and the advance would no
    // longer be the plain sum of the letter widths.
    font.setKerning(false);
    QFontMetrics metrics(font);
    int width = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return {(width / 26 + 1) / 2, metrics.height()};
}

// Adding half the divisor before dividing rounds to the nearest pixel, halves upwards. 7 units on
// a base of 6 with divisor 4 give (42 + 2) / 4 = 11 for an exact 10.5. This holds for values of
// zero or more, since integer division cuts towards zero.
int Px(int dialogUnits, int base, int divisor)
{
    return (dialogUnits * base + divisor / 2) / divisor;
}

// Horizontal values count quarters of cx and vertical ones eighths of cy. Position and size are
// rounded separately, so a right edge can differ from rounding the sum: with cx 6, x = 1 and width
// 1 give 2 + 2 = 4 pixels, but 2 units together give 3.
QRect Expected(const Units& u, const DIALOG_CONTROL& c)
{
    return QRect(Px(c.x, u.cx, 4), Px(c.y, u.cy, 8), Px(c.cx, u.cx, 4), Px(c.cy, u.cy, 8));
}

TEST_F(PanelTest, EveryControlLiesWhereItsDialogUnitsSay)
{
    Load();
    Open();
    Units units = ExpectedUnits();
    // Tiny metrics would mean the font did not load properly, and the pixel comparisons below
    // would then prove nothing.
    ASSERT_GT(units.cx, 4);
    ASSERT_GT(units.cy, 10);
    for (int i = 0; i < Sheet().GetPageCount(); ++i)
    {
        // A page gets its window only when it is first shown, so it has to be active before its
        // widgets can be measured.
        ASSERT_TRUE(Sheet().SetActivePage(i));
        CPropertyPage& page = Page(i);
        const DIALOG_RESOURCE* resource = FindDialogTemplate(page.GetTemplateId());
        ASSERT_NE(resource, nullptr);
        // The templates are numbered in page order from 129, so page 4 must come from template
        // 133.
        EXPECT_EQ(resource->id, 129u + static_cast<unsigned>(i));
        QWidget* window = page.GetSafeHwnd();
        // QFontInfo reports the font actually in use, while QFont would only repeat the family
        // asked for. A substituted font would shift every size checked below.
        EXPECT_EQ(QFontInfo(window->font()).family(), QStringLiteral("DejaVu Sans"))
            << "the dialog font is not installed";
        QRect pageRect(QPoint(0, 0), window->size());
        EXPECT_EQ(window->size(),
                  QSize(Px(resource->cx, units.cx, 4), Px(resource->cy, units.cy, 8)));
        const auto& controls = page.GetControls();
        // The loop below indexes the template's controls and the page's controls with the same
        // counter, so a different count has to stop the test here.
        ASSERT_EQ(controls.size(), resource->controlCount);
        for (size_t c = 0; c < controls.size(); ++c)
        {
            const DIALOG_CONTROL& control = resource->controls[c];
            QWidget* widget = controls[c]->GetSafeHwnd();
            EXPECT_EQ(controls[c]->GetDlgCtrlID(), control.id);
            // A widget's geometry is relative to its parent, so it compares directly with template
            // coordinates, which start at the page's top left corner.
            EXPECT_EQ(widget->geometry(), Expected(units, control))
                << "page " << resource->caption << ", control " << c << " " << control.text;
            EXPECT_TRUE(pageRect.contains(widget->geometry()))
                << "page " << resource->caption << ", control " << c << " leaves the page";
            // Qt calls a widget visible only when its ancestors are shown too, which also needs
            // this page to be the active one.
            EXPECT_TRUE(widget->isVisible());
        }
    }
}

TEST_F(PanelTest, TabOrderIsTemplateOrder)
{
    Load();
    Open();
    for (int i = 0; i < Sheet().GetPageCount(); ++i)
    {
        ASSERT_TRUE(Sheet().SetActivePage(i));
        std::vector<QWidget*> stops;
        for (const auto& control : Page(i).GetControls())
        {
            // StrongFocus takes the focus by Tab and by click. Controls with another policy, such
            // as labels, are no stops and are left out of the expected order.
            if (control->GetSafeHwnd()->focusPolicy() == Qt::StrongFocus)
                stops.push_back(control->GetSafeHwnd());
        }
        ASSERT_FALSE(stops.empty());
        // The last stop has no successor on the page, so it is not tabbed from. Writing s + 1 <
        // size also avoids the unsigned wrap that size - 1 would have on an empty list.
        for (size_t s = 0; s + 1 < stops.size(); ++s)
        {
            // The focus is set afresh for each stop, so one wrong step does not make the following
            // ones fail as well.
            stops[s]->setFocus();
            QTest::keyClick(stops[s], Qt::Key_Tab);
            EXPECT_EQ(FocusWidget(), stops[s + 1]) << "page " << i << ", stop " << s;
        }
    }
}

TEST_F(PanelTest, CheckBoxesAreDrawnAboveTheirGroupBoxes)
{
    Load();
    Open();
    ClickTab(1);
    for (int id : {IDC_SINGLE_CHANNEL, IDC_DUAL_CHANNEL, IDC_ON_DEMAND_DUAL_CHANNEL, IDC_PASSWORDS,
                   IDC_SELF_RESET, IDC_ALLOW_STANDARD_AUTH})
    {
        QWidget* box = Control(Page(1), id);
        QPoint centre = box->geometry().center();
        // childAt returns the topmost child at a point. Were the group box stacked above, it would
        // be returned here in place of the check box.
        EXPECT_EQ(Page(1).GetSafeHwnd()->childAt(centre), box) << "control " << id;
    }
    // The fixture loads SelfReset as true, so a single click must leave the box clear.
    Click(Page(1), IDC_SELF_RESET);
    EXPECT_FALSE(Checked(Page(1), IDC_SELF_RESET)) << "a click through the group box reaches it";
}

TEST_F(PanelTest, SheetWindow)
{
    Load();
    Open();
    QWidget* window = Sheet().GetSafeHwnd();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Ostragate for OWA Configuration"));
    EXPECT_NE(Sheet().GetDlgItem(IDOK), nullptr);
    EXPECT_NE(Sheet().GetDlgItem(IDCANCEL), nullptr);
    EXPECT_NE(Sheet().GetDlgItem(ID_APPLY_NOW), nullptr);
    EXPECT_EQ(Sheet().GetDlgItem(IDHELP), nullptr) << "no Help button";
    // The absent button and the page flags are checked separately, because a page could still ask
    // for help through its own flags.
    for (int i = 0; i < Sheet().GetPageCount(); ++i)
        EXPECT_EQ(Page(i).m_psp.dwFlags & PSP_HASHELP, 0u);

    // The program icon, 16 x 16 in 16 colours, as the small icon.
    HICON icon = LoadIcon(AfxGetInstanceHandle(), MAKEINTRESOURCE(IDR_MAINFRAME));
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->width, 16);
    EXPECT_EQ(icon->height, 16);
    EXPECT_EQ(icon->colours, 16);
    // FALSE asks for the small icon and TRUE for the big one. Only the small one is set, and it
    // must be the very handle LoadIcon returned.
    EXPECT_EQ(Sheet().GetIcon(FALSE), icon);
    EXPECT_EQ(Sheet().GetIcon(TRUE), nullptr);
    ASSERT_FALSE(window->windowIcon().isNull());
    // The icon is read back through Qt to show that its pixels reached the window, not just its
    // handle.
    QImage shown = window->windowIcon().pixmap(16, 16).toImage();
    EXPECT_EQ(shown.size(), QSize(16, 16));
    EXPECT_EQ(shown.pixelColor(7, 1), QColor(0x00, 0x00, 0xFF)) << "the shield's blue";

    auto* bar = window->findChild<QTabBar*>();
    ASSERT_NE(bar, nullptr);
    QStringList tabs;
    for (int i = 0; i < bar->count(); ++i)
        tabs << bar->tabText(i);
    EXPECT_EQ(tabs, (QStringList{"Corvane Server", "Authentication", "Exclusions", "Inclusions",
                                 "Misc"}));
    // Opening the sheet creates the first page alone. The others must have no window until their
    // tab is clicked.
    EXPECT_EQ(bar->currentIndex(), 0);
    EXPECT_NE(Page(0).GetSafeHwnd(), nullptr);
    for (int i = 1; i < Sheet().GetPageCount(); ++i)
        EXPECT_EQ(Page(i).GetSafeHwnd(), nullptr) << "page " << i << " was created unseen";
    // Jumping over page 2 creates page 3 only, so pages are not filled in up to the chosen one.
    ClickTab(3);
    EXPECT_NE(Page(3).GetSafeHwnd(), nullptr);
    EXPECT_EQ(Page(2).GetSafeHwnd(), nullptr);
}

TEST_F(PanelTest, ModalRunEndsWithOk)
{
    Load();
    // This test builds its own sheet and does not call Open(), because DoModal creates the windows
    // itself and removes them at the end.
    CConfigDlg sheet(&Settings(), "modal");
    std::vector<int> shownPages;
    // The hook acts as the user during the modal run. It captures locals by reference, so the
    // previous hook has to be put back before they go out of scope.
    ModalLoopHook previous = SetModalLoopHook(
        [&](CWnd* dialog)
        {
            EXPECT_EQ(dialog, &sheet);
            EXPECT_TRUE(sheet.GetSafeHwnd()->isModal());
            // The page must be shown first, or its help box would not exist yet for GetDlgItem.
            sheet.SetActivePage(4);
            sheet.m_pageMisc.GetDlgItem(IDC_HELP_URL)->SetWindowText("https://new.example/");
            QTest::mouseClick(sheet.GetDlgItem(IDOK)->GetSafeHwnd(), Qt::LeftButton);
        });
    INT_PTR result = sheet.DoModal();
    SetModalLoopHook(std::move(previous));
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(sheet.GetSafeHwnd(), nullptr) << "the windows go when the modal run ends";
    EXPECT_EQ(sheet.m_pageMisc.GetSafeHwnd(), nullptr);
    // The sheet's windows are gone by now, so the typed text can only have come through the
    // settings object.
    EXPECT_EQ(Settings().GetHelpURL(), "https://new.example/");
}

TEST_F(PanelTest, EscapeCancelsAModalRun)
{
    Load();
    CConfigDlg sheet(&Settings(), "modal");
    ModalLoopHook previous = SetModalLoopHook(
        [&](CWnd*)
        {
            // An edit is left pending on purpose. Without it, an empty call list would not show
            // that Escape throws changes away.
            sheet.m_pageServer.GetDlgItem(IDC_SERVER)->SetWindowText("typed.example");
            QTest::keyClick(sheet.GetSafeHwnd(), Qt::Key_Escape);
        });
    INT_PTR result = sheet.DoModal();
    SetModalLoopHook(std::move(previous));
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_TRUE(Settings().Calls().empty());
}

TEST_F(PanelTest, EnterInAListBoxIsALineBreakAndElsewhereOk)
{
    Load();
    Open();
    ClickTab(2);
    // The shown list already ends in a line break, so one more Enter leaves two at the end. A
    // result of 0 means that the sheet has not been closed.
    TypeAtEnd(Page(2), IDC_EXCLUDED_ADDRESSES, "\n");
    EXPECT_EQ(Sheet().GetResult(), 0);
    EXPECT_EQ(Shown(Page(2), IDC_EXCLUDED_ADDRESSES), "10.0.0.5\n192.168.10.20\n\n");
    ClickTab(0);
    // In a single-line box the same key acts as the OK button and ends the sheet with IDOK.
    TypeAtEnd(Page(0), IDC_SERVER, "\n");
    EXPECT_EQ(Sheet().GetResult(), IDOK);
}

} // namespace

namespace
{

TEST_F(PanelTest, LoadingSetsTheTypingLimits)
{
    Load();
    Open();
    // Each row pairs a control with the page it lives on, because GetDlgItem looks only on the
    // page it is called for.
    struct
    {
        int page;
        int id;
        UINT limit;
    } limits[] = {{0, IDC_SERVER, 0},
                  {0, IDC_PORT, 0},
                  {0, IDC_SECRET, 0},
                  {1, IDC_IDLE_TIME, 0},
                  {1, IDC_USERNAME_HEADER, 16},
                  {2, IDC_EXCLUDED_ADDRESSES, 255},
                  {2, IDC_EXCLUDED_PATHS, 255},
                  {3, IDC_INCLUDED_PATHS, 255},
                  {4, IDC_DEFAULT_PATH, 255},
                  {4, IDC_LOGOUT_PATH, 255},
                  {4, IDC_VIRTUAL_WEB_PATH, 255},
                  {4, IDC_HELP_URL, 255},
                  {4, IDC_INTERNAL_OWA_HOST, 255}};
    for (const auto& row : limits)
    {
        // The edit box exists only once its page has been shown.
        ASSERT_TRUE(Sheet().SetActivePage(row.page));
        auto* edit = dynamic_cast<CEdit*>(Page(row.page).GetDlgItem(row.id));
        ASSERT_NE(edit, nullptr) << row.id;
        EXPECT_EQ(edit->GetLimitText(), row.limit) << "control " << row.id;
    }
}

TEST_F(PanelTest, LabelsSitAtTheTopOfTheirBoxesInTheDialogFont)
{
    Load();
    Open();
    // The first page exists as soon as the sheet is open, so its font serves as the reference for
    // the tab bar and the buttons.
    QFont dialogFont = Page(0).GetSafeHwnd()->font();
    for (int i = 0; i < Sheet().GetPageCount(); ++i)
    {
        ASSERT_TRUE(Sheet().SetActivePage(i));
        for (const auto& control : Page(i).GetControls())
        {
            // The cast yields null for edit boxes, check boxes and group boxes, so only text
            // labels are checked for alignment.
            if (auto* label = qobject_cast<QLabel*>(control->GetSafeHwnd()))
            {
                EXPECT_TRUE(label->alignment() & Qt::AlignTop) << label->text().toStdString();
                EXPECT_TRUE(label->alignment() & Qt::AlignLeft) << label->text().toStdString();
            }
        }
    }
    auto* bar = Sheet().GetSafeHwnd()->findChild<QTabBar*>();
    EXPECT_EQ(bar->font(), dialogFont) << "tabs and buttons use the pages' font";
    EXPECT_EQ(Sheet().GetDlgItem(IDOK)->GetSafeHwnd()->font(), dialogFont);
}

} // namespace
