// The application object and the program's start.
#pragma once

#include "platform/dialogs/CWnd.h"

class CWinApp : public CCmdTarget
{
public:
    // The one application object of the program registers itself. Without a name, the
    // application title is string resource 57344 of the program.
    explicit CWinApp(LPCSTR appName = nullptr);
    ~CWinApp() override;

    // Run once at start. FALSE ends the program at once; TRUE runs the event loop until the
    // last window closes.
    virtual BOOL InitInstance();
    virtual int ExitInstance();
    virtual int Run();

    // Icon resource `id` of the program.
    HICON LoadIcon(UINT id) const;

    LPCSTR m_pszAppName;
    HINSTANCE m_hInstance;

private:
    CString m_strAppName;
};

// The application object; nullptr when none exists.
CWinApp* AfxGetApp();
// The application title: the application object's name, or string 57344 when there is none.
CString AfxGetAppName();
// The program's own image, which holds its resources.
HINSTANCE AfxGetInstanceHandle();
HINSTANCE AfxGetResourceHandle();

// The standard string number of the application title.
#define AFX_IDS_APP_TITLE 0xE000

// The program's start: sets up the window system, runs InitInstance of the application object
// once and, when it returns TRUE, the event loop. Returns the program's exit code.
int AfxWinMain(int argc, char** argv);
