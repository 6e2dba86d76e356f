/*
 * Holds the single application object and drives the program from start to exit. AfxWinMain runs
 * InitInstance of the registered object, then Run, whose event loop ends in ExitInstance; a FALSE
 * from InitInstance skips the loop but still calls ExitInstance. The object must therefore be
 * constructed before AfxWinMain is called, otherwise the exit code is 1.
 */
#include "platform/dialogs/CWinApp.h"

#include "platform/base/ModuleFile.h"
#include "platform/dialogs/DialogResources.h"

#include <QApplication>

#include <memory>

namespace
{
CWinApp* g_app = nullptr;
} // namespace

CWinApp::CWinApp(LPCSTR appName) : m_pszAppName(nullptr), m_hInstance(GetCurrentModuleHandle())
{
    m_strAppName = appName != nullptr ? CString(appName) : LoadResourceString(AFX_IDS_APP_TITLE);
    // Points into the buffer of m_strAppName, so that string must not change afterwards.
    m_pszAppName = m_strAppName.GetString();
    g_app = this;
}

CWinApp::~CWinApp()
{
    // A later application object may have taken over the registration, which must then stay.
    if (g_app == this)
        g_app = nullptr;
}

BOOL CWinApp::InitInstance() { return TRUE; }

int CWinApp::ExitInstance() { return 0; }

int CWinApp::Run()
{
    QApplication::exec();
    return ExitInstance();
}

HICON CWinApp::LoadIcon(UINT id) const { return ::LoadIcon(m_hInstance, MAKEINTRESOURCE(id)); }

CWinApp* AfxGetApp() { return g_app; }

CString AfxGetAppName()
{
    if (g_app != nullptr && g_app->m_pszAppName != nullptr)
        return CString(g_app->m_pszAppName);
    return LoadResourceString(AFX_IDS_APP_TITLE);
}

HINSTANCE AfxGetInstanceHandle() { return GetCurrentModuleHandle(); }

HINSTANCE AfxGetResourceHandle() { return GetCurrentModuleHandle(); }

int AfxWinMain(int argc, char** argv)
{
    // Stays empty when a Qt application already exists; that one is used and not destroyed here.
    std::unique_ptr<QApplication> application;
    if (QCoreApplication::instance() == nullptr)
        application = std::make_unique<QApplication>(argc, argv);
    // A dialog program ends when its start-up routine says so, not when a dialog closes.
    QApplication::setQuitOnLastWindowClosed(false);
    CWinApp* app = AfxGetApp();
    if (app == nullptr)
        return 1;
    if (!app->InitInstance())
        return app->ExitInstance();
    QApplication::setQuitOnLastWindowClosed(true);
    return app->Run();
}
