// One run of the program each, on real widgets: the administrator check, the sheet with its
// caption and icon, what is saved after OK, Cancel and Apply, the restart question, the restart
// over the fake systemd, and a save that fails.
#include "configtool/CConfigDlg.h"
#include "configtool/COstrapanel.h"
#include "configtool/CRestartDlg.h"
#include "configtool/resource.h"
#include "platform/dialogs/DialogResources.h"
#include "settings/CLocalSettings.h"
#include "tests/configtool/RestartRows.h"
#include "tests/service/FakeSystemd.h"
#include "tests/support/MessageBoxLog.h"
#include "tests/support/TempDirectory.h"

#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace
{

// Expected as the title of the message boxes, as the start of the sheet's caption and as the
// prefix of the lines on standard error.
const char kTitle[] = "Ostragate for OWA Configuration";
// The user id the tests switch to with seteuid when the program has to run without root's rights.
const uid_t kNobody = 65534;

// The layout matters as well as the values: the unreadable file test cuts this text at "IdleTime"
// and at "900" and expects exact line and column numbers, and the revocation test inserts a line
// before "  </Corvane>". Another indent or another order of the properties moves those positions.
const char kConfig[] = R"(<?xml version="1.0"?>
<configuration>
  <Corvane>
    <property name="Server" value="auth.example.org"/>
    <property name="Port" value="8443"/>
    <property name="IdleTime" value="900"/>
    <property name="UsernameHeader" value="X-User"/>
    <property name="ExcludedPaths" value="/public/;/status"/>
    <property name="CookieSecret" value="0123456789abcdef0123456789abcdef"/>
  </Corvane>
</configuration>
)";

// The program, with its config.xml in a directory of the test's.
class CTestPanel : public COstrapanel
{
public:
    explicit CTestPanel(const std::string& dir) : m_strDir(dir.c_str()) {}

protected:
    // The one thing that differs from the real program: the settings are looked for in the test's
    // directory. The rest of the run goes through COstrapanel unchanged.
    CString SettingsLocation() const override { return m_strDir; }

private:
    CString m_strDir;
};

// Returns null when the dialog has no such control. The callers below assert on it, so a wrong id
// fails with its number instead of crashing in QTest.
QWidget* Widget(CWnd* dialog, int id)
{
    CWnd* control = dialog->GetDlgItem(id);
    return control != nullptr ? control->GetSafeHwnd() : nullptr;
}

// Returns void because the ASSERT macros leave the function with a plain return. A failed
// assertion ends this helper only; the calling test or lambda carries on.
void Click(CWnd* dialog, int id)
{
    QWidget* button = Widget(dialog, id);
    ASSERT_NE(button, nullptr) << id;
    QTest::mouseClick(button, Qt::LeftButton);
}

void ClickTab(CConfigDlg& sheet, int index)
{
    auto* tabs = sheet.GetSafeHwnd()->findChild<QTabBar*>();
    ASSERT_NE(tabs, nullptr);
    QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(index).center());
    // Without this check a click that changed nothing would go unnoticed, and the typing that
    // follows would go to a page that is not shown.
    ASSERT_EQ(sheet.GetActiveIndex(), index);
}

// Selects what the box holds and types `text` over it.
void Retype(CWnd* page, int id, const QString& text)
{
    QWidget* box = Widget(page, id);
    ASSERT_NE(box, nullptr) << id;
    box->setFocus();
    // Ctrl+A selects the old text and the first typed key replaces it. With an empty text no key
    // follows and the box keeps what it held.
    QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(box, text);
}

// Adds a line at the end of a multi-line box.
void AddLine(CWnd* page, int id, const QString& text)
{
    QWidget* box = Widget(page, id);
    ASSERT_NE(box, nullptr) << id;
    box->setFocus();
    // Ctrl+End goes to the end of the whole text, then Return opens the new line. With the
    // fixture's paths "/public/" and "/status", adding "/help/" gives three lines, saved as
    // "/public/;/status;/help/".
    QTest::keyClick(box, Qt::Key_End, Qt::ControlModifier);
    QTest::keyClick(box, Qt::Key_Return);
    QTest::keyClicks(box, text);
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What the tests compare to tell whether a file was written. The bytes show a changed content; the
// inode also shows a file replaced by a new one with the same content. Times and permissions are
// not part of it, so a chmod by a test does not count as a write.
struct FileState
{
    std::string bytes;
    ino_t inode = 0;
    bool operator==(const FileState&) const = default;
};

FileState StateOf(const std::string& path)
{
    // Zeroed first, so that for a path that does not exist the inode is 0 and not a leftover
    // value.
    struct stat st
    {
    };
    stat(path.c_str(), &st);
    return {ReadFile(path), st.st_ino};
}

// One run of the program: what the user does on the sheet, the answer to the restart question,
// and what the run showed.
class ProgramRun : public testing::Test
{
protected:
    // The stream is closed at the end of the statement, so the file is complete before a test
    // takes its state or runs the program. Tests that need another content write over it.
    ProgramRun() : m_dir("program-run") { std::ofstream(ConfigPath()) << kConfig; }
    // The hook captures `this`, so it must not outlive the fixture. Run clears it too, but only
    // when it gets to its end.
    ~ProgramRun() override { SetModalLoopHook(nullptr); }

    std::string ConfigPath() const { return m_dir.File("config.xml"); }

    // Runs the program; `onSheet` works the sheet and closes it, `restartAnswer` closes the
    // restart question (IDOK: Restart, IDCANCEL: Skip).
    void Run(std::function<void(CConfigDlg&)> onSheet, int restartAnswer = IDCANCEL)
    {
        // The program opens its dialogs itself, so the test gets at them only through this hook,
        // which is handed each dialog as it goes modal. The dialog's type decides what happens:
        // the sheet is noted down and then worked by `onSheet`, the restart question is noted and
        // answered, and anything else fails the test.
        SetModalLoopHook(
            [this, onSheet, restartAnswer](CWnd* dialog)
            {
                if (auto* sheet = dynamic_cast<CConfigDlg*>(dialog))
                {
                    ++m_sheets;
                    // Caption, icons and buttons are read before `onSheet` runs, because that
                    // callback closes the sheet.
                    m_caption = sheet->GetSafeHwnd()->windowTitle().toStdString();
                    m_sheetIcon = !sheet->GetSafeHwnd()->windowIcon().isNull();
                    m_smallIcon = sheet->GetIcon(FALSE);
                    m_bigIcon = sheet->GetIcon(TRUE);
                    for (auto* button : sheet->GetSafeHwnd()->findChildren<QPushButton*>())
                        m_buttons.push_back(button->text().toStdString());
                    onSheet(*sheet);
                }
                else if (auto* restart = dynamic_cast<CRestartDlg*>(dialog))
                {
                    ++m_questions;
                    m_questionCaption = restart->GetSafeHwnd()->windowTitle().toStdString();
                    // The icon belongs to the static control on the dialog, so it is asked for
                    // with STM_GETICON; the number that comes back is the handle.
                    m_questionIcon = reinterpret_cast<HICON>(
                        restart->GetDlgItem(IDC_RESTART_ICON)->SendMessage(STM_GETICON));
                    // Has to be set before the click, because with IDOK the click is what begins
                    // the restart.
                    restart->m_wait = {std::chrono::milliseconds(50), std::chrono::seconds(5)};
                    Click(restart, restartAnswer);
                }
                else
                {
                    ADD_FAILURE() << "an unexpected dialog";
                }
            });
        CTestPanel app(m_dir.Path());
        // The whole run happens inside this call: the check for root, the sheet, the save and the
        // question, with the hook acting as the user. FALSE is expected after success and failure
        // alike, and so is the cleared settings pointer below.
        EXPECT_EQ(app.InitInstance(), FALSE);
        EXPECT_EQ(app.m_pSettings, nullptr);
        SetModalLoopHook(nullptr);
    }

    CTempDirectory m_dir;
    CMessageBoxLog m_boxes;
    // Run only adds to the two counters. A test with several runs sets them back itself, or counts
    // on the value the run before left.
    int m_sheets = 0;
    int m_questions = 0;
    std::string m_caption;
    bool m_sheetIcon = false;
    HICON m_smallIcon = nullptr;
    HICON m_bigIcon = nullptr;
    // Grows with each sheet shown and is not cleared, so it can be compared with a fixed list only
    // after a single run.
    std::vector<std::string> m_buttons;
    std::string m_questionCaption;
    HICON m_questionIcon = nullptr;
};

// One row of the save table: what the user does on the sheet, and what must be true of the file
// and of the restart question afterwards. `written` and `question` are separate because some
// changes are saved without a restart being offered.
struct FlowRow
{
    const char* what;
    std::function<void(CConfigDlg&)> user;
    bool written;
    bool question;
    const char* property; // a property the file then holds, "Name=value"; null: none checked
};

// A plain text search, not an XML parse: it relies on the name standing right before the value
// with one space between. For Port it looks for name="Port" value=" and returns what stands before
// the next quote, such as 8444. Entities in the value are not decoded. "<missing>" keeps an absent
// property apart from an empty one.
std::string Property(const std::string& text, const std::string& name)
{
    std::string key = "name=\"" + name + "\" value=\"";
    size_t at = text.find(key);
    if (at == std::string::npos)
        return "<missing>";
    at += key.size();
    return text.substr(at, text.find('"', at) - at);
}

} // namespace

// Shows which edits reach the file and which of them bring up the restart question. The port alone
// is saved without a question; the idle time and the excluded paths ask. Cancel drops what was
// typed since the last Apply, but what Apply saved stays, and the question still follows if that
// change called for it.
TEST_F(ProgramRun, SaveAndRestartQuestionTable)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the program runs only for root";
    const FlowRow rows[] = {
        {"OK without an edit, only the first page shown",
         [](CConfigDlg& sheet) { Click(&sheet, IDOK); }, false, false, nullptr},
        {"a Server page change",
         [](CConfigDlg& sheet)
         {
             Retype(&sheet.m_pageServer, IDC_PORT, "8444");
             Click(&sheet, IDOK);
         },
         true, false, "Port=8444"},
        {"a changed idle time",
         [](CConfigDlg& sheet)
         {
             ClickTab(sheet, 1);
             Retype(&sheet.m_pageAuthentication, IDC_IDLE_TIME, "1200");
             Click(&sheet, IDOK);
         },
         true, true, "IdleTime=1200"},
        {"Exclusions shown, then OK",
         [](CConfigDlg& sheet)
         {
             // No value changes here, yet a write and the question are expected from showing the
             // page alone. The property has the same value before and after, so the write shows
             // only in the comparison of bytes and inode.
             ClickTab(sheet, 2);
             Click(&sheet, IDOK);
         },
         true, true, "ExcludedPaths=/public/;/status"},
        {"Cancel",
         [](CConfigDlg& sheet)
         {
             Retype(&sheet.m_pageServer, IDC_PORT, "8444");
             ClickTab(sheet, 1);
             Retype(&sheet.m_pageAuthentication, IDC_IDLE_TIME, "1200");
             Click(&sheet, IDCANCEL);
         },
         false, false, nullptr},
        {"Cancel after Apply of an idle time: Apply took effect",
         [](CConfigDlg& sheet)
         {
             ClickTab(sheet, 1);
             Retype(&sheet.m_pageAuthentication, IDC_IDLE_TIME, "1200");
             Click(&sheet, ID_APPLY_NOW);
             // 1200 is applied and 1500 is typed after it. Cancel loses only the 1500, so the file
             // must hold 1200.
             Retype(&sheet.m_pageAuthentication, IDC_IDLE_TIME, "1500");
             Click(&sheet, IDCANCEL);
         },
         true, true, "IdleTime=1200"},
        {"Cancel after Apply of a Server change",
         [](CConfigDlg& sheet)
         {
             Retype(&sheet.m_pageServer, IDC_PORT, "8444");
             Click(&sheet, ID_APPLY_NOW);
             Click(&sheet, IDCANCEL);
         },
         true, false, "Port=8444"},
        {"a new excluded path",
         [](CConfigDlg& sheet)
         {
             ClickTab(sheet, 2);
             AddLine(&sheet.m_pageExclusions, IDC_EXCLUDED_PATHS, "/help/");
             Click(&sheet, IDOK);
         },
         true, true, "ExcludedPaths=/public/;/status;/help/"},
    };
    for (const FlowRow& row : rows)
    {
        SCOPED_TRACE(row.what);
        // Each row starts from the same text. Writing it truncates the file that is there, so the
        // state has to be taken after this line, or the reset itself would look like a write by
        // the program.
        std::ofstream(ConfigPath()) << kConfig;
        FileState before = StateOf(ConfigPath());
        m_sheets = m_questions = 0;
        m_boxes.Clear();
        // The restart answer is left at its default, Skip, so a row that brings up the question
        // does not go on to restart a service.
        Run(row.user);
        EXPECT_EQ(m_sheets, 1);
        EXPECT_EQ(m_questions, row.question ? 1 : 0);
        // The text after << is evaluated only when the expectation fails, so Texts()[0] is reached
        // only if there is a box.
        EXPECT_TRUE(m_boxes.Boxes().empty()) << m_boxes.Texts()[0];
        FileState after = StateOf(ConfigPath());
        EXPECT_EQ(after != before, row.written);
        if (row.property != nullptr)
        {
            std::string property(row.property);
            // Splits at the first '=': "Port=8444" gives the name Port and the value 8444.
            size_t eq = property.find('=');
            EXPECT_EQ(Property(after.bytes, property.substr(0, eq)), property.substr(eq + 1));
        }
    }
}

// A config.xml that is there but cannot be read holds someone's settings: the program says
// where and why, shows no sheet, asks nothing and never writes, so nothing can save the defaults
// over it. A missing file is the first run: the sheet starts from the defaults and OK creates it.
TEST_F(ProgramRun, UnreadableFileTellsWhereAndWhyAndIsNeverWritten)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the program runs only for root";
    const std::string config = kConfig;
    struct Row
    {
        const char* what;
        std::function<void()> make;
        const char* reason;
    };
    const Row rows[] = {
        {"cut in an element",
         [&] { std::ofstream(ConfigPath()) << config.substr(0, config.find("IdleTime") - 8); },
         "it is not well-formed XML (Error parsing start element tag) at line 6, column 12"},
        {"cut in an attribute",
         [&] { std::ofstream(ConfigPath()) << config.substr(0, config.find("900")); },
         "it is not well-formed XML (Error parsing element attribute) at line 6, column 37"},
        {"empty", [&] { std::ofstream(ConfigPath()) << ""; },
         "it is not well-formed XML (No document element found) at line 1, column 1"},
        {"a directory",
         [&]
         {
             std::filesystem::remove(ConfigPath());
             std::filesystem::create_directory(ConfigPath());
         },
         "it is a directory"},
        {"another document", [&] { std::ofstream(ConfigPath()) << "<html/>"; },
         "it is not a settings file (its document element is <html>, not <configuration>)"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        // Takes away what the row before left. remove_all also handles the row that puts a
        // directory there; the next row could not write its file over that.
        std::filesystem::remove_all(ConfigPath());
        row.make();
        FileState before = StateOf(ConfigPath());
        m_sheets = m_questions = 0;
        m_boxes.Clear();
        Run(
            [](CConfigDlg& sheet)
            {
                // Should the sheet appear after all, the callback still edits and saves, so the
                // comparison of the file below would show the damage as well.
                ADD_FAILURE() << "the sheet was shown";
                Retype(&sheet.m_pageServer, IDC_PORT, "8444");
                Click(&sheet, IDOK);
            });
        EXPECT_EQ(m_sheets, 0);
        EXPECT_EQ(m_questions, 0);
        // An ASSERT, because the next line takes a reference to the first box.
        ASSERT_EQ(m_boxes.Boxes().size(), 1u);
        const MESSAGEBOX_REQUEST& box = m_boxes.Boxes()[0];
        EXPECT_EQ(box.icon, UINT(MB_ICONERROR));
        EXPECT_EQ(box.title, kTitle);
        EXPECT_EQ(std::string(box.text.GetString()), "The settings could not be read from \"" +
                                                         ConfigPath() + "\":\n" + row.reason +
                                                         ".\nThe file was left as it is.");
        EXPECT_EQ(StateOf(ConfigPath()), before);
        // Counts the entries of the directory: 1 means that config.xml is alone and no temporary
        // or lock file was left beside it. The directory row counts as one entry too.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir.Path()),
                                std::filesystem::directory_iterator()),
                  1);
    }

    SCOPED_TRACE("no file");
    std::filesystem::remove_all(ConfigPath());
    m_boxes.Clear();
    // The counters are not reset for this run. The expected single sheet relies on the last row
    // having left m_sheets at 0.
    Run(
        [](CConfigDlg& sheet)
        {
            Retype(&sheet.m_pageServer, IDC_PORT, "8444");
            Click(&sheet, IDOK);
        });
    EXPECT_EQ(m_sheets, 1);
    EXPECT_TRUE(m_boxes.Boxes().empty());
    EXPECT_EQ(Property(ReadFile(ConfigPath()), "Port"), "8444");
}

TEST_F(ProgramRun, NotAnAdministratorOnlyTheMessageAndNoFileOpened)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    // Every opening of a file in the directory is noted.
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Watching the directory covers the files in it and the directory itself. The watch is set up
    // while the test is still root and before the state is taken.
    ASSERT_GE(inotify_add_watch(watch, m_dir.Path().c_str(), IN_OPEN | IN_ACCESS | IN_MODIFY), 0);
    FileState before = StateOf(ConfigPath());
    char drain[4096];
    // StateOf has just opened config.xml, which queued events of its own. They are read away here;
    // the descriptor does not block, so the loop ends when read finds nothing more.
    while (read(watch, drain, sizeof(drain)) > 0)
    {
    }

    // Only the effective user changes. The real user stays root, which is what lets the call after
    // the run switch back.
    ASSERT_EQ(seteuid(kNobody), 0);
    Run(
        [](CConfigDlg& sheet)
        {
            ADD_FAILURE() << "the sheet was shown";
            Click(&sheet, IDCANCEL);
        });
    ASSERT_EQ(seteuid(0), 0);

    char events[4096];
    // Must come before the next StateOf, which opens the file itself. With nothing queued, the
    // read on the non-blocking descriptor returns -1, so 0 or less means that no file was touched.
    ssize_t n = read(watch, events, sizeof(events));
    EXPECT_LE(n, 0) << "a file of the directory was opened";
    close(watch);
    EXPECT_EQ(StateOf(ConfigPath()), before);
    EXPECT_EQ(m_sheets, 0);
    ASSERT_EQ(m_boxes.Boxes().size(), 1u);
    const MESSAGEBOX_REQUEST& box = m_boxes.Boxes()[0];
    EXPECT_EQ(box.text, "Administrator privileges are required to run this utility.");
    EXPECT_EQ(box.title, kTitle);
    EXPECT_EQ(box.icon, UINT(MB_ICONERROR));
    EXPECT_EQ(box.buttons, UINT(MB_OK));
}

TEST_F(ProgramRun, SheetCaptionIconAndButtons)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the program runs only for root";
    Run([](CConfigDlg& sheet) { Click(&sheet, IDCANCEL); });
    EXPECT_EQ(m_caption, std::string(kTitle) + " ver. 1.2.0.1");
    EXPECT_TRUE(m_sheetIcon);
    // Compares handles, not pictures, so it relies on LoadIcon giving the same handle for the same
    // resource. Two null handles would be equal too, which the next check rules out.
    EXPECT_EQ(m_smallIcon, LoadIcon(AfxGetInstanceHandle(), MAKEINTRESOURCE(IDR_MAINFRAME)));
    EXPECT_NE(m_smallIcon, nullptr);
    EXPECT_EQ(m_bigIcon, nullptr);
    // The "&" marks the access key and is part of the button's text.
    EXPECT_EQ(m_buttons, (std::vector<std::string>{"OK", "Cancel", "&Apply"}));
}

TEST_F(ProgramRun, FailedSaveTellsWhereAndWhyKeepsTheFileAndAsksNothing)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    FileState before = StateOf(ConfigPath());
    // Makes the file readable for the other user, so that what fails later is the writing into the
    // directory and not the reading.
    chmod(ConfigPath().c_str(), 0644);
    Run(
        [this](CConfigDlg& sheet)
        {
            ClickTab(sheet, 1);
            Retype(&sheet.m_pageAuthentication, IDC_IDLE_TIME, "1200");
            // The directory is read-only for the user the program acts as from here on.
            chmod(m_dir.Path().c_str(), 0555);
            // The switch is made while the sheet is open: the check for root has passed by then,
            // and root would not be stopped by the directory's mode. The chmod above has to come
            // first, since the other user may not change a directory of root's.
            ASSERT_EQ(seteuid(kNobody), 0);
            Click(&sheet, IDOK);
        });
    // Root is needed again before the mode can be put back.
    ASSERT_EQ(seteuid(0), 0);
    chmod(m_dir.Path().c_str(), 0700);
    // A saved idle time does bring up the question, as the save table shows, so its absence here
    // comes from the failed save.
    EXPECT_EQ(m_questions, 0);
    ASSERT_EQ(m_boxes.Boxes().size(), 1u);
    const MESSAGEBOX_REQUEST& box = m_boxes.Boxes()[0];
    EXPECT_EQ(box.icon, UINT(MB_ICONERROR));
    EXPECT_EQ(box.title, kTitle);
    std::string text = box.text.GetString();
    EXPECT_NE(text.find("could not be saved"), std::string::npos) << text;
    EXPECT_NE(text.find(ConfigPath()), std::string::npos) << text;
    EXPECT_NE(text.find("Access is denied."), std::string::npos) << text;
    EXPECT_EQ(StateOf(ConfigPath()), before);
    // Nothing of the failed attempt is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir.Path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(ProgramRun, RestartQuestionOverTheFakeSystemd)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the program runs only for root";
    // `units` describes the services of the fake systemd as JSON, `texts` the message boxes in
    // order. `stops` and `starts` count the requests sent, not those that succeeded: a refused
    // stop still counts as 1, and then no start may follow.
    struct Row
    {
        const char* what;
        const char* units;
        int answer;
        std::vector<std::string> texts;
        UINT icon;
        int stops;
        int starts;
    } rows[] = {
        {"Skip: nothing stopped or started", R"({"apache2.service": {}})", IDCANCEL, {}, 0, 0, 0},
        {"Restart",
         R"({"apache2.service": {"stop_delay": 0.2}})",
         IDOK,
         {"Restarting the World Wide Web Publishing service was successfull."},
         MB_ICONINFORMATION,
         1,
         1},
        {"Restart, stop refused",
         R"({"apache2.service": {"refuse_stop": true}})",
         IDOK,
         {"Stopping the World Wide Web Publishing service failed."},
         MB_ICONERROR,
         1,
         0},
        {"Restart, start refused",
         R"({"apache2.service": {"refuse_start": true}})",
         IDOK,
         {"Starting the World Wide Web Publishing service failed."},
         MB_ICONERROR,
         1,
         1},
        {"Restart, no web service",
         R"({})",
         IDOK,
         {"Restarting the World Wide Web Publishing service failed."},
         MB_ICONERROR,
         0,
         0},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        // A new one for each row, made before the run, so that the program meets these units and
        // the log holds this row's calls only.
        CFakeSystemd systemd(row.units);
        std::ofstream(ConfigPath()) << kConfig;
        m_boxes.Clear();
        m_questions = 0;
        Run(
            [](CConfigDlg& sheet)
            {
                ClickTab(sheet, 1);
                Retype(&sheet.m_pageAuthentication, IDC_IDLE_TIME, "1200");
                Click(&sheet, IDOK);
            },
            row.answer);
        EXPECT_EQ(m_questions, 1);
        EXPECT_EQ(m_questionCaption, "Restart WWW Pubishing Service?");
        EXPECT_EQ(m_questionIcon, LoadIcon(nullptr, IDI_QUESTION));
        EXPECT_EQ(m_boxes.Texts(), row.texts);
        // The Skip row shows no box, so there is no first element to look at.
        if (!row.texts.empty())
        {
            EXPECT_EQ(m_boxes.Boxes()[0].icon, row.icon);
            EXPECT_EQ(m_boxes.Boxes()[0].title, kTitle);
        }
        std::vector<std::string> log = systemd.Log();
        // The whole call is compared, mode included, so a request for another unit or with another
        // mode than "replace" does not count.
        EXPECT_EQ(std::count(log.begin(), log.end(), "StopUnit apache2.service replace"),
                  row.stops);
        EXPECT_EQ(std::count(log.begin(), log.end(), "StartUnit apache2.service replace"),
                  row.starts);
        // The program must have closed its connection to the bus by the time the run is over.
        EXPECT_EQ(systemd.ConnectionsOfThisProcess(), 0);
    }
}

// Another writer saves while the sheet is open (the filter its secret, an administrator's other
// program an excluded path and the port). OK keeps what it wrote; where both changed a setting,
// the program's value is saved and a message names the setting.
TEST_F(ProgramRun, WhatAnotherWriterSavedMeanwhileSurvivesOk)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the program runs only for root";
    for (bool sameKey : {false, true})
    {
        SCOPED_TRACE(sameKey ? "both change the port" : "different settings");
        std::ofstream(ConfigPath()) << kConfig;
        m_boxes.Clear();
        Run(
            [this, sameKey](CConfigDlg& sheet)
            {
                // Made inside the callback, when the program has already loaded its own copy. The
                // program's save therefore meets a file that has changed since its load.
                CLocalSettings other{CString(m_dir.Path())};
                ASSERT_TRUE(other.Load());
                other.SetCookieSecret("fedcba9876543210fedcba9876543210");
                CStringArray paths;
                paths.Add("/public/");
                paths.Add("/img/");
                other.SetExcludedPaths(paths);
                if (sameKey)
                    other.SetPort(9443);
                // The other save has to be complete before OK is clicked. With the same key the
                // file holds port 9443 at this point and the sheet 8444; the file must end up with
                // 8444 and one warning that names Port. Otherwise the other writer leaves the port
                // at 8443 and no warning is due.
                other.Save();

                Retype(&sheet.m_pageServer, IDC_PORT, "8444");
                Click(&sheet, IDOK);
            });
        const std::string after = ReadFile(ConfigPath());
        EXPECT_EQ(Property(after, "Port"), "8444");
        EXPECT_EQ(Property(after, "CookieSecret"), "fedcba9876543210fedcba9876543210");
        EXPECT_EQ(Property(after, "ExcludedPaths"), "/public/;/img/");
        // The excluded paths did change in the file, but not through this sheet, so no restart is
        // offered. The counter is not reset between the two rounds; it must stay at 0 through
        // both.
        EXPECT_EQ(m_questions, 0);
        if (!sameKey)
        {
            EXPECT_TRUE(m_boxes.Boxes().empty()) << m_boxes.Texts()[0];
            continue;
        }
        ASSERT_EQ(m_boxes.Boxes().size(), 1u);
        const MESSAGEBOX_REQUEST& box = m_boxes.Boxes()[0];
        EXPECT_EQ(box.text, "While this program was open, another program changed these "
                            "settings in \"" +
                                ConfigPath() +
                                "\":\n\nPort\n\nThey now hold the values set here. The other "
                                "program's changes to other settings have been kept.");
        EXPECT_EQ(box.title, kTitle);
        EXPECT_EQ(box.icon, UINT(MB_ICONWARNING));
        EXPECT_EQ(box.buttons, UINT(MB_OK));
    }
}

// The program's save drops the revocations that can refuse no cookie any more, as every save
// does, and keeps one that another writer added while the sheet was open.
TEST_F(ProgramRun, SaveDropsSpentRevocationsAndKeepsAFreshOne)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the program runs only for root";
    // Spent since 2001; in force until 2096.
    const std::string spent = "carol:1000000000", inForce = "dave:4000000000",
                      fresh = "bob:4000000100";
    for (bool editedMeanwhile : {false, true})
    {
        SCOPED_TRACE(editedMeanwhile ? "a revocation written meanwhile" : "alone");
        std::string config = kConfig;
        // Goes in as the last property, just before the closing tag. `config` is a new copy in
        // each round, so the insertion in the callback does not carry over.
        config.insert(config.find("  </Corvane>"),
                      "    <property name=\"RevokedSessions\" value=\"" + spent + ";" + inForce +
                          "\"/>\n");
        std::ofstream(ConfigPath()) << config;
        m_boxes.Clear();
        Run(
            [&](CConfigDlg& sheet)
            {
                if (editedMeanwhile)
                {
                    const size_t at = config.find(inForce);
                    // insert changes `config` and returns it, so the file gets the old list with
                    // the fresh entry behind the one in force: carol, dave, bob. The spent entry
                    // is written again as well, and the save still has to drop it.
                    std::ofstream(ConfigPath()) << config.insert(at + inForce.size(), ";" + fresh);
                }
                Retype(&sheet.m_pageServer, IDC_PORT, "8444");
                Click(&sheet, IDOK);
            });
        const std::string after = ReadFile(ConfigPath());
        EXPECT_EQ(Property(after, "Port"), "8444");
        // From "carol:1000000000;dave:4000000000" only dave's entry stays; with the entry written
        // meanwhile the result is "dave:4000000000;bob:4000000100", in the order of the file.
        EXPECT_EQ(Property(after, "RevokedSessions"),
                  editedMeanwhile ? inForce + ";" + fresh : inForce);
        EXPECT_TRUE(m_boxes.Boxes().empty()) << m_boxes.Texts()[0];
    }
}

namespace
{

// The restart question alone, answered with Restart over whatever the system bus is now; the
// message boxes go to `boxes`. Returns what the program wrote to standard error meanwhile.
std::string RestartAndCaptureErrors()
{
    SetModalLoopHook(
        [](CWnd* dialog)
        {
            auto* restart = dynamic_cast<CRestartDlg*>(dialog);
            ASSERT_NE(restart, nullptr);
            restart->m_wait = kShortWait;
            Click(restart, IDOK);
        });
    char path[] = "/tmp/restart-stderr-XXXXXX";
    int capture = mkstemp(path);
    // The name goes at once; the open descriptor keeps the file usable, and it disappears when
    // that is closed.
    unlink(path);
    // Text still buffered from before would otherwise end up in the capture.
    std::fflush(stderr);
    int saved = dup(STDERR_FILENO);
    // Redirects the descriptor itself, so output is caught whether it comes through stdio or from
    // a direct write.
    dup2(capture, STDERR_FILENO);
    {
        CRestartDlg dlg(nullptr);
        dlg.DoModal();
    }
    // Again before the switch, this time so that the dialog's own buffered text goes to the
    // capture and not to the real standard error.
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    SetModalLoopHook(nullptr);
    std::string text;
    char buffer[4096];
    ssize_t n;
    // Both descriptors share one file position, which the writing has left at the end. Without
    // going back to the start the loop would read nothing.
    lseek(capture, 0, SEEK_SET);
    while ((n = read(capture, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(capture);
    return text;
}

std::string ExpectedErrors(const std::string& details)
{
    // No details means that nothing at all may be written, not even the title. Otherwise one line
    // is due: the title, a colon, the details and a line feed.
    return details.empty() ? "" : std::string(kTitle) + ": " + details + "\n";
}

} // namespace

// Every outcome of the restart: its message keeps its text; a failure's reason, with the unit,
// is behind the box's "Show Details..." and on standard error.
TEST(RestartQuestion, DetailsOfEveryOutcome)
{
    for (const RestartRow& row : RestartRows())
    {
        SCOPED_TRACE(row.what);
        CFakeSystemd systemd(row.units);
        // Has to exist before the restart, since the box raised there is what the checks read.
        CMessageBoxLog boxes;
        std::string errors = RestartAndCaptureErrors();
        ASSERT_EQ(boxes.Boxes().size(), 1u);
        const MESSAGEBOX_REQUEST& box = boxes.Boxes()[0];
        EXPECT_EQ(box.text, LoadResourceString(row.message));
        // The icon is derived from the message: only the one for a finished restart is
        // information, the others are errors.
        EXPECT_EQ(box.icon,
                  UINT(row.message == IDS_RESTART_DONE ? MB_ICONINFORMATION : MB_ICONERROR));
        EXPECT_EQ(std::string(box.details.GetString()), row.details);
        EXPECT_EQ(errors, ExpectedErrors(row.details));
    }

    SCOPED_TRACE("no systemd on this machine");
    CFakeSystemd busOnly("{}", false);
    CMessageBoxLog boxes;
    std::string errors = RestartAndCaptureErrors();
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    // The same text as for a machine without the web service unit; only the details tell the two
    // cases apart.
    EXPECT_EQ(boxes.Boxes()[0].text, "Restarting the World Wide Web Publishing service failed.");
    EXPECT_EQ(std::string(boxes.Boxes()[0].details.GetString()), kNoSystemdDetails);
    EXPECT_EQ(errors, ExpectedErrors(kNoSystemdDetails));
}
