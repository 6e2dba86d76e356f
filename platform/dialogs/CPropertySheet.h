// Property sheets: tabbed pages, each a dialog template, with OK, Cancel and Apply.
#pragma once

#include "platform/dialogs/CDialog.h"

#include <vector>

#define PSP_HASHELP 0x00000020u
#define PSH_HASHELP 0x00000200u
#define PSBTN_OK 1
#define PSBTN_CANCEL 2
#define PSBTN_APPLYNOW 3
#define PSBTN_HELP 4

struct PROPSHEETPAGE_DESC
{
    DWORD dwFlags;
};
struct PROPSHEETHEADER_DESC
{
    DWORD dwFlags;
    UINT nStartPage;
};

class CPropertySheet;

class CPropertyPage : public CDialog
{
public:
    // The page caption is the caption of its template. Help is offered (PSP_HASHELP) until the
    // page clears the flag.
    explicit CPropertyPage(UINT templateId);
    ~CPropertyPage() override;

    PROPSHEETPAGE_DESC m_psp;

    // Marks the page changed (or not); the sheet enables Apply while any page is changed.
    void SetModified(BOOL changed = TRUE);
    bool IsModified() const { return m_bChanged; }
    CPropertySheet* GetSheet() const { return m_pSheet; }
    CString GetCaption() const;

    // Called by the sheet.
    // The page becomes active. The first time, the window has just been created; later the
    // members are shown again (UpdateData(FALSE)). FALSE refuses the activation.
    virtual BOOL OnSetActive();
    // The page is left, or Apply/OK is pressed on it: takes the values back with validation.
    virtual BOOL OnKillActive();
    // Apply or OK: calls OnOK and returns TRUE. FALSE keeps the sheet open on this page.
    virtual BOOL OnApply();
    // Cancel: calls OnCancel.
    virtual void OnReset();
    virtual BOOL OnQueryCancel() { return TRUE; }
    // A page does not end the sheet: OnOK and OnCancel do nothing by default.
    void OnOK() override {}
    void OnCancel() override {}
    void OnCommand(UINT id, UINT code) override;

private:
    friend class CPropertySheet;
    CPropertySheet* m_pSheet = nullptr;
    bool m_bChanged = false;
    bool m_bFirstSetActive = true;
};

class CPropertySheet : public CWnd
{
public:
    explicit CPropertySheet(LPCSTR caption, CWnd* parent = nullptr, UINT selectPage = 0);
    ~CPropertySheet() override;

    // Help is offered (PSH_HASHELP) until the sheet clears the flag; the Help button exists only
    // while it is set.
    PROPSHEETHEADER_DESC m_psh;

    void AddPage(CPropertyPage* page);
    int GetPageCount() const { return static_cast<int>(m_pages.size()); }
    CPropertyPage* GetPage(int index) const;
    int GetPageIndex(const CPropertyPage* page) const;
    CPropertyPage* GetActivePage() const;
    int GetActiveIndex() const { return m_nActive; }
    // Selects a page as if the user clicked its tab: the active page is validated first. FALSE
    // when it refuses to be left or the new page refuses to become active.
    BOOL SetActivePage(int index);
    BOOL SetActivePage(CPropertyPage* page);
    // PSBTN_OK, PSBTN_CANCEL, PSBTN_APPLYNOW as if the user pressed the button.
    BOOL PressButton(int button);

    // Runs the sheet modally; returns IDOK or IDCANCEL. The windows are destroyed before return.
    virtual INT_PTR DoModal();
    // Creates and shows the sheet without waiting.
    BOOL Create(CWnd* parent = nullptr);
    void DestroyWindow();
    void EndDialog(int result);
    int GetResult() const { return m_nResult; }
    CString GetTitle() const { return m_strCaption; }

    // The sheet's window exists: selects the start page (creating its window). Returns TRUE.
    virtual BOOL OnInitDialog();

private:
    friend class CPropertyPage;
    friend class CSheetWindow;
    void ForgetPage(CPropertyPage* page);
    bool BuildWindow();
    bool ActivatePage(int index);
    void OnPageChanged();
    bool Apply();
    void Cancel();
    void UpdateApplyButton();
    void OnTabChanged(int index);
    // The keyboard: the Tab ring, the focus when the sheet opens, the page keys.
    void ArrangeTabOrder();
    void FocusTabStrip();
    void FocusInitialControl();
    void StepPage(int step);

    CString m_strCaption;
    CWnd* m_pParentWnd;
    std::vector<CPropertyPage*> m_pages;
    int m_nActive = -1;
    int m_nResult = 0;
    bool m_bInModalLoop = false;
    bool m_bSwitching = false;
    class CSheetWindow* m_pWindow = nullptr;
};
