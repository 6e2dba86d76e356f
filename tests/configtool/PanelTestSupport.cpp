/*
 * Backs the settings page tests: it writes a config.xml, loads it into a recording settings
 * object, opens the sheet over that object and works the controls with simulated keys and clicks.
 * Load comes first, then Open, because the sheet is built on the loaded settings. The input
 * helpers look a control up by page and id through Control and send events to its widget, so a
 * test goes through the same widget code as a user.
 */
#include "tests/configtool/PanelTestSupport.h"

#include "platform/text/HtmlText.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTest>

#include <fstream>

Properties RealisticProperties()
{
    return {
        {"SSL", "true"},
        {"PermitSelfSignedSSL", "false"},
        {"Server", "auth.corp.example"},
        {"Port", "8443"},
        {"Context", "corvane"},
        {"Secret", "s3cr3t-shared"},
        {"SingleChannel", "true"},
        {"DualChannel", "false"},
        {"OnDemandDualChannel", "true"},
        {"Passwords", "false"},
        {"SelfReset", "true"},
        {"AllowStandardAuth", "false"},
        {"IdleTime", "900"},
        {"UsernameHeader", "X-User"},
        {"CookieSecret", "0123456789abcdef0123456789abcdef"},
        {"ExcludedAddresses", "10.0.0.5;192.168.10.20"},
        {"ExcludedPaths", "/exchweb/img;/public"},
        {"IncludedPaths", ""},
        {"LogoutPath", "/exchange/logout"},
        {"VirtualWebPath", "/exchweb/bin/auth"},
        {"InternalOWAHost", "mail.internal.example"},
        {"DefaultPath", "/exchange"},
        {"HelpURL", "https://intranet.example/help"},
    };
}

// Only the values are escaped, so a key has to be a plain name. Properties is a map, so the lines
// come out sorted by key, not in the order a test listed them.
std::string ConfigXml(const Properties& properties)
{
    std::string xml = "<?xml version=\"1.0\"?>\n<configuration>\n  <Corvane>\n";
    for (const auto& [key, value] : properties)
    {
        xml += "    <property name=\"" + key + "\" value=\"" + HtmlEscape(value) + "\"/>\n";
    }
    return xml + "  </Corvane>\n</configuration>\n";
}

// The sheet was given a raw pointer to the settings, so it goes first. Both go here, while m_boxes
// and m_dir still exist.
PanelTest::~PanelTest()
{
    m_sheet.reset();
    m_settings.reset();
}

void PanelTest::Load(const Properties& properties)
{
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // Load reads the file.
    std::ofstream(m_dir.File("config.xml"), std::ios::binary) << ConfigXml(properties);
    m_settings = std::make_unique<RecordingSettings>(CString(m_dir.Path()));
    ASSERT_TRUE(m_settings->Load());
    // Recording starts after the load, so Calls holds only what the pages set later.
    m_settings->StartRecording();
}

void PanelTest::Open()
{
    m_sheet = std::make_unique<CConfigDlg>(m_settings.get(), "Ostragate for OWA Configuration");
    ASSERT_TRUE(m_sheet->Create());
    QWidget* window = m_sheet->GetSafeHwnd();
    QApplication::setActiveWindow(window);
    // Keyboard focus belongs to the active window; without this wait FocusWidget could return
    // null.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
}

QWidget* PanelTest::Control(CPropertyPage& page, int id)
{
    CWnd* control = page.GetDlgItem(id);
    EXPECT_NE(control, nullptr) << "no control " << id;
    return control != nullptr ? control->GetSafeHwnd() : nullptr;
}

QString PanelTest::Shown(CPropertyPage& page, int id)
{
    QWidget* widget = Control(page, id);
    if (auto* line = qobject_cast<QLineEdit*>(widget))
        return line->text();
    if (auto* plain = qobject_cast<QPlainTextEdit*>(widget))
        return plain->toPlainText();
    ADD_FAILURE() << "control " << id << " is not an edit box";
    return QString();
}

bool PanelTest::Checked(CPropertyPage& page, int id)
{
    // The cast gives null for a missing control as well as for one of another kind; both record a
    // failure and return false.
    auto* box = qobject_cast<QCheckBox*>(Control(page, id));
    EXPECT_NE(box, nullptr) << "control " << id << " is not a check box";
    return box != nullptr && box->isChecked();
}

namespace
{

void TypeText(QWidget* widget, const QString& text)
{
    // Typing "a\nb" becomes the keys a, Return, b, so a line break reaches the box as the Enter
    // key.
    for (QChar ch : text)
    {
        if (ch == QLatin1Char('\n'))
            QTest::keyClick(widget, Qt::Key_Return);
        else
            QTest::keyClicks(widget, QString(ch));
    }
}

} // namespace

void PanelTest::Retype(CPropertyPage& page, int id, const QString& text)
{
    QWidget* widget = Control(page, id);
    widget->setFocus();
    QTest::keyClick(widget, Qt::Key_A, Qt::ControlModifier);
    // Typing nothing would leave the selected text in place, so an empty text needs the Delete
    // key.
    if (text.isEmpty())
        QTest::keyClick(widget, Qt::Key_Delete);
    else
        TypeText(widget, text);
}

namespace
{

void MoveToEnd(QWidget* widget)
{
    widget->setFocus();
    // In a multi-line box End alone stops at the end of the current line; Ctrl+End reaches the end
    // of the text.
    if (qobject_cast<QPlainTextEdit*>(widget) != nullptr)
        QTest::keyClick(widget, Qt::Key_End, Qt::ControlModifier);
    else
        QTest::keyClick(widget, Qt::Key_End);
}

} // namespace

void PanelTest::TypeAtEnd(CPropertyPage& page, int id, const QString& text)
{
    QWidget* widget = Control(page, id);
    MoveToEnd(widget);
    TypeText(widget, text);
}

void PanelTest::Backspace(CPropertyPage& page, int id, int times)
{
    QWidget* widget = Control(page, id);
    // Deleting starts from the end: two presses on "8443" leave "84".
    MoveToEnd(widget);
    for (int i = 0; i < times; ++i)
        QTest::keyClick(widget, Qt::Key_Backspace);
}

void PanelTest::Click(CPropertyPage& page, int id)
{
    QTest::mouseClick(Control(page, id), Qt::LeftButton);
}

void PanelTest::ClickTab(int index)
{
    auto* bar = Sheet().GetSafeHwnd()->findChild<QTabBar*>();
    ASSERT_NE(bar, nullptr);
    // tabRect is in the bar's own coordinates, which is what mouseClick expects. The index counts
    // from 0.
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(index).center());
}

void PanelTest::ClickApply()
{
    QTest::mouseClick(Sheet().GetDlgItem(ID_APPLY_NOW)->GetSafeHwnd(), Qt::LeftButton);
}

void PanelTest::ClickOK()
{
    QTest::mouseClick(Sheet().GetDlgItem(IDOK)->GetSafeHwnd(), Qt::LeftButton);
}

bool PanelTest::ApplyEnabled() { return Sheet().GetDlgItem(ID_APPLY_NOW)->IsWindowEnabled(); }

QWidget* PanelTest::FocusWidget() { return QApplication::focusWidget(); }
