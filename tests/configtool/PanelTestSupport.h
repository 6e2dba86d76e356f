// Helpers for the tests of the settings pages: a real CLocalSettings loaded from a config.xml
// written for the test, the sheet on real widgets, and typing and clicking with QTest.
#pragma once

#include "configtool/CConfigDlg.h"
#include "settings/CLocalSettings.h"
#include "tests/support/MessageBoxLog.h"
#include "tests/support/TempDirectory.h"

#include <QString>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

class QWidget;

// CLocalSettings that also notes which setters are called, in order, once recording starts.
class RecordingSettings : public CLocalSettings
{
public:
    using CLocalSettings::CLocalSettings;

    void StartRecording()
    {
        m_calls.clear();
        m_recording = true;
    }
    const std::vector<std::string>& Calls() const { return m_calls; }
    bool Modified() const { return m_bModified; }

    // Every setter of the table notes its key, then sets as CLocalSettings does.
#define RECORDING_PARAM_Bool bool
#define RECORDING_PARAM_Int int
#define RECORDING_PARAM_String const CString&
#define RECORDING_PARAM_List const CStringArray&
#define RECORDING_SETTER(key, type, ...)                                                           \
    void Set##key(RECORDING_PARAM_##type v) override                                               \
    {                                                                                              \
        Note(#key);                                                                                \
        CLocalSettings::Set##key(v);                                                               \
    }
    OSTRA_SETTING_KEYS(RECORDING_SETTER)
#undef RECORDING_SETTER
#undef RECORDING_PARAM_Bool
#undef RECORDING_PARAM_Int
#undef RECORDING_PARAM_String
#undef RECORDING_PARAM_List

private:
    void Note(const char* key)
    {
        if (m_recording)
            m_calls.emplace_back(key);
    }
    bool m_recording = false;
    std::vector<std::string> m_calls;
};

// The settings of the fixture config.xml, key -> value; tests change single keys.
using Properties = std::map<std::string, std::string>;
Properties RealisticProperties();

// One test's settings file, settings object and sheet.
class PanelTest : public testing::Test
{
public:
    PanelTest() : m_dir("panel-test") {}
    ~PanelTest() override;

    // Writes config.xml with `properties`, loads it and starts recording setter calls.
    void Load(const Properties& properties = RealisticProperties());
    // Opens the sheet (not modally) with its first page selected.
    void Open();

    CConfigDlg& Sheet() { return *m_sheet; }
    RecordingSettings& Settings() { return *m_settings; }
    CPropertyPage& Page(int index) { return *Sheet().GetPage(index); }

    // The widget of control `id` on `page`.
    QWidget* Control(CPropertyPage& page, int id);
    // What an edit box shows (line breaks as the widget holds them).
    QString Shown(CPropertyPage& page, int id);
    bool Checked(CPropertyPage& page, int id);
    // Selects all in an edit box and types `text` over it ('\n': the Enter key).
    void Retype(CPropertyPage& page, int id, const QString& text);
    // Types `text` at the end of what the box holds.
    void TypeAtEnd(CPropertyPage& page, int id, const QString& text);
    void Backspace(CPropertyPage& page, int id, int times);
    void Click(CPropertyPage& page, int id);
    void ClickTab(int index);
    void ClickApply();
    void ClickOK();
    bool ApplyEnabled();
    QWidget* FocusWidget();

    CTempDirectory m_dir;
    std::unique_ptr<RecordingSettings> m_settings;
    std::unique_ptr<CConfigDlg> m_sheet;
    CMessageBoxLog m_boxes;
};

// The config.xml text for `properties`.
std::string ConfigXml(const Properties& properties);
