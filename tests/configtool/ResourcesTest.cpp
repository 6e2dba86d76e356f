// The program's resources, addressed by number: its strings, the restart question's template and
// the program icon.
#include "configtool/resource.h"
#include "platform/dialogs/CWinApp.h"
#include "platform/dialogs/DialogResources.h"
#include "platform/dialogs/MessageBox.h"
#include "tests/support/MessageBoxLog.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

struct StringRow
{
    UINT id;
    const char* text;
};

// GoogleTest finds this by argument lookup and names a failing row by its string number, where it
// would otherwise print the raw bytes of the struct.
void PrintTo(const StringRow& row, std::ostream* os) { *os << "string " << row.id; }

class Strings : public testing::TestWithParam<StringRow>
{
};

TEST_P(Strings, Text)
{
    // Converted to std::string, so the contents are compared and a failure prints both texts.
    EXPECT_EQ(std::string(LoadResourceString(GetParam().id).GetString()), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Strings,
    testing::Values(StringRow{101, "Administrator privileges are required to run this utility."},
                    StringRow{102, "Stopping the World Wide Web Publishing service failed."},
                    StringRow{103, "Starting the World Wide Web Publishing service failed."},
                    StringRow{104, "Restarting the World Wide Web Publishing service failed."},
                    StringRow{105,
                              "Restarting the World Wide Web Publishing service was successfull."},
                    StringRow{140, "%s could not be opened: %s"},
                    StringRow{141, "%s could not be stopped: %s"},
                    StringRow{142, "%s could not be started: %s"},
                    StringRow{143, "%s did not stop within %s seconds, so it was not started "
                                   "again. Once it has stopped, start it with: systemctl start %s"},
                    StringRow{144, "no systemd answers on this machine. Restart the web server "
                                   "another way, for example with: apache2ctl graceful (Apache) or "
                                   "nginx -s reload (nginx)"},
                    StringRow{145, "the service manager denied access."},
                    StringRow{146, "systemd has no such unit loaded or installed."},
                    StringRow{147, "it is not stopped (it is paused, or still starting or "
                                   "stopping)."},
                    StringRow{148, "the service manager did not answer in time."},
                    StringRow{149, "the unit is masked."}, StringRow{150, "error %lu."},
                    StringRow{57344, "Ostragate for OWA Configuration"}, StringRow{106, ""}));

// Raising a box by string id must load the text and supply the application's title, although the
// caller passes no title.
TEST(Resources, MessagesCarryTheApplicationTitle)
{
    // Has to exist before the box is raised in order to record it.
    CMessageBoxLog log;
    AfxMessageBox(IDS_ADMIN_REQUIRED, MB_ICONERROR);
    ASSERT_EQ(log.Boxes().size(), 1u);
    EXPECT_EQ(log.Boxes()[0].title, "Ostragate for OWA Configuration");
    EXPECT_EQ(log.Boxes()[0].text, "Administrator privileges are required to run this utility.");
}

TEST(Resources, RestartQuestionTemplate)
{
    const DIALOG_RESOURCE* restart = FindDialogTemplate(IDD_RESTART);
    // Fatal, since every following line reads through the pointer.
    ASSERT_NE(restart, nullptr);
    EXPECT_STREQ(restart->caption, "Restart WWW Pubishing Service?");
    EXPECT_EQ(restart->cx, 294);
    EXPECT_EQ(restart->cy, 62);
    EXPECT_STREQ(restart->fontFace, "MS Shell Dlg");
    EXPECT_EQ(restart->pointSize, 8);
    // Masks the style first, so only these three bits are required and others may be set or not.
    EXPECT_EQ(restart->style & (DS_MODALFRAME | WS_CAPTION | WS_SYSMENU),
              DS_MODALFRAME | WS_CAPTION | WS_SYSMENU);
    // Guards the indexing below: with another count, c[0] to c[3] could reach past the array.
    ASSERT_EQ(restart->controlCount, 4u);
    const DIALOG_CONTROL* c = restart->controls;
    // The controls are checked by position, so reordering the template fails here. Restart comes
    // first and is the default button, the one Enter presses, and Skip carries the Cancel id.
    EXPECT_EQ(c[0].id, IDOK);
    EXPECT_EQ(c[0].kind, ControlKind::DefPushButton);
    EXPECT_STREQ(c[0].text, "Restart");
    EXPECT_EQ(c[1].id, IDCANCEL);
    EXPECT_EQ(c[1].kind, ControlKind::PushButton);
    EXPECT_STREQ(c[1].text, "Skip");
    EXPECT_EQ(c[2].id, IDC_RESTART_ICON);
    EXPECT_EQ(c[2].kind, ControlKind::Icon);
    EXPECT_EQ(c[3].id, IDC_STATIC);
    EXPECT_STREQ(c[3].text, "Applied configuration changes require the World Wide Web "
                            "Publishing service to be restarted. Do you wish to restart the "
                            "service?");
    // Positions are in dialog units, which scale with the dialog's font, and not in pixels.
    EXPECT_EQ((c[0].x), 95);
    EXPECT_EQ((c[1].x), 148);
    EXPECT_EQ((c[2].cx), 21);
    EXPECT_EQ((c[3].cx), 242);
}

// Compares size, caption and number of controls of each page. Adding a control to a page means
// updating its count here.
TEST(Resources, PageTemplates)
{
    struct
    {
        UINT id;
        const char* caption;
        short cx, cy;
        size_t controls;
    } pages[] = {{IDD_SERVER, "Corvane Server", 208, 132, 11},
                 {IDD_AUTHENTICATION, "Authentication", 208, 174, 12},
                 {IDD_EXCLUSIONS, "Exclusions", 208, 150, 4},
                 {IDD_INCLUSIONS, "Inclusions", 208, 84, 2},
                 {IDD_MISC, "Misc", 204, 109, 10}};
    for (const auto& page : pages)
    {
        const DIALOG_RESOURCE* resource = FindDialogTemplate(page.id);
        ASSERT_NE(resource, nullptr) << page.id;
        EXPECT_STREQ(resource->caption, page.caption);
        EXPECT_EQ(resource->cx, page.cx);
        EXPECT_EQ(resource->cy, page.cy);
        EXPECT_EQ(resource->controlCount, page.controls);
    }
    // The multi-line boxes: A scrolls vertically by itself, B does not; both take Enter.
    const DIALOG_RESOURCE* exclusions = FindDialogTemplate(IDD_EXCLUSIONS);
    // The two boxes are found by position, the second and fourth of the four controls, so their
    // order in the template matters.
    DWORD a = exclusions->controls[1].style;
    DWORD b = exclusions->controls[3].style;
    DWORD both =
        ES_MULTILINE | ES_WANTRETURN | ES_AUTOHSCROLL | WS_VSCROLL | WS_BORDER | WS_TABSTOP;
    // Comparing with the full mask demands every one of these bits; testing for non-zero would
    // accept a single one.
    EXPECT_EQ(a & both, both);
    EXPECT_EQ(b & both, both);
    EXPECT_NE(a & ES_AUTOVSCROLL, 0u);
    EXPECT_EQ(b & ES_AUTOVSCROLL, 0u);
    // Compares the complete style and not just a mask, so this box and the second one on the
    // Exclusions page can only be changed together.
    EXPECT_EQ(FindDialogTemplate(IDD_INCLUSIONS)->controls[1].style, b);
}

TEST(Resources, ProgramIcon)
{
    HICON icon = LoadIcon(AfxGetInstanceHandle(), MAKEINTRESOURCE(IDR_MAINFRAME));
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->width, 16);
    EXPECT_EQ(icon->height, 16);
    EXPECT_EQ(icon->colours, 16);
    // Each of the 16 rows must be exactly as long as the icon is wide; a shorter string would
    // leave pixels of that row undefined.
    for (int y = 0; y < 16; ++y)
        EXPECT_EQ(std::string(icon->rows[y]).size(), 16u) << "row " << y;
}

} // namespace
