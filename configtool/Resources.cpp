// The resources of the configuration program: its string table, dialog templates and icon,
// addressed by number as a compiled resource script would give them.
#include "configtool/ServiceTexts.h"
#include "configtool/resource.h"

#include "platform/dialogs/CWinApp.h"
#include "platform/dialogs/DialogResources.h"
#include "platform/text/StringResources.h"

namespace
{

// Pairs each string number with its text. The placeholders belong to the entry: IDS_LOAD_FAILED
// takes two strings, IDS_RESTART_STOP_TIMED_OUT three (unit, seconds as text, unit) and
// IDS_REASON_OTHER an unsigned long, so a change to them must be matched wherever the text is
// formatted.
const STRING_RESOURCE kStrings[] = {
    {IDS_ADMIN_REQUIRED, kTextAdminRequired},
    {IDS_STOP_FAILED, kTextStopFailed},
    {IDS_START_FAILED, kTextStartFailed},
    {IDS_RESTART_FAILED, kTextRestartFailed},
    {IDS_RESTART_DONE, kTextRestartDone},
    {IDS_LOAD_FAILED, "The settings could not be read from \"%s\":\n%s"},
    {IDS_SAVE_FAILED,
     "The settings could not be saved to \"%s\":\n%s\n\nThe file has been left as it was."},
    {IDS_SAVE_OVERWROTE,
     "While this program was open, another program changed these settings in \"%s\":\n\n%s\n"
     "They now hold the values set here. The other program's changes to other settings have "
     "been kept."},
    {IDS_RESTART_NOT_OPENED, kTextNotOpened},
    {IDS_RESTART_NOT_STOPPED, kTextNotStopped},
    {IDS_RESTART_NOT_STARTED, kTextNotStarted},
    {IDS_RESTART_STOP_TIMED_OUT, kTextStopTimedOut},
    {IDS_REASON_NO_SYSTEMD, kTextReasonNoSystemd},
    {IDS_REASON_ACCESS_DENIED, kTextReasonAccessDenied},
    {IDS_REASON_NO_SUCH_UNIT, kTextReasonNoSuchUnit},
    {IDS_REASON_NOT_STOPPED, kTextReasonNotStopped},
    {IDS_REASON_NO_ANSWER, kTextReasonNoAnswer},
    {IDS_REASON_MASKED, kTextReasonMasked},
    {IDS_REASON_OTHER, kTextReasonOther},
    {AFX_IDS_APP_TITLE, "Ostragate for OWA Configuration"},
};

// ES_AUTOHSCROLL lets a value run past the visible width of the box; without it typing would stop
// at the right edge.
constexpr DWORD kEdit = WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL;
// BS_AUTOCHECKBOX makes the box switch its own tick on a click, so no click handler is needed for
// that.
constexpr DWORD kCheck = BS_AUTOCHECKBOX | WS_TABSTOP;
// ES_WANTRETURN makes Enter start a new line in the box instead of pressing the default button,
// which a list with one entry per line depends on.
constexpr DWORD kListA = ES_MULTILINE | ES_AUTOVSCROLL | ES_AUTOHSCROLL | ES_WANTRETURN |
                         WS_BORDER | WS_VSCROLL | WS_TABSTOP;
// The same bits with only ES_AUTOVSCROLL cleared; the scroll bar, WS_VSCROLL, stays. The two path
// lists use this style and the address list uses kListA.
constexpr DWORD kListB = kListA & ~ES_AUTOVSCROLL;
// Dialog units are derived from the font, so another face, or another size than the 8 given in
// kDialogs, rescales every position and size below.
constexpr const char* kFont = "MS Shell Dlg";

using K = ControlKind;

// The labels and the group box share IDC_STATIC, so they cannot be told apart by number. ES_NUMBER
// keeps typed input to digits but checks no range for the port. The secret's box stands before its
// label without upsetting the tab order, since labels have no WS_TABSTOP.
const DIALOG_CONTROL kServer[] = {
    {IDC_STATIC, K::Label, "Hostname/IP:", 12, 12, 66, 12, SS_LEFT},
    {IDC_SERVER, K::Edit, "", 90, 12, 108, 14, kEdit},
    {IDC_STATIC, K::Label, "Port:", 12, 30, 66, 12, SS_LEFT},
    {IDC_PORT, K::Edit, "", 90, 30, 108, 14, kEdit | ES_NUMBER},
    {IDC_STATIC, K::Label, "Context:", 12, 48, 66, 12, SS_LEFT},
    {IDC_CONTEXT, K::Edit, "", 90, 48, 108, 14, kEdit},
    {IDC_SECRET, K::Edit, "", 90, 66, 108, 14, kEdit | ES_PASSWORD},
    {IDC_STATIC, K::Label, "Secret:", 12, 66, 66, 12, SS_LEFT},
    {IDC_STATIC, K::GroupBox, "SSL", 12, 84, 186, 36, BS_GROUPBOX},
    {IDC_SSL, K::CheckBox, "SSL enabled", 18, 96, 55, 10, kCheck},
    {IDC_PERMIT_SELF_SIGNED_SSL, K::CheckBox, "Permit self-signed certificates", 18, 108, 110, 10,
     kCheck},
};

// The channels are separate check boxes, not radio buttons, so they can be ticked in any
// combination. Each group box must enclose its rows: "Options" spans 108 to 158, and its last
// check box ends at 144 + 8 = 152.
const DIALOG_CONTROL kAuthentication[] = {
    {IDC_STATIC, K::Label, "Idle time (s):", 12, 12, 66, 12, SS_LEFT},
    {IDC_IDLE_TIME, K::Edit, "", 90, 12, 108, 14, kEdit | ES_NUMBER},
    {IDC_STATIC, K::Label, "Username header:", 12, 30, 66, 12, SS_LEFT},
    {IDC_USERNAME_HEADER, K::Edit, "", 90, 30, 108, 14, kEdit},
    {IDC_STATIC, K::GroupBox, "Channels", 12, 48, 186, 54, BS_GROUPBOX},
    {IDC_SINGLE_CHANNEL, K::CheckBox, "Single", 18, 60, 35, 10, kCheck},
    {IDC_DUAL_CHANNEL, K::CheckBox, "Dual", 18, 74, 30, 10, kCheck},
    {IDC_ON_DEMAND_DUAL_CHANNEL, K::CheckBox, "On-demand dual", 18, 87, 69, 9, kCheck},
    {IDC_STATIC, K::GroupBox, "Options", 12, 108, 186, 50, BS_GROUPBOX},
    {IDC_PASSWORDS, K::CheckBox, "Display password fields", 19, 120, 90, 10, kCheck},
    {IDC_SELF_RESET, K::CheckBox, "Permit self-reset", 19, 133, 108, 8, kCheck},
    {IDC_ALLOW_STANDARD_AUTH, K::CheckBox, "Standard auth. for non-Corvane Users", 19, 144, 141, 8,
     kCheck},
};

// The lower list ends at 90 + 48 = 138, which leaves 12 units to the page height of 150 in
// kDialogs; a taller list needs a taller page.
const DIALOG_CONTROL kExclusions[] = {
    {IDC_STATIC, K::Label, "Excluded addresses:", 12, 12, 67, 8, SS_LEFT},
    {IDC_EXCLUDED_ADDRESSES, K::Edit, "", 12, 24, 186, 48, kListA},
    {IDC_STATIC, K::Label, "Excluded paths:", 12, 78, 60, 8, SS_LEFT},
    {IDC_EXCLUDED_PATHS, K::Edit, "", 12, 90, 186, 48, kListB},
};

const DIALOG_CONTROL kInclusions[] = {
    {IDC_STATIC, K::Label, "Included Paths:", 12, 12, 60, 8, SS_LEFT},
    {IDC_INCLUDED_PATHS, K::Edit, "", 12, 24, 186, 48, kListB},
};

// The boxes start at 83 here, not at 90 as on the first two pages, because this page is 204 wide
// instead of 208; they end at 83 + 108 = 191.
const DIALOG_CONTROL kMisc[] = {
    {IDC_STATIC, K::Label, "Default path:", 12, 12, 66, 12, SS_LEFT},
    {IDC_DEFAULT_PATH, K::Edit, "", 83, 12, 108, 14, kEdit},
    {IDC_STATIC, K::Label, "Logout path:", 12, 30, 66, 12, SS_LEFT},
    {IDC_LOGOUT_PATH, K::Edit, "", 83, 30, 108, 14, kEdit},
    {IDC_STATIC, K::Label, "Virtual web path:", 12, 48, 66, 12, SS_LEFT},
    {IDC_VIRTUAL_WEB_PATH, K::Edit, "", 83, 48, 108, 14, kEdit},
    {IDC_STATIC, K::Label, "Help URL:", 12, 66, 66, 12, SS_LEFT},
    {IDC_HELP_URL, K::Edit, "", 83, 66, 108, 14, kEdit},
    {IDC_STATIC, K::Label, "Internal OWA Host:", 12, 84, 66, 12, SS_LEFT},
    {IDC_INTERNAL_OWA_HOST, K::Edit, "", 83, 84, 108, 14, kEdit},
};

// Restart is the default button, so Enter chooses it. Skip carries IDCANCEL, the number that Esc
// and the caption's close box also send, so closing the question counts as skipping.
const DIALOG_CONTROL kRestart[] = {
    {IDOK, K::DefPushButton, "Restart", 95, 41, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP},
    {IDCANCEL, K::PushButton, "Skip", 148, 41, 50, 14, BS_PUSHBUTTON | WS_TABSTOP},
    {IDC_RESTART_ICON, K::Icon, "", 10, 11, 21, 20, SS_ICON},
    {IDC_STATIC, K::Label,
     "Applied configuration changes require the World Wide Web Publishing service to be "
     "restarted. Do you wish to restart the service?",
     45, 11, 242, 20, SS_LEFT},
};

// The length is deduced from the array's type, so a control added to a page is counted without
// further edits: Count(kInclusions) is 2. A plain pointer does not compile here, which rules out a
// wrong count.
template <size_t N>
constexpr size_t Count(const DIALOG_CONTROL (&)[N])
{
    return N;
}

// Each entry gives the number, title, width, height, font, font size, style and controls of a
// dialog. The settings pages have style 0 because the sheet around them supplies frame and
// caption; the restart question stands alone and asks for its own. Entries point into the arrays
// above rather than copying them.
const DIALOG_RESOURCE kDialogs[] = {
    {IDD_SERVER, "Corvane Server", 208, 132, kFont, 8, 0, kServer, Count(kServer)},
    {IDD_AUTHENTICATION, "Authentication", 208, 174, kFont, 8, 0, kAuthentication,
     Count(kAuthentication)},
    {IDD_EXCLUSIONS, "Exclusions", 208, 150, kFont, 8, 0, kExclusions, Count(kExclusions)},
    {IDD_INCLUSIONS, "Inclusions", 208, 84, kFont, 8, 0, kInclusions, Count(kInclusions)},
    {IDD_MISC, "Misc", 204, 109, kFont, 8, 0, kMisc, Count(kMisc)},
    {IDD_RESTART, "Restart WWW Pubishing Service?", 294, 62, kFont, 8,
     DS_MODALFRAME | WS_CAPTION | WS_SYSMENU, kRestart, Count(kRestart)},
};

// The standard 16-colour palette.
const DWORD kPalette[16] = {0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080,
                            0x008080, 0xC0C0C0, 0x808080, 0xFF0000, 0x00FF00, 0xFFFF00,
                            0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF};

// A blue shield with a lock.
const char* const kMainIcon[16] = {
    "..444444444444..", //
    ".4CCCCCCCCCCCC4.", //
    ".4CCCCCCCCCCCC4.", //
    ".4CCCC7777CCCC4.", //
    ".4CCC7CCCC7CCC4.", //
    ".4CCC7CCCC7CCC4.", //
    ".4CCBBBBBBBBCC4.", //
    ".4CCBBBB00BBCC4.", //
    ".4CCBBB0000BCC4.", //
    ".4CCBBBB00BBCC4.", //
    "..4CBBBB00BBC4..", //
    "..4CBBBBBBBBC4..", //
    "...4CCCCCCCC4...", //
    "....4CCCCCC4....", //
    ".....4CCCC4.....", //
    "......4444......", //
};

// The sizes must agree with the data they describe: 16 rows of 16 characters in kMainIcon and 16
// colours in kPalette.
const ICON_RESOURCE kIcons[] = {
    {IDR_MAINFRAME, 16, 16, kPalette, 16, kMainIcon},
};

} // namespace

// The table has no end marker, so the count, 20 at present, is the reader's only bound. `count` is
// written unconditionally and must not be null.
const STRING_RESOURCE* ModuleStringTable(size_t* count)
{
    *count = std::size(kStrings);
    return kStrings;
}

// The returned table and the control arrays it points to last as long as the program; the caller
// must not free them.
const DIALOG_RESOURCE* ModuleDialogTable(size_t* count)
{
    *count = std::size(kDialogs);
    return kDialogs;
}

// Follows the same contract as the two tables above, with a single entry.
const ICON_RESOURCE* ModuleIconTable(size_t* count)
{
    *count = std::size(kIcons);
    return kIcons;
}
