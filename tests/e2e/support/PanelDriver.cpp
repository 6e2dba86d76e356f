// The configuration program driven headless, for the end-to-end test: the program's own start
// and application object, with a user who adds the paths given on the command line to
// "Excluded paths", presses OK and answers the restart question with "Restart". It prints what
// it is shown: "question <caption>" for the restart question and "box <icon> <text>" for every
// message box.
#include "configtool/CConfigDlg.h"
#include "configtool/COstrapanel.h"
#include "configtool/CRestartDlg.h"
#include "configtool/resource.h"
#include "platform/dialogs/MessageBox.h"

#include <QTabBar>
#include <QTest>

#include <cstdio>
#include <string>
#include <vector>

COstrapanel theApp;

namespace
{

std::vector<std::string> g_paths;

const char* IconName(UINT icon)
{
    switch (icon)
    {
    case MB_ICONERROR:
        return "error";
    case MB_ICONINFORMATION:
        return "information";
    case MB_ICONQUESTION:
        return "question";
    case MB_ICONWARNING:
        return "warning";
    default:
        return "none";
    }
}

void Click(CWnd* dialog, int id)
{
    CWnd* button = dialog->GetDlgItem(id);
    if (button != nullptr)
        QTest::mouseClick(button->GetSafeHwnd(), Qt::LeftButton);
}

void WorkTheSheet(CConfigDlg& sheet)
{
    auto* tabs = sheet.GetSafeHwnd()->findChild<QTabBar*>();
    QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(2).center());
    QWidget* box = sheet.m_pageExclusions.GetDlgItem(IDC_EXCLUDED_PATHS)->GetSafeHwnd();
    box->setFocus();
    for (const std::string& path : g_paths)
    {
        QTest::keyClick(box, Qt::Key_End, Qt::ControlModifier);
        QTest::keyClick(box, Qt::Key_Return);
        QTest::keyClicks(box, QString::fromStdString(path));
    }
    Click(&sheet, IDOK);
}

} // namespace

int main(int argc, char** argv)
{
    g_paths.assign(argv + 1, argv + argc);
    SetMessageBoxAnswerer(
        [](const MESSAGEBOX_REQUEST& request)
        {
            std::printf("box %s %s\n", IconName(request.icon), request.text.GetString());
            std::fflush(stdout);
            return IDOK;
        });
    SetModalLoopHook(
        [](CWnd* dialog)
        {
            if (auto* sheet = dynamic_cast<CConfigDlg*>(dialog))
            {
                std::printf("sheet %s\n", sheet->GetSafeHwnd()->windowTitle().toUtf8().constData());
                WorkTheSheet(*sheet);
            }
            else if (auto* restart = dynamic_cast<CRestartDlg*>(dialog))
            {
                std::printf("question %s\n",
                            restart->GetSafeHwnd()->windowTitle().toUtf8().constData());
                Click(restart, IDOK);
            }
            std::fflush(stdout);
        });
    int argcQt = 1;
    return AfxWinMain(argcQt, argv);
}
