// A settings page driven by the table of keys: the page lists its controls and the key each one
// edits; the type and edit rule of the key decide the rest. A bool is a check box; an int a
// number box with the key's range; a text an edit box with the key's length limit; a list a
// multi-line box, one entry per line, with the key's length limit over the whole text.
#pragma once

#include "platform/dialogs/CPropertySheet.h"
#include "settings/CSettings.h"
#include "settings/SettingKeys.h"

#include <initializer_list>
#include <vector>

// One control of a page and the key it edits.
struct SettingControl
{
    int id;
    SettingId key;
};

class CSettingsPage : public CPropertyPage
{
public:
    // `controls` in the order the page reads and writes the settings. The data exchange runs in
    // the same order, unless `exchangeOrder` gives the control identifiers in another one.
    CSettingsPage(UINT templateId, CSettings* pSettings,
                  std::initializer_list<SettingControl> controls,
                  std::initializer_list<int> exchangeOrder = {});

    // What the page holds for control `id` (as of the last data exchange): the text of an edit
    // box, a list box's lines each ended by CR LF.
    const CString& Text(int id) const;
    // The page's controls and their keys, in the order the page reads and writes them.
    std::vector<SettingControl> Controls() const;

protected:
    // Moves every control's value, in the exchange order, with the check of its key's rule.
    void DoDataExchange(CDataExchange* pDX) override;
    // Reads every setting of the page through its getter and shows it. Returns TRUE.
    BOOL OnInitDialog() override;
    // Takes the values back with validation and writes every one through its setter; FALSE when
    // validation failed (nothing is written then).
    BOOL OnApply() override;
    // A change in any of the page's controls marks the page changed.
    void OnChange();
    // The page's message map, made from its controls: EN_CHANGE of every edit box and
    // BN_CLICKED of every check box go to OnChange.
    const AFX_MSGMAP* GetMessageMap() const override;

    CSettings* m_pSettings;

private:
    // One control's value: texts as CString, numbers as unsigned 32-bit, check boxes 0 or 1.
    struct Field
    {
        int id;
        const SettingKey* key;
        CString text;
        UINT number = 0;
        int check = 0;
    };
    Field& FieldOf(int id);

    std::vector<Field> m_fields;
    std::vector<size_t> m_exchangeOrder;
    std::vector<AFX_MSGMAP_ENTRY> m_messageEntries;
    AFX_MSGMAP m_messageMap;
};
