// The dialog layer on real widgets: message boxes and their seam, the application object,
// dialogs from templates (controls, notifications, data exchange and validation, CR LF in
// multi-line boxes, typing limits), property sheets and their keyboard, and icons.
#include "platform/dialogs/Afx.h"
#include "platform/dialogs/DialogUnits.h"
#include "platform/text/StringResources.h"
#include "tests/support/MessageBoxLog.h"

#include <QApplication>
#include <QCheckBox>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <string>
#include <vector>

// This program's resources.
const STRING_RESOURCE* ModuleStringTable(size_t* count)
{
    // The table is static because the caller keeps the returned pointer after this function ends.
    // The message box tests expect these exact texts, and the title entry is what they and the
    // application object test see as "Sample Program".
    static const STRING_RESOURCE strings[] = {
        {101, "Something went wrong."},
        {AFX_IDS_APP_TITLE, "Sample Program"},
    };
    *count = std::size(strings);
    return strings;
}

namespace
{

// Template ids and control ids are looked up separately: the former in kDialogs, the latter within
// one dialog. That is why IDC_VALUE can appear on each of the page templates and IDC_NAME on both
// the sample dialog and the rich page.
enum
{
    IDD_SAMPLE = 300,
    IDD_PAGE_A = 301,
    IDD_PAGE_B = 302,
    IDD_PAGE_C = 303,
    IDD_PAGE_D = 304,
    IDC_NAME = 1001,
    IDC_LINES = 1002,
    IDC_NUMBER = 1003,
    IDC_FLAG = 1004,
    IDC_PICTURE = 1005,
    IDC_VALUE = 1010,
};

// Includes WS_TABSTOP, so an edit box that Tab must pass over, like the last one of kRichPage, has
// to spell out its styles instead of using this constant.
constexpr DWORD kEdit = WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL;
using K = ControlKind;

// Positions and sizes are in dialog units, not pixels. ControlsFromTheTemplate repeats the numbers
// of the IDC_NAME row and the 190 by 140 of the dialog, so a change here has to be made there too.
const DIALOG_CONTROL kSample[] = {
    {IDC_STATIC, K::Label, "Name:", 7, 7, 40, 8, SS_LEFT},
    {IDC_NAME, K::Edit, "", 50, 7, 100, 14, kEdit},
    {IDC_LINES, K::Edit, "", 7, 25, 143, 40,
     ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN | WS_VSCROLL | kEdit},
    {IDC_NUMBER, K::Edit, "", 50, 70, 100, 14, kEdit | ES_NUMBER},
    {IDC_STATIC, K::GroupBox, "Options", 7, 88, 143, 24, BS_GROUPBOX},
    {IDC_FLAG, K::CheckBox, "Flag", 12, 98, 60, 10, BS_AUTOCHECKBOX | WS_TABSTOP},
    {IDC_PICTURE, K::Icon, "", 160, 7, 21, 20, SS_ICON},
    {IDOK, K::DefPushButton, "OK", 46, 118, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP},
    {IDCANCEL, K::PushButton, "Cancel", 100, 118, 50, 14, BS_PUSHBUTTON | WS_TABSTOP},
};
// Shared by three page templates that differ in caption and size. ES_NUMBER keeps typed text to
// digits, so the page tests provoke a refusal with a number that is too large rather than with
// letters.
const DIALOG_CONTROL kPage[] = {
    {IDC_STATIC, K::Label, "Value:", 7, 7, 40, 8, SS_LEFT},
    {IDC_VALUE, K::Edit, "", 50, 7, 60, 14, kEdit | ES_NUMBER},
};

// A page with more than one stop for the Tab key: in template order an edit box, a label, a
// check box and an edit box that is no tab stop.
const DIALOG_CONTROL kRichPage[] = {
    {IDC_STATIC, K::Label, "Value:", 7, 7, 40, 8, SS_LEFT},
    {IDC_VALUE, K::Edit, "", 50, 7, 60, 14, kEdit | ES_NUMBER},
    {IDC_STATIC, K::Label, "Options:", 7, 25, 40, 8, SS_LEFT},
    {IDC_FLAG, K::CheckBox, "Flag", 50, 25, 60, 10, BS_AUTOCHECKBOX | WS_TABSTOP},
    {IDC_NAME, K::Edit, "", 50, 40, 60, 14, WS_BORDER | ES_AUTOHSCROLL},
};

// The second page is the largest of the three that the Sheet fixture adds, 160 by 60 against 120
// by 40. TheLargestPageSetsTheSize... relies on this: the page area must be exactly as large as
// that page.
const DIALOG_RESOURCE kDialogs[] = {
    {IDD_SAMPLE, "Sample", 190, 140, "MS Shell Dlg", 8, DS_MODALFRAME | WS_CAPTION, kSample,
     std::size(kSample)},
    {IDD_PAGE_A, "First", 120, 40, "MS Shell Dlg", 8, 0, kPage, std::size(kPage)},
    {IDD_PAGE_B, "Second", 160, 60, "MS Shell Dlg", 8, 0, kPage, std::size(kPage)},
    {IDD_PAGE_C, "Third", 120, 40, "MS Shell Dlg", 8, 0, kPage, std::size(kPage)},
    {IDD_PAGE_D, "Rich", 120, 60, "MS Shell Dlg", 8, 0, kRichPage, std::size(kRichPage)},
};

// Colours are written as red, green, blue from the high byte down, so 0xFF0000 is red. A row
// character is an index into this palette and '.' is a transparent pixel: "01" over "1." gives
// black and red on top, red and nothing below.
const DWORD kPalette[2] = {0x000000, 0xFF0000};
const char* const kRows[2] = {"01", "1."};
const ICON_RESOURCE kIcons[] = {{128, 2, 2, kPalette, 2, kRows}};

} // namespace

const DIALOG_RESOURCE* ModuleDialogTable(size_t* count)
{
    *count = std::size(kDialogs);
    // The arrays can stay in the unnamed namespace, but this function needs external linkage so
    // that the dialog layer can link to it. The arrays have static storage, so the pointer stays
    // valid.
    return kDialogs;
}

const ICON_RESOURCE* ModuleIconTable(size_t* count)
{
    *count = std::size(kIcons);
    return kIcons;
}

namespace
{

// ---------------------------------------------------------------------------------------------
// Message boxes and the application object

struct BoxRow
{
    // Button set and icon ORed into one value, as AfxMessageBox takes it. The test takes them
    // apart again with the two masks.
    UINT type;
    int answer;
};

class MessageBoxes : public testing::TestWithParam<BoxRow>
{
};

TEST_P(MessageBoxes, TheSeamSeesWhatWouldBeShownAndAnswers)
{
    const BoxRow& row = GetParam();
    // The log has to exist before the box is requested: while it lives, AfxMessageBox shows
    // nothing, records the request here and returns the answer given to the constructor.
    CMessageBoxLog log(row.answer);
    EXPECT_EQ(AfxMessageBox("Proceed?", row.type), row.answer);
    ASSERT_EQ(log.Boxes().size(), 1u);
    EXPECT_EQ(log.Boxes()[0].title, "Sample Program");
    EXPECT_EQ(log.Boxes()[0].text, "Proceed?");
    EXPECT_EQ(log.Boxes()[0].icon, row.type & MB_ICONMASK);
    // The two masks split one argument. MB_YESNO | MB_ICONQUESTION is 0x24, so the icon part is
    // 0x20 and the button part 0x04; a box that mixed them up would fail here for each row with a
    // nonzero button set.
    EXPECT_EQ(log.Boxes()[0].buttons, row.type & MB_TYPEMASK);
}

INSTANTIATE_TEST_SUITE_P(Icons, MessageBoxes,
                         testing::Values(BoxRow{MB_OK | MB_ICONERROR, IDOK},
                                         BoxRow{MB_OK | MB_ICONINFORMATION, IDOK},
                                         BoxRow{MB_YESNO | MB_ICONQUESTION, IDNO},
                                         BoxRow{MB_OKCANCEL | MB_ICONWARNING, IDCANCEL}));

TEST(MessageBox, TextFromTheStringTable)
{
    CMessageBoxLog log;
    AfxMessageBox(101, MB_ICONERROR);
    ASSERT_EQ(log.Boxes().size(), 1u);
    EXPECT_EQ(log.Boxes()[0].text, "Something went wrong.");
    EXPECT_EQ(log.Boxes()[0].icon, MB_ICONERROR);
}

struct DefaultButtonRow
{
    UINT type;
    int answer;
};

class ShownMessageBoxes : public testing::TestWithParam<DefaultButtonRow>
{
};

// A shown box (no seam) has the focus on its first button: Space, which presses the button that
// has the focus, answers with it.
TEST_P(ShownMessageBoxes, TheFirstButtonHasTheFocus)
{
    // AfxMessageBox does not return until the box is answered, so the key press cannot come after
    // it in the test. The timer fires inside the event loop that the box runs and presses the key
    // from there.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout,
                     [&poll]
                     {
                         QWidget* box = QApplication::activeModalWidget();
                         // The box may exist before it is active and has a focus widget. Until
                         // both hold, the tick does nothing and the next one, 10 ms later, looks
                         // again.
                         if (box == nullptr || !box->isActiveWindow() ||
                             QApplication::focusWidget() == nullptr)
                             return;
                         // Stopping comes before the key press, because Space closes the box and a
                         // further tick would press it again on whatever has the focus by then.
                         poll.stop();
                         QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
                     });
    poll.start(10);
    // Without an answerer a real box appears. The earlier one is kept and put back afterwards,
    // since the setting is shared by the tests of this program and would otherwise make later
    // boxes wait for a user.
    MessageBoxAnswerer previous = SetMessageBoxAnswerer(nullptr);
    EXPECT_EQ(AfxMessageBox("Proceed?", GetParam().type), GetParam().answer);
    SetMessageBoxAnswerer(std::move(previous));
}

INSTANTIATE_TEST_SUITE_P(Buttons, ShownMessageBoxes,
                         testing::Values(DefaultButtonRow{MB_OK | MB_ICONERROR, IDOK},
                                         DefaultButtonRow{MB_OKCANCEL | MB_ICONWARNING, IDOK},
                                         DefaultButtonRow{MB_YESNO | MB_ICONQUESTION, IDYES}));

// The details go behind the box's "Show Details..." button; without details there is none.
TEST(ShownMessageBox, DetailsBehindShowDetails)
{
    // The second round passes empty details, which must behave like no details: the box has an
    // empty detailed text and no extra button.
    for (const char* details : {"apache2.service could not be stopped: access denied.", ""})
    {
        SCOPED_TRACE(details);
        // A value that neither round expects. If the callback never reached the box, the
        // comparison would fail even in the round where the details are empty.
        QString detailedText = "unset";
        bool detailsButton = false;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout,
                         [&]
                         {
                             auto* box =
                                 qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                             if (box == nullptr || !box->isActiveWindow() ||
                                 QApplication::focusWidget() == nullptr)
                                 return;
                             poll.stop();
                             detailedText = box->detailedText();
                             // The button is found by the start of its label, and the flag gathers
                             // the result over the buttons, so its place among them does not
                             // matter.
                             for (QAbstractButton* button : box->buttons())
                                 detailsButton |= button->text().startsWith("Show Details");
                             // Space answers with the focused button. The expected IDOK therefore
                             // also shows that the focus is on OK and not on the details button.
                             QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
                         });
        poll.start(10);
        MessageBoxAnswerer previous = SetMessageBoxAnswerer(nullptr);
        EXPECT_EQ(AfxMessageBoxWithDetails(101, MB_OK | MB_ICONERROR, details), IDOK);
        SetMessageBoxAnswerer(std::move(previous));
        EXPECT_EQ(detailedText.toStdString(), details);
        EXPECT_EQ(detailsButton, *details != '\0');
    }
}

TEST(MessageBox, TheSeamSeesTheDetails)
{
    CMessageBoxLog log;
    // The box with details comes first and the plain one second, so the empty details of the
    // second entry show that nothing is carried over from one box to the next.
    AfxMessageBoxWithDetails(101, MB_ICONERROR, "why");
    AfxMessageBox(101, MB_ICONERROR);
    ASSERT_EQ(log.Boxes().size(), 2u);
    EXPECT_EQ(log.Boxes()[0].text, "Something went wrong.");
    EXPECT_EQ(log.Boxes()[0].details, "why");
    EXPECT_EQ(log.Boxes()[1].details, "");
}

class CSampleApp : public CWinApp
{
public:
    using CWinApp::CWinApp;
    // Returning FALSE makes AfxWinMain skip the message loop and go straight to ExitInstance, so
    // the test gets its exit code without anyone having to close a window.
    BOOL InitInstance() override
    {
        ++runs;
        AfxMessageBox("hello", MB_ICONINFORMATION);
        return FALSE;
    }
    int ExitInstance() override { return 7; }
    int runs = 0;
};

TEST(WinApp, TitleFromStringResourceAndInitInstanceRunOnce)
{
    CMessageBoxLog log;
    {
        // The inner block ends the application object's life before the test does. Constructing it
        // makes it the one AfxGetApp() returns, and destroying it must set that back to null. A
        // second object can then be made below.
        CSampleApp app;
        EXPECT_EQ(AfxGetApp(), &app);
        EXPECT_STREQ(app.m_pszAppName, "Sample Program");
        // The arguments are laid out as main() receives them: a writable name, then a null pointer
        // that is not counted in the 1 passed as argc.
        char name[] = "sample";
        char* argv[] = {name, nullptr};
        EXPECT_EQ(AfxWinMain(1, argv), 7) << "FALSE ends the program with ExitInstance's code";
        EXPECT_EQ(app.runs, 1);
        ASSERT_EQ(log.Boxes().size(), 1u);
        EXPECT_EQ(log.Boxes()[0].title, "Sample Program");
    }
    EXPECT_EQ(AfxGetApp(), nullptr);
    // A name given to the constructor takes precedence over the title from the string table, which
    // the first object used because it had none.
    CSampleApp named("Other Title");
    EXPECT_EQ(AfxGetAppName(), "Other Title");
}

// ---------------------------------------------------------------------------------------------
// A dialog from a template

class CSampleDlg : public CDialog
{
public:
    CSampleDlg() : CDialog(IDD_SAMPLE) {}
    CString m_strName = "start";
    CString m_strLines;
    UINT m_nNumber = 0;
    int m_bFlag = 0;
    // The limits are members so that the tests can count against them: 8 characters for the name,
    // and 12 for the lines, where a line break counts as two.
    int m_nNameLimit = 8;
    int m_nLinesLimit = 12;
    std::vector<std::string> events;

    // One function serves both directions: UpdateData(FALSE) writes the members into the controls,
    // UpdateData(TRUE) reads and checks them. Each DDV_ call must directly follow the DDX_ call of
    // its control, because a failed check puts the focus on the control exchanged last. While
    // writing, DDV_MaxChars also sets the typing limit of the box.
    void DoDataExchange(CDataExchange* pDX) override
    {
        DDX_Text(pDX, IDC_NAME, m_strName);
        DDV_MaxChars(pDX, m_strName, m_nNameLimit);
        DDX_Text(pDX, IDC_LINES, m_strLines);
        DDV_MaxChars(pDX, m_strLines, m_nLinesLimit);
        DDX_Text(pDX, IDC_NUMBER, m_nNumber);
        DDV_MinMaxUInt(pDX, m_nNumber, 0, 500);
        DDX_Check(pDX, IDC_FLAG, m_bFlag);
    }
    void OnOK() override
    {
        // Recorded before the base class runs, which reads the controls into the members and ends
        // the dialog. The entry is there even if that exchange refuses a value.
        events.push_back("OnOK");
        CDialog::OnOK();
    }
    void OnCancel() override
    {
        events.push_back("OnCancel");
        CDialog::OnCancel();
    }
    // Reached through the message map below when the user changes the control. The handlers do
    // nothing but leave a trace, so a test can compare both the number and the order of
    // notifications.
    void OnNameChange() { events.push_back("name"); }
    void OnLinesChange() { events.push_back("lines"); }
    void OnFlagClicked() { events.push_back("flag"); }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CSampleDlg, CDialog)
ON_EN_CHANGE(IDC_NAME, &CSampleDlg::OnNameChange)
ON_EN_CHANGE(IDC_LINES, &CSampleDlg::OnLinesChange)
ON_BN_CLICKED(IDC_FLAG, &CSampleDlg::OnFlagClicked)
END_MESSAGE_MAP()

QWidget* Widget(CWnd& dialog, int id) { return dialog.GetDlgItem(id)->GetSafeHwnd(); }

// Each test starts with the dialog open without a modal loop, so it can send keys and read widgets
// directly. The log is declared before the dialog and so outlives it: no box raised during the
// dialog's life can wait for a user.
class Dialog : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dialog.Create());
        QApplication::setActiveWindow(m_dialog.GetSafeHwnd());
        // Key presses and focusWidget() depend on the window being active, and activation arrives
        // through the event loop, so it is awaited here. A failed assertion in SetUp() keeps the
        // test body from running.
        ASSERT_TRUE(QTest::qWaitForWindowActive(m_dialog.GetSafeHwnd()));
    }
    // The accessors look the widget up on each call, so they stay correct after the dialog is
    // created again. The cast gives null if the template produced another kind of widget.
    QLineEdit* Name() { return qobject_cast<QLineEdit*>(Widget(m_dialog, IDC_NAME)); }
    QPlainTextEdit* Lines() { return qobject_cast<QPlainTextEdit*>(Widget(m_dialog, IDC_LINES)); }
    QLineEdit* Number() { return qobject_cast<QLineEdit*>(Widget(m_dialog, IDC_NUMBER)); }

    CMessageBoxLog m_boxes;
    CSampleDlg m_dialog;
};

TEST_F(Dialog, ControlsFromTheTemplate)
{
    ASSERT_NE(Name(), nullptr);
    ASSERT_NE(Lines(), nullptr);
    ASSERT_NE(Number(), nullptr);
    EXPECT_NE(qobject_cast<QCheckBox*>(Widget(m_dialog, IDC_FLAG)), nullptr);
    EXPECT_NE(qobject_cast<QLabel*>(Widget(m_dialog, IDC_PICTURE)), nullptr);
    auto* ok = qobject_cast<QPushButton*>(Widget(m_dialog, IDOK));
    ASSERT_NE(ok, nullptr);
    EXPECT_TRUE(ok->isDefault());
    EXPECT_EQ(m_dialog.GetSafeHwnd()->windowTitle(), QStringLiteral("Sample"));
    EXPECT_EQ(Name()->text(), QStringLiteral("start")) << "OnInitDialog shows the members";
    // QFontInfo names the font really in use, not the one asked for. The template asks for "MS
    // Shell Dlg", so this checks what that name is mapped to and needs the font to be installed.
    EXPECT_EQ(QFontInfo(m_dialog.GetSafeHwnd()->font()).family(), QStringLiteral("DejaVu Sans"));

    DialogBaseUnits units = GetDialogBaseUnits(m_dialog.GetSafeHwnd()->font());
    EXPECT_EQ(m_dialog.GetSafeHwnd()->size(), MapDialogRect(units, 0, 0, 190, 140).size());
    EXPECT_EQ(Name()->geometry(), MapDialogRect(units, 50, 7, 100, 14));
    // Horizontal units are quarters of the base width and vertical ones eighths of the base
    // height. With a base of 6 by 13, a width of 50 gives 50 * 6 / 4 = 75, and a height of 14
    // gives 22.75, rounded to 23. With 7 by 14 below, 1.75 becomes 2 and 5.25 becomes 5.
    EXPECT_EQ(MapDialogRect({6, 13}, 4, 8, 50, 14), QRect(6, 13, 75, 23));
    EXPECT_EQ(MapDialogRect({7, 14}, 1, 1, 3, 3), QRect(2, 2, 5, 5)) << "rounds half up";
}

TEST_F(Dialog, MultiLineBoxesSpeakCrLf)
{
    // The member holds CR LF while the widget holds a bare LF, so the text is converted on the way
    // in and again on the way out. Ctrl+End puts the typed "3" on the empty third line.
    m_dialog.m_strLines = "one\r\ntwo\r\n";
    m_dialog.UpdateData(FALSE);
    EXPECT_EQ(Lines()->toPlainText(), QStringLiteral("one\ntwo\n"));
    Lines()->setFocus();
    QTest::keyClick(Lines(), Qt::Key_End, Qt::ControlModifier);
    QTest::keyClicks(Lines(), "3");
    ASSERT_TRUE(m_dialog.UpdateData(TRUE));
    EXPECT_EQ(m_dialog.m_strLines, "one\r\ntwo\r\n3");
    // The length is that of the converted text, 3 + 2 + 3 + 2 + 1 = 11. The widget itself holds
    // only 9 characters.
    EXPECT_EQ(m_dialog.GetDlgItem(IDC_LINES)->GetWindowTextLength(), 11);
}

TEST_F(Dialog, TheTypingLimitCountsLineBreaksAsTwo)
{
    m_dialog.m_strLines = "abcdefgh"; // limit 12
    m_dialog.UpdateData(FALSE);
    // The limit was set by DDV_MaxChars during the UpdateData(FALSE) just above; nothing else in
    // the test sets it.
    EXPECT_EQ(static_cast<CEdit*>(m_dialog.GetDlgItem(IDC_LINES))->GetLimitText(), 12u);
    Lines()->setFocus();
    QTest::keyClick(Lines(), Qt::Key_End, Qt::ControlModifier);
    QTest::keyClick(Lines(), Qt::Key_Return); // 10
    QTest::keyClicks(Lines(), "ij");          // 12
    QTest::keyClicks(Lines(), "k");           // refused
    QTest::keyClick(Lines(), Qt::Key_Backspace);
    QTest::keyClick(Lines(), Qt::Key_Return); // 13: refused
    EXPECT_EQ(m_dialog.GetDlgItem(IDC_LINES)->GetWindowText(), "abcdefgh\r\ni");
    // Four edits got through: Return, "i", "j" and Backspace. The refused "k" and the refused
    // second Return must not be reported, nor the text set by the program.
    EXPECT_EQ(m_dialog.events, (std::vector<std::string>{"lines", "lines", "lines", "lines"}));
}

TEST_F(Dialog, ALongerTextSetByTheProgramIsShownWholeAndOnlyShortened)
{
    // Two characters over the limit. Text from the program is not cut, but from then on typing may
    // only shorten it: Backspace takes it from 10 to 9, and since 9 is still above 8, the next "x"
    // is refused as well.
    m_dialog.m_strName = "0123456789"; // limit 8
    m_dialog.UpdateData(FALSE);
    EXPECT_EQ(Name()->text(), QStringLiteral("0123456789"));
    Name()->setFocus();
    QTest::keyClick(Name(), Qt::Key_End);
    QTest::keyClicks(Name(), "x");
    EXPECT_EQ(Name()->text(), QStringLiteral("0123456789"));
    QTest::keyClick(Name(), Qt::Key_Backspace);
    EXPECT_EQ(Name()->text(), QStringLiteral("012345678"));
    QTest::keyClicks(Name(), "x");
    EXPECT_EQ(Name()->text(), QStringLiteral("012345678"));
    // Reading back applies the limit to the whole text, so the 9 characters that are left fail.
    // The user gets a message and the box with its text selected, ready to be typed over.
    EXPECT_FALSE(m_dialog.UpdateData(TRUE));
    ASSERT_EQ(m_boxes.Boxes().size(), 1u);
    EXPECT_EQ(m_boxes.Boxes()[0].text, "Enter no more than 8 characters.");
    EXPECT_EQ(QApplication::focusWidget(), Name());
    EXPECT_EQ(Name()->selectedText(), Name()->text()) << "the whole text is selected";
    EXPECT_EQ(m_dialog.events, (std::vector<std::string>{"name"})) << "only the accepted edit";
}

TEST_F(Dialog, DigitsOnlyRefusesOtherCharacters)
{
    Number()->setFocus();
    // Selects the "0" that the dialog shows for m_nNumber, so the typed characters replace it. Of
    // "4-2a.7", the digits 4, 2 and 7 remain.
    QTest::keyClick(Number(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(Number(), "4-2a.7");
    EXPECT_EQ(Number()->text(), QStringLiteral("427"));
}

// For an accepted text the message is null and not looked at; for a refused one the value is not
// looked at.
struct NumberRow
{
    const char* text;
    bool accepted;
    UINT value;
    const char* message;
};

class NumberExchange : public Dialog, public testing::WithParamInterface<NumberRow>
{
};

TEST_P(NumberExchange, ParsesOrNamesTheLimit)
{
    const NumberRow& row = GetParam();
    // Setting the text from the program bypasses the digits-only typing rule, which is how texts
    // such as "-1" or "12a" reach the parser at all.
    m_dialog.GetDlgItem(IDC_NUMBER)->SetWindowText(row.text);
    EXPECT_EQ(m_dialog.UpdateData(TRUE), row.accepted ? TRUE : FALSE);
    if (row.accepted)
    {
        EXPECT_TRUE(m_boxes.Boxes().empty());
        EXPECT_EQ(m_dialog.m_nNumber, row.value);
    }
    else
    {
        ASSERT_EQ(m_boxes.Boxes().size(), 1u);
        EXPECT_EQ(m_boxes.Boxes()[0].text, row.message);
        EXPECT_EQ(m_boxes.Boxes()[0].icon, MB_ICONWARNING);
        EXPECT_EQ(QApplication::focusWidget(), Number());
    }
}

// Two checks can refuse, and the message tells which. 4294967295 still fits a UINT, so it parses
// and fails the limit of 500. 4294967296 does not fit and gets this message; if it wrapped round
// to 0, it would be accepted.
const char* const kNotANumber = "Enter a whole number from 0 to 4294967295, digits only.";
INSTANTIATE_TEST_SUITE_P(
    Table, NumberExchange,
    testing::Values(NumberRow{"0", true, 0, nullptr}, NumberRow{"500", true, 500, nullptr},
                    NumberRow{" 42 ", true, 42, nullptr},
                    NumberRow{"501", false, 0, "Enter a whole number from 0 to 500."},
                    NumberRow{"4294967295", false, 0, "Enter a whole number from 0 to 500."},
                    NumberRow{"4294967296", false, 0, kNotANumber},
                    NumberRow{"", false, 0, kNotANumber}, NumberRow{"-1", false, 0, kNotANumber},
                    NumberRow{"+1", false, 0, kNotANumber}, NumberRow{"1 2", false, 0, kNotANumber},
                    NumberRow{"12a", false, 0, kNotANumber}));

TEST_F(Dialog, NotificationsComeFromTheUserOnly)
{
    m_dialog.m_strName = "set";
    m_dialog.m_strLines = "set\r\n";
    m_dialog.m_bFlag = 1;
    m_dialog.UpdateData(FALSE);
    // Neither the exchange nor a direct SetWindowText may call the handlers. Otherwise a dialog
    // that fills its own controls would take that for a change by the user.
    m_dialog.GetDlgItem(IDC_NAME)->SetWindowText("again");
    EXPECT_TRUE(m_dialog.events.empty());
    EXPECT_TRUE(qobject_cast<QCheckBox*>(Widget(m_dialog, IDC_FLAG))->isChecked());

    Name()->setFocus();
    QTest::keyClicks(Name(), "ab");
    QTest::mouseClick(Widget(m_dialog, IDC_FLAG), Qt::LeftButton);
    EXPECT_EQ(m_dialog.events, (std::vector<std::string>{"name", "name", "flag"}));
    // Validation passes because "again" plus "ab" is 7 characters, within the limit of 8. The
    // click turned the check box from 1 to 0, which the exchange brings back into m_bFlag.
    ASSERT_TRUE(m_dialog.UpdateData(TRUE));
    EXPECT_EQ(m_dialog.m_bFlag, 0);
}

TEST_F(Dialog, ButtonsEnterAndEscape)
{
    QTest::mouseClick(Widget(m_dialog, IDCANCEL), Qt::LeftButton);
    EXPECT_EQ(m_dialog.GetResult(), IDCANCEL);
    // The same object can be opened again once it has ended. Its events vector belongs to the
    // object and not to the window, so it gathers the three endings in order.
    ASSERT_TRUE(m_dialog.Create());
    QApplication::setActiveWindow(m_dialog.GetSafeHwnd());
    QTest::keyClick(Name(), Qt::Key_Return);
    EXPECT_EQ(m_dialog.GetResult(), IDOK) << "Enter presses the default button";
    ASSERT_TRUE(m_dialog.Create());
    QTest::keyClick(m_dialog.GetSafeHwnd(), Qt::Key_Escape);
    EXPECT_EQ(m_dialog.GetResult(), IDCANCEL);
    EXPECT_EQ(m_dialog.events, (std::vector<std::string>{"OnCancel", "OnOK", "OnCancel"}));
}

TEST(ModalDialog, RunsUntilEndedAndDestroysItsWindow)
{
    CMessageBoxLog log;
    CSampleDlg dialog;
    // The hook is called from within DoModal() while the dialog is on screen, which lets the test
    // look at a running modal dialog. The Enter it sends ends the dialog, and DoModal() then
    // returns.
    ModalLoopHook previous = SetModalLoopHook(
        [&](CWnd* running)
        {
            EXPECT_EQ(running, &dialog);
            EXPECT_TRUE(dialog.GetSafeHwnd()->isModal());
            EXPECT_TRUE(dialog.GetSafeHwnd()->isVisible());
            dialog.GetDlgItem(IDC_NAME)->SetWindowText("typed");
            QTest::keyClick(dialog.GetDlgItem(IDC_NAME)->GetSafeHwnd(), Qt::Key_Return);
        });
    EXPECT_EQ(dialog.DoModal(), IDOK);
    SetModalLoopHook(std::move(previous));
    EXPECT_EQ(dialog.GetSafeHwnd(), nullptr);
    EXPECT_EQ(dialog.GetDlgItem(IDC_NAME), nullptr);
    // The text survives the window because OnOK copied it into the member before the window was
    // destroyed. Controls cannot be asked any more, as the line above shows.
    EXPECT_EQ(dialog.m_strName, "typed");
}

TEST(ModalDialog, AMissingTemplateRunsNothing)
{
    // No entry of kDialogs has this id, so no window can be built, and DoModal() reports -1, which
    // is not a button id.
    CDialog dialog(999);
    EXPECT_EQ(dialog.DoModal(), -1);
}

// ---------------------------------------------------------------------------------------------
// Icons

TEST_F(Dialog, Icons)
{
    // A null instance asks for the system's icons and the program's own instance for those in
    // kIcons. An id that the chosen source does not have gives null, as with 1 here and 129 at the
    // end.
    HICON question = LoadIcon(nullptr, IDI_QUESTION);
    ASSERT_NE(question, nullptr);
    EXPECT_TRUE(IsSystemIcon(question));
    EXPECT_EQ(LoadIcon(nullptr, MAKEINTRESOURCE(1)), nullptr);
    // The handle travels as an integer through the message parameter. STM_GETICON must return the
    // very same handle, not one for an equal picture.
    m_dialog.GetDlgItem(IDC_PICTURE)->SendMessage(STM_SETICON, reinterpret_cast<WPARAM>(question));
    auto* picture = qobject_cast<QLabel*>(Widget(m_dialog, IDC_PICTURE));
    EXPECT_FALSE(picture->pixmap().isNull());
    EXPECT_EQ(m_dialog.GetDlgItem(IDC_PICTURE)->SendMessage(STM_GETICON),
              reinterpret_cast<LRESULT>(question));

    HICON own = LoadIcon(AfxGetInstanceHandle(), MAKEINTRESOURCE(128));
    ASSERT_NE(own, nullptr);
    EXPECT_FALSE(IsSystemIcon(own));
    m_dialog.SetIcon(own, FALSE);
    // The icon is fetched at its own size of 2 by 2, so scaling cannot blend the colours and each
    // pixel can be compared with its character in kRows.
    QImage image = m_dialog.GetSafeHwnd()->windowIcon().pixmap(2, 2).toImage();
    EXPECT_EQ(image.pixelColor(0, 0), QColor(0, 0, 0));
    EXPECT_EQ(image.pixelColor(1, 0), QColor(255, 0, 0));
    EXPECT_EQ(image.pixelColor(1, 1).alpha(), 0) << "'.' is transparent";
    EXPECT_EQ(LoadIcon(AfxGetInstanceHandle(), MAKEINTRESOURCE(129)), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Property sheets

std::vector<std::string> g_log;

// Each callback writes the page's name and a short word to the shared log, so a single list shows
// the order of calls across several pages. The entry is written before the base class acts, so a
// call that ends in a refusal is logged too.
class CLoggingPage : public CPropertyPage
{
public:
    CLoggingPage(UINT id, const char* name) : CPropertyPage(id), m_name(name) {}
    // Starts inside the allowed range of 1 to 9, so a page that nobody touched can be left and
    // applied without a message.
    UINT m_nValue = 5;
    bool m_bRefuseApply = false;

    void DoDataExchange(CDataExchange* pDX) override
    {
        DDX_Text(pDX, IDC_VALUE, m_nValue);
        DDV_MinMaxUInt(pDX, m_nValue, 1, 9);
    }
    BOOL OnInitDialog() override
    {
        g_log.push_back(m_name + ".init");
        return CPropertyPage::OnInitDialog();
    }
    BOOL OnSetActive() override
    {
        g_log.push_back(m_name + ".active");
        return CPropertyPage::OnSetActive();
    }
    BOOL OnKillActive() override
    {
        g_log.push_back(m_name + ".leave");
        // The base class runs the data exchange here, and its FALSE for an invalid value is what
        // keeps the sheet on this page.
        return CPropertyPage::OnKillActive();
    }
    BOOL OnApply() override
    {
        g_log.push_back(m_name + ".apply");
        if (m_bRefuseApply)
        {
            // The page may be hidden at this moment, since pages other than the current one are
            // applied as well. The focus set here must still be in place after the sheet has
            // brought the page to the front.
            FocusValue();
            return FALSE;
        }
        return CPropertyPage::OnApply();
    }
    void OnReset() override { g_log.push_back(m_name + ".reset"); }
    // Tells the sheet that this page has unsaved changes, which enables the Apply button.
    void OnChange() { SetModified(TRUE); }
    void FocusValue() { GetDlgItem(IDC_VALUE)->SetFocus(); }
    DECLARE_MESSAGE_MAP()

private:
    std::string m_name;
};

BEGIN_MESSAGE_MAP(CLoggingPage, CPropertyPage)
ON_EN_CHANGE(IDC_VALUE, &CLoggingPage::OnChange)
END_MESSAGE_MAP()

class Sheet : public testing::Test
{
protected:
    Sheet() : m_sheet("Sample Sheet")
    {
        // The log is global and outlives a test, so each fixture starts by emptying it.
        g_log.clear();
        m_sheet.AddPage(&m_a);
        m_sheet.AddPage(&m_b);
        m_sheet.AddPage(&m_c);
    }
    // Separate from the constructor so that a test can change flags before the windows are built,
    // and can open the sheet again after destroying it.
    void Open()
    {
        ASSERT_TRUE(m_sheet.Create());
        QApplication::setActiveWindow(m_sheet.GetSafeHwnd());
    }
    void Press(int id) { QTest::mouseClick(m_sheet.GetDlgItem(id)->GetSafeHwnd(), Qt::LeftButton); }
    // The page must have been shown before, since its controls do not exist until then.
    QLineEdit* Value(CPropertyPage& page)
    {
        return qobject_cast<QLineEdit*>(page.GetDlgItem(IDC_VALUE)->GetSafeHwnd());
    }

    CMessageBoxLog m_boxes;
    CLoggingPage m_a{IDD_PAGE_A, "a"};
    CLoggingPage m_b{IDD_PAGE_B, "b"};
    CLoggingPage m_c{IDD_PAGE_C, "c"};
    // Declared after the pages, so it is destroyed before them and the page pointers it was given
    // stay valid for its whole life.
    CPropertySheet m_sheet;
};

TEST_F(Sheet, PagesAreCreatedWhenFirstShownAndAppliedInOrder)
{
    Open();
    EXPECT_EQ(m_sheet.GetActiveIndex(), 0);
    EXPECT_EQ(m_b.GetSafeHwnd(), nullptr);
    m_sheet.SetActivePage(2);
    m_sheet.SetActivePage(0);
    EXPECT_EQ(m_c.GetCaption(), "Third");
    // Going to the third page first leaves "a", then creates and activates "c". On the way back
    // there is no second "a.init", because a page's window is kept while another page is shown.
    EXPECT_EQ(g_log, (std::vector<std::string>{"a.init", "a.active", "a.leave", "c.init",
                                               "c.active", "c.leave", "a.active"}));
    g_log.clear();
    EXPECT_FALSE(m_sheet.GetDlgItem(ID_APPLY_NOW)->IsWindowEnabled());
    Value(m_a)->setFocus();
    QTest::keyClicks(Value(m_a), "");
    m_c.SetModified(TRUE);
    EXPECT_TRUE(m_sheet.GetDlgItem(ID_APPLY_NOW)->IsWindowEnabled());
    m_c.SetModified(FALSE);
    EXPECT_FALSE(m_sheet.GetDlgItem(ID_APPLY_NOW)->IsWindowEnabled());
    m_c.SetModified(TRUE);
    Press(IDOK);
    // OK first leaves the current page, which validates it, and then applies the created pages in
    // sheet order. "a" is applied although it was not marked as modified; "b" is missing because
    // it was never shown.
    EXPECT_EQ(g_log, (std::vector<std::string>{"a.leave", "a.apply", "c.apply"}));
    EXPECT_EQ(m_sheet.GetResult(), IDOK);
}

TEST_F(Sheet, TheLargestPageSetsTheSizeAndHelpShowsWhileItsFlagIsSet)
{
    Open();
    CWnd* help = m_sheet.GetDlgItem(IDHELP);
    ASSERT_NE(help, nullptr) << "a sheet offers Help until the flag is cleared";
    EXPECT_TRUE(help->IsWindowEnabled());
    m_sheet.DestroyWindow();
    // The page's flag decides whether Help is enabled while that page is current; the sheet's
    // flag, cleared further down, decides whether the button exists. Both are changed while no
    // window is open, so the next Open() builds with them.
    m_b.m_psp.dwFlags &= ~PSP_HASHELP;
    Open();
    m_sheet.SetActivePage(1);
    EXPECT_FALSE(m_sheet.GetDlgItem(IDHELP)->IsWindowEnabled());
    QSize container = m_b.GetSafeHwnd()->parentWidget()->size();
    EXPECT_EQ(container, m_b.GetSafeHwnd()->size());
    m_sheet.DestroyWindow();
    m_sheet.m_psh.dwFlags &= ~PSH_HASHELP;
    Open();
    EXPECT_EQ(m_sheet.GetDlgItem(IDHELP), nullptr);
    EXPECT_NE(m_sheet.GetDlgItem(IDOK), nullptr);
    EXPECT_EQ(m_sheet.GetSafeHwnd()->windowTitle(), QStringLiteral("Sample Sheet"));
}

TEST_F(Sheet, ARefusingPageIsShownWithTheFocusOnItsControl)
{
    Open();
    m_sheet.SetActivePage(1);
    m_sheet.SetActivePage(2);
    m_b.m_bRefuseApply = true;
    m_c.SetModified(TRUE);
    g_log.clear();
    Press(ID_APPLY_NOW);
    // The current page "c" is left first, then applying goes from the first page on. It stops at
    // the refusal of "b", so there is no "c.apply", and "b" is activated instead. The result stays
    // 0 because the sheet is still open.
    EXPECT_EQ(g_log, (std::vector<std::string>{"c.leave", "a.apply", "b.apply", "b.active"}));
    EXPECT_EQ(m_sheet.GetActiveIndex(), 1);
    EXPECT_EQ(QApplication::focusWidget(), Value(m_b));
    EXPECT_EQ(m_sheet.GetResult(), 0);
}

TEST_F(Sheet, AnInvalidPageCannotBeLeft)
{
    Open();
    Value(m_a)->setFocus();
    QTest::keyClick(Value(m_a), Qt::Key_A, Qt::ControlModifier);
    // The selected 5 is replaced by 12, which the digits-only box accepts but the range of 1 to 9
    // does not. Typing also enables Apply through OnChange().
    QTest::keyClicks(Value(m_a), "12");
    EXPECT_TRUE(m_sheet.GetDlgItem(ID_APPLY_NOW)->IsWindowEnabled());
    EXPECT_FALSE(m_sheet.SetActivePage(1));
    EXPECT_EQ(m_sheet.GetActiveIndex(), 0);
    ASSERT_EQ(m_boxes.Boxes().size(), 1u);
    EXPECT_EQ(m_boxes.Boxes()[0].text, "Enter a whole number from 1 to 9.");
    EXPECT_EQ(m_boxes.Boxes()[0].title, "Sample Program");
    EXPECT_EQ(QApplication::focusWidget(), Value(m_a));
}

TEST_F(Sheet, CancelResetsTheCreatedPages)
{
    Open();
    m_sheet.SetActivePage(2);
    g_log.clear();
    QTest::keyClick(m_sheet.GetSafeHwnd(), Qt::Key_Escape);
    // Cancel does not leave the current page, so an invalid value cannot hold the sheet open. "b"
    // was never shown and has nothing to reset.
    EXPECT_EQ(g_log, (std::vector<std::string>{"a.reset", "c.reset"}));
    EXPECT_EQ(m_sheet.GetResult(), IDCANCEL);
}

TEST_F(Sheet, ModalRunGoesThroughTheHook)
{
    ModalLoopHook previous = SetModalLoopHook(
        [this](CWnd* running)
        {
            EXPECT_EQ(running, &m_sheet);
            m_sheet.PressButton(PSBTN_CANCEL);
        });
    EXPECT_EQ(m_sheet.DoModal(), IDCANCEL);
    SetModalLoopHook(std::move(previous));
    EXPECT_EQ(m_sheet.GetSafeHwnd(), nullptr);
    EXPECT_EQ(m_a.GetSafeHwnd(), nullptr);
}

// The keyboard of a sheet, with real key events on the focused widget.
class SheetKeyboard : public testing::Test
{
protected:
    SheetKeyboard() : m_sheet("Keys")
    {
        g_log.clear();
        m_sheet.AddPage(&m_rich);
        m_sheet.AddPage(&m_b);
        m_sheet.AddPage(&m_c);
        // Without Help the Tab order is just the tab strip, the page, OK, Cancel and Apply, which
        // the tests below walk through step by step.
        m_sheet.m_psh.dwFlags &= ~PSH_HASHELP;
    }
    void Open()
    {
        ASSERT_TRUE(m_sheet.Create());
        QApplication::setActiveWindow(m_sheet.GetSafeHwnd());
        ASSERT_TRUE(QTest::qWaitForWindowActive(m_sheet.GetSafeHwnd()));
    }
    QWidget* TabStrip() { return m_sheet.GetSafeHwnd()->findChild<QTabBar*>(); }
    QWidget* Button(int id) { return m_sheet.GetDlgItem(id)->GetSafeHwnd(); }
    static QWidget* Focus() { return QApplication::focusWidget(); }
    // Presses a key where the focus is and says where the focus went.
    static QWidget* Press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        // The focus is read again after the key, because the key may have moved it or closed the
        // window. With no focus at all the result is null, so the caller's comparison fails
        // instead of the program crashing.
        QWidget* target = Focus();
        if (target == nullptr)
            return nullptr;
        QTest::keyClick(target, key, modifiers);
        return Focus();
    }

    CMessageBoxLog m_boxes;
    CLoggingPage m_rich{IDD_PAGE_D, "rich"};
    CLoggingPage m_b{IDD_PAGE_B, "b"};
    CLoggingPage m_c{IDD_PAGE_C, "c"};
    CPropertySheet m_sheet;
};

TEST_F(SheetKeyboard, OpensWithTheFocusOnTheTabStrip)
{
    Open();
    EXPECT_EQ(Focus(), TabStrip());
    EXPECT_TRUE(m_sheet.GetSafeHwnd()->testAttribute(Qt::WA_KeyboardFocusChange))
        << "the focus is drawn from the start";
    EXPECT_EQ(Press(Qt::Key_Right), TabStrip());
    EXPECT_EQ(m_sheet.GetActiveIndex(), 1) << "the arrow keys on the tab strip change pages";
}

TEST_F(SheetKeyboard, EnterIsOkOrTheFocusedButtonAndEscIsCancel)
{
    Open();
    g_log.clear();
    Press(Qt::Key_Return);
    EXPECT_EQ(m_sheet.GetResult(), IDOK) << "Enter on the tab strip";
    Open();
    Button(IDCANCEL)->setFocus(Qt::TabFocusReason);
    Press(Qt::Key_Return);
    EXPECT_EQ(m_sheet.GetResult(), IDCANCEL) << "Enter on a focused button presses it";
    Open();
    Press(Qt::Key_Tab);
    Press(Qt::Key_Escape);
    EXPECT_EQ(m_sheet.GetResult(), IDCANCEL) << "Esc in an edit box";
    // The log was cleared after the first Open(), so it begins with the OK round. Each later round
    // starts with a new "rich.init", since closing the sheet destroys its page windows, and both
    // cancelled rounds end in a reset without a leave.
    EXPECT_EQ(g_log,
              (std::vector<std::string>{"rich.leave", "rich.apply", "rich.init", "rich.active",
                                        "rich.reset", "rich.init", "rich.active", "rich.reset"}));
}

TEST_F(SheetKeyboard, ModalSheetOpensWithTheFocusOnTheTabStrip)
{
    bool onTabStrip = false;
    ModalLoopHook previous = SetModalLoopHook(
        [&](CWnd*)
        {
            // Asks the sheet's own window for its focus widget rather than the application,
            // because the application has none until the window is active. The value is stored and
            // checked after the hook has been put back.
            onTabStrip = m_sheet.GetSafeHwnd()->focusWidget() == TabStrip();
            m_sheet.PressButton(PSBTN_CANCEL);
        });
    m_sheet.DoModal();
    SetModalLoopHook(std::move(previous));
    EXPECT_TRUE(onTabStrip);
}

TEST_F(SheetKeyboard, TabGoesThroughThePageInTemplateOrderThenOkCancelApplyAndBack)
{
    Open();
    QWidget* value = m_rich.GetDlgItem(IDC_VALUE)->GetSafeHwnd();
    QWidget* flag = m_rich.GetDlgItem(IDC_FLAG)->GetSafeHwnd();
    // Apply is disabled until a page changes: Tab passes it over.
    EXPECT_EQ(Press(Qt::Key_Tab), value);
    EXPECT_EQ(Press(Qt::Key_Tab), flag) << "labels and boxes without a tab stop are passed over";
    EXPECT_EQ(Press(Qt::Key_Tab), Button(IDOK));
    EXPECT_EQ(Press(Qt::Key_Tab), Button(IDCANCEL));
    EXPECT_EQ(Press(Qt::Key_Tab), TabStrip());
    // Marking the page enables Apply, so going backwards from the tab strip now meets it first. Qt
    // reports Shift+Tab as the key Backtab with the Shift modifier.
    m_rich.SetModified(TRUE);
    EXPECT_EQ(Press(Qt::Key_Backtab, Qt::ShiftModifier), Button(ID_APPLY_NOW));
    EXPECT_EQ(Press(Qt::Key_Backtab, Qt::ShiftModifier), Button(IDCANCEL));
    EXPECT_EQ(Press(Qt::Key_Backtab, Qt::ShiftModifier), Button(IDOK));
    EXPECT_EQ(Press(Qt::Key_Backtab, Qt::ShiftModifier), flag);
    EXPECT_EQ(Press(Qt::Key_Backtab, Qt::ShiftModifier), value);
    EXPECT_EQ(Press(Qt::Key_Backtab, Qt::ShiftModifier), TabStrip());

    // A page created later takes its place in the ring; the hidden page's controls drop out.
    EXPECT_EQ(Press(Qt::Key_Right), TabStrip());
    ASSERT_EQ(m_sheet.GetActiveIndex(), 1);
    EXPECT_EQ(Press(Qt::Key_Tab), m_b.GetDlgItem(IDC_VALUE)->GetSafeHwnd());
    EXPECT_EQ(Press(Qt::Key_Tab), Button(IDOK));
}

TEST_F(SheetKeyboard, CtrlTabAndCtrlPageKeysChangePagesFromAnywhere)
{
    Open();
    EXPECT_EQ(Press(Qt::Key_Tab, Qt::ControlModifier), TabStrip());
    EXPECT_EQ(m_sheet.GetActiveIndex(), 1);
    // From an edit box of the page the focus goes to the tab strip with the page.
    QWidget* valueB = m_b.GetDlgItem(IDC_VALUE)->GetSafeHwnd();
    EXPECT_EQ(Press(Qt::Key_Tab), valueB);
    EXPECT_EQ(Press(Qt::Key_PageDown, Qt::ControlModifier), TabStrip());
    EXPECT_EQ(m_sheet.GetActiveIndex(), 2);
    EXPECT_EQ(Press(Qt::Key_PageDown, Qt::ControlModifier), TabStrip());
    EXPECT_EQ(m_sheet.GetActiveIndex(), 0) << "past the last page comes the first";
    EXPECT_EQ(Press(Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier), TabStrip());
    EXPECT_EQ(m_sheet.GetActiveIndex(), 2);
    // From a button of the sheet the focus stays on the button.
    Button(IDCANCEL)->setFocus(Qt::TabFocusReason);
    EXPECT_EQ(Press(Qt::Key_PageUp, Qt::ControlModifier), Button(IDCANCEL));
    EXPECT_EQ(m_sheet.GetActiveIndex(), 1);
    // The pages visited are 0, 1, 2, 0, 2 and 1. Each has a single ".init", at its first visit;
    // later visits only activate it. No message appears, because the untouched value 5 passes the
    // check at each departure.
    EXPECT_EQ(g_log, (std::vector<std::string>{"rich.init", "rich.active", "rich.leave", "b.init",
                                               "b.active", "b.leave", "c.init", "c.active",
                                               "c.leave", "rich.active", "rich.leave", "c.active",
                                               "c.leave", "b.active"}));
    EXPECT_TRUE(m_boxes.Boxes().empty());
}

TEST_F(SheetKeyboard, APageWithABadValueKeepsThePageAndTheFocus)
{
    Open();
    QWidget* value = m_rich.GetDlgItem(IDC_VALUE)->GetSafeHwnd();
    EXPECT_EQ(Press(Qt::Key_Tab), value);
    // Reaching the box with Tab selects its 5, so the digits replace it. After the refusal the
    // text is selected again, which also shows that it is "12" and not "512".
    QTest::keyClicks(value, "12");
    EXPECT_EQ(Press(Qt::Key_Tab, Qt::ControlModifier), value);
    EXPECT_EQ(m_sheet.GetActiveIndex(), 0);
    EXPECT_EQ(m_boxes.Texts(), (std::vector<std::string>{"Enter a whole number from 1 to 9."}));
    EXPECT_EQ(qobject_cast<QLineEdit*>(value)->selectedText(), QStringLiteral("12"));
}

TEST_F(SheetKeyboard, PageKeysOfOtherWindowsAreLeftAlone)
{
    Open();
    CSampleDlg other;
    ASSERT_TRUE(other.Create());
    // Both windows are open at once, and the keys go to the dialog. The sheet must act on its page
    // keys only when they are meant for its own window, so it stays on its first page.
    QApplication::setActiveWindow(other.GetSafeHwnd());
    QWidget* name = other.GetDlgItem(IDC_NAME)->GetSafeHwnd();
    name->setFocus();
    QTest::keyClick(name, Qt::Key_Tab, Qt::ControlModifier);
    QTest::keyClick(name, Qt::Key_PageDown, Qt::ControlModifier);
    EXPECT_EQ(m_sheet.GetActiveIndex(), 0);
}

TEST(SheetLifetime, PagesMayGoBeforeOrAfterTheirSheet)
{
    CMessageBoxLog log;
    // Held by a pointer so that the test can choose the moment the sheet goes: after one page and
    // before the other.
    auto sheet = std::make_unique<CPropertySheet>("x");
    {
        CLoggingPage page(IDD_PAGE_A, "p");
        sheet->AddPage(&page);
        ASSERT_TRUE(sheet->Create());
    }
    // The page took itself out of the sheet when it was destroyed at the end of the block, even
    // though its window was open, so the sheet keeps no pointer to it.
    EXPECT_EQ(sheet->GetPageCount(), 0);
    CLoggingPage later(IDD_PAGE_A, "q");
    sheet->AddPage(&later);
    // The opposite order: the sheet goes first and has to clear the page's link to it, or the page
    // would later refer to a destroyed sheet.
    sheet.reset();
    EXPECT_EQ(later.GetSheet(), nullptr);
}

} // namespace
