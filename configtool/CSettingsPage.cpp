/*
 * Runs a property page from a list of controls and the setting each one edits. The constructor
 * turns that list into fields, an exchange order and a message map. OnInitDialog copies the
 * settings into the fields and then the fields into the controls; OnApply goes the other way, and
 * DoDataExchange checks the values before they reach the settings. The page only borrows the
 * settings object, which has to outlive it.
 */
#include "configtool/CSettingsPage.h"

#include "configtool/SplitString.h"
#include "platform/dialogs/MessageBox.h"

#include <algorithm>
#include <stdexcept>

CSettingsPage::CSettingsPage(UINT templateId, CSettings* pSettings,
                             std::initializer_list<SettingControl> controls,
                             std::initializer_list<int> exchangeOrder)
    : CPropertyPage(templateId), m_pSettings(pSettings)
{
    m_psp.dwFlags &= ~PSP_HASHELP;
    for (const SettingControl& control : controls)
        m_fields.push_back(Field{control.id, &SettingKeyOf(control.key), CString(), 0, 0});

    if (exchangeOrder.size() == 0)
    {
        for (size_t i = 0; i < m_fields.size(); ++i)
            m_exchangeOrder.push_back(i);
    }
    else
    {
        // Turns each identifier into its position in m_fields; FieldOf throws for one the page
        // does not have. On the server page, where the context is exchanged before the port, the
        // result is 0, 2, 1, 3, 4, 5.
        for (int id : exchangeOrder)
            m_exchangeOrder.push_back(static_cast<size_t>(&FieldOf(id) - m_fields.data()));
        std::vector<size_t> sorted = m_exchangeOrder;
        std::sort(sorted.begin(), sorted.end());
        // Equal size and no equal neighbours after sorting prove that every field occurs exactly
        // once. A control left out would never be filled or read back.
        if (sorted.size() != m_fields.size() ||
            std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
            throw std::logic_error("a page's exchange order must name each of its controls once");
    }

    for (const Field& field : m_fields)
    {
        const UINT code = field.key->type == SettingType::Bool ? BN_CLICKED : EN_CHANGE;
        m_messageEntries.push_back(AFX_MSGMAP_ENTRY{
            code, static_cast<UINT>(field.id), static_cast<AFX_PMSG>(&CSettingsPage::OnChange)});
    }
    // The zero entry ends the table. The map below keeps a bare pointer into the vector, so every
    // entry has to be in place first: a later push_back could move them.
    m_messageEntries.push_back(AFX_MSGMAP_ENTRY{0, 0, nullptr});
    m_messageMap = AFX_MSGMAP{&CPropertyPage::GetThisMessageMap, m_messageEntries.data()};
}

// The map belongs to the object, not the class, because its entries depend on the controls passed
// to the constructor.
const AFX_MSGMAP* CSettingsPage::GetMessageMap() const { return &m_messageMap; }

CSettingsPage::Field& CSettingsPage::FieldOf(int id)
{
    for (Field& field : m_fields)
    {
        if (field.id == id)
            return field;
    }
    throw std::logic_error("the page has no such control");
}

const CString& CSettingsPage::Text(int id) const
{
    // FieldOf only searches, so casting away const changes nothing; an unknown id throws
    // std::logic_error.
    return const_cast<CSettingsPage*>(this)->FieldOf(id).text;
}

std::vector<SettingControl> CSettingsPage::Controls() const
{
    std::vector<SettingControl> controls;
    for (const Field& field : m_fields)
        controls.push_back(SettingControl{field.id, field.key->id});
    return controls;
}

namespace
{

// The bytes that no value may hold (CheckValueBytes), a list's entry by entry as OnApply splits
// them; the length has been checked as the box counts it. The page says what is wrong and keeps
// the focus on the box.
void CheckBytes(CDataExchange* pDX, const SettingKey& key, const CString& text)
{
    const bool list = key.type == SettingType::List;
    CStringArray entries;
    if (list)
        SplitString(text, "\r\n", entries);
    else
        entries.Add(text);
    // A text that is not a list is checked as a single entry, so both kinds share this loop.
    for (const CString& entry : entries)
    {
        const CString wrong = CheckValueBytes(entry.view(), list);
        if (wrong.IsEmpty())
            continue;
        CString message;
        message.Format("%s \"%s\": %s%s", key.name, ShownInMessage(key, entry.view()).GetString(),
                       list ? "an entry " : "", wrong.GetString());
        AfxMessageBox(message, MB_OK | MB_ICONEXCLAMATION);
        // Fail throws, as in MFC, so the first wrong entry ends the whole exchange and the user
        // sees one message, not one for each entry.
        pDX->Fail();
    }
}

} // namespace

void CSettingsPage::DoDataExchange(CDataExchange* pDX)
{
    CPropertyPage::DoDataExchange(pDX);
    // The order decides which of several bad values is reported, since the first failure ends the
    // exchange.
    for (size_t index : m_exchangeOrder)
    {
        Field& field = m_fields[index];
        const SettingRule& rule = field.key->rule;
        switch (field.key->type)
        {
        case SettingType::Bool:
            DDX_Check(pDX, field.id, field.check);
            break;
        case SettingType::Int:
            DDX_Text(pDX, field.id, field.number);
            DDV_MinMaxUInt(pDX, field.number, rule.minValue, rule.maxValue);
            break;
        case SettingType::String:
        case SettingType::List:
            DDX_Text(pDX, field.id, field.text);
            // Zero in the key's rule means that the length has no limit.
            if (rule.maxChars != 0)
                DDV_MaxChars(pDX, field.text, rule.maxChars);
            // Runs only when values are read back, so a stored value that breaks this rule is not
            // refused while the page is being filled.
            if (pDX->m_bSaveAndValidate)
                CheckBytes(pDX, *field.key, field.text);
            if (field.key->type == SettingType::List && pDX->m_bSaveAndValidate)
            {
                // Each entry as it will be stored, by the table's rule on its meaning.
                CStringArray entries;
                SplitString(field.text, "\r\n", entries);
                // Judges the entries together, after the length and the bytes have passed; an
                // empty result means that they are accepted.
                const CString refusal = CheckSettingEntries(*field.key, entries);
                if (!refusal.IsEmpty())
                {
                    AfxMessageBox(refusal, MB_OK | MB_ICONEXCLAMATION);
                    pDX->Fail();
                }
            }
            break;
        }
    }
}

BOOL CSettingsPage::OnInitDialog()
{
    CPropertyPage::OnInitDialog();
    for (Field& field : m_fields)
    {
        const SettingId key = field.key->id;
        switch (field.key->type)
        {
        case SettingType::Bool:
        {
            bool value = false;
            GetSetting(*m_pSettings, key, value);
            field.check = value ? 1 : 0;
            break;
        }
        case SettingType::Int:
        {
            int value = 0;
            GetSetting(*m_pSettings, key, value);
            // The field is unsigned to suit DDV_MinMaxUInt; OnApply casts it back to int for the
            // setter.
            field.number = static_cast<UINT>(value);
            break;
        }
        case SettingType::String:
            GetSetting(*m_pSettings, key, field.text);
            break;
        case SettingType::List:
        {
            CStringArray value;
            GetSetting(*m_pSettings, key, value);
            field.text = JoinLines(value);
            break;
        }
        }
    }
    // So far only the fields hold the values. This runs DoDataExchange towards the controls, so it
    // has to come after the loop.
    UpdateData(FALSE);
    return TRUE;
}

BOOL CSettingsPage::OnApply()
{
    // The whole exchange runs before the first setter, so a bad value in the last control still
    // leaves every setting of the page untouched.
    if (!UpdateData(TRUE))
        return FALSE;
    for (const Field& field : m_fields)
    {
        const SettingId key = field.key->id;
        switch (field.key->type)
        {
        case SettingType::Bool:
            SetSetting(*m_pSettings, key, field.check != 0);
            break;
        case SettingType::Int:
            SetSetting(*m_pSettings, key, static_cast<int>(field.number));
            break;
        case SettingType::String:
            SetSetting(*m_pSettings, key, field.text);
            break;
        case SettingType::List:
        {
            CStringArray value;
            // Splits at the same characters as the checks in DoDataExchange, so the entries stored
            // are the ones that were checked.
            SplitString(field.text, "\r\n", value);
            SetSetting(*m_pSettings, key, value);
            break;
        }
        }
    }
    // The values are now in the settings object; COstrapanel calls Save on it after the sheet has
    // closed.
    return TRUE;
}

void CSettingsPage::OnChange() { SetModified(TRUE); }
