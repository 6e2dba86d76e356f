#include "configtool/COstrapanel.h"

#include "configtool/CConfigDlg.h"
#include "configtool/CRestartDlg.h"
#include "configtool/CVersionInfo.h"
#include "configtool/resource.h"
#include "platform/base/UserRights.h"
#include "platform/dialogs/DialogResources.h"
#include "platform/dialogs/MessageBox.h"
#include "platform/xml/ComError.h"
#include "settings/CLocalSettings.h"
#include "settings/ModuleDirectory.h"

#include <exception>
#include <memory>
#include <vector>

namespace
{

// The system's wording for the errors a settings file operation reports.
CString ErrorText(const std::exception& error)
{
    const auto* com = dynamic_cast<const CComError*>(&error);
    if (com == nullptr)
        return CString(error.what());
    const char* text = nullptr;
    switch (com->Error())
    {
    case E_ACCESSDENIED:
        text = "Access is denied.";
        break;
    case HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND):
        text = "The system cannot find the path specified.";
        break;
    case HRESULT_FROM_WIN32(ERROR_DISK_FULL):
        text = "There is not enough space on the disk.";
        break;
    case HRESULT_FROM_WIN32(ERROR_WRITE_FAULT):
        text = "The system cannot write to the specified device.";
        break;
    case E_OUTOFMEMORY:
        text = "Not enough memory resources are available to complete this operation.";
        break;
    default:
        break;
    }
    CString result;
    if (text != nullptr)
        result.Format("%s\n(%s)", text, error.what());
    else
        result = error.what();
    return result;
}

// Tells the user that reading or writing the settings file failed: what, where and why.
void ReportFileError(UINT messageId, const CString& path, const std::exception& error)
{
    CString text;
    text.Format(LoadResourceString(messageId).GetString(), path.GetString(),
                ErrorText(error).GetString());
    AfxMessageBox(text, MB_OK | MB_ICONERROR);
}

// Tells the user which settings another program had changed in the file while this one was open,
// and that the file now holds the values set here.
void ReportOverwritten(const CString& path, const std::vector<SettingId>& keys)
{
    CString names;
    for (SettingId key : keys)
        names.AppendFormat("%s\n", SettingKeyOf(key).name);
    CString text;
    text.Format(LoadResourceString(IDS_SAVE_OVERWROTE).GetString(), path.GetString(),
                names.GetString());
    AfxMessageBox(text, MB_OK | MB_ICONWARNING);
}

} // namespace

COstrapanel::COstrapanel() : CWinApp(nullptr) {}

CString COstrapanel::SettingsLocation() const { return GetModuleDirectory(); }

void COstrapanel::AskRestart()
{
    CRestartDlg dlg(nullptr);
    dlg.DoModal();
}

BOOL COstrapanel::InitInstance()
{
    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_WIN95_CLASSES};
    InitCommonControlsEx(&controls);
    CWinApp::InitInstance();

    if (!IsUserAnAdmin())
    {
        AfxMessageBox(IDS_ADMIN_REQUIRED, MB_OK | MB_ICONERROR);
        return FALSE;
    }

    CString location = SettingsLocation();
    std::unique_ptr<CSettings> settings(new CLocalSettings(location));
    m_pSettings = settings.get();
    const CString path = location + "/config.xml";
    try
    {
        m_pSettings->Load();
    }
    catch (const std::exception& error)
    {
        // Nothing was shown yet, so nothing is lost: end rather than edit half-read settings.
        ReportFileError(IDS_LOAD_FAILED, path, error);
        m_pSettings = nullptr;
        return FALSE;
    }
    // A file that is there but could not be read holds someone's settings: editing the defaults
    // and saving them would lose those, so end and let the administrator mend the file.
    const auto* local = dynamic_cast<const CLocalSettings*>(m_pSettings);
    if (local != nullptr && local->GetLoadOutcome() == CLocalSettings::LoadOutcome::Unreadable)
    {
        CString text;
        text.Format(LoadResourceString(IDS_LOAD_FAILED).GetString(), path.GetString(),
                    (local->GetLoadError() + ".\nThe file was left as it is.").GetString());
        AfxMessageBox(text, MB_OK | MB_ICONERROR);
        m_pSettings = nullptr;
        return FALSE;
    }

    CVersionInfo version;
    CString caption =
        LoadResourceString(AFX_IDS_APP_TITLE) + " ver. " + version.GetProductVersion();
    {
        CConfigDlg dlg(m_pSettings, caption);
        dlg.DoModal();
    }

    // OK has applied every shown page; Cancel leaves what an earlier Apply wrote, and Apply
    // means "take effect now". Either way the settings object holds exactly what was applied,
    // and Save writes it only when something was.
    bool saved = true;
    try
    {
        m_pSettings->Save();
    }
    catch (const std::exception& error)
    {
        ReportFileError(IDS_SAVE_FAILED, path, error);
        saved = false;
    }
    // Another program's changes to other settings are kept; where it changed one that was also
    // changed here, this program's value is in the file, and the user is told which.
    const auto* written = dynamic_cast<const CLocalSettings*>(m_pSettings);
    if (saved && written != nullptr && !written->GetOverwrittenKeys().empty())
        ReportOverwritten(path, written->GetOverwrittenKeys());
    // A restart helps only when the file holds the change.
    if (saved && m_pSettings->m_bRestartRequired)
        AskRestart();

    m_pSettings = nullptr;
    return FALSE;
}
