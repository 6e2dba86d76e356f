// Helpers for the settings store tests: a temporary directory with real files, and a capture
// of the debug output.
#pragma once

#include "settings/CLocalSettings.h"
#include "tests/support/TempDirectory.h"

#include <string>
#include <vector>

#include <sys/stat.h>

// A fresh directory for one test, with the path of its config.xml.
class TempDir : public CTempDirectory
{
public:
    TempDir() : CTempDirectory("settings-test") {}
    std::string ConfigPath() const { return File("config.xml"); }
};

void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
struct stat StatFile(const std::string& path);
// Names in the directory, without "." and "..".
std::vector<std::string> ListDirectory(const std::string& dir);

// A config.xml whose Corvane element holds `properties` (the property elements as text).
std::string ConfigWith(const std::string& properties);

// Collects DebugLog lines written while it lives.
class DebugCapture
{
public:
    DebugCapture();
    ~DebugCapture();
    std::vector<std::string> Lines() const;
};

// CLocalSettings with its helpers reachable from tests.
class TestableSettings : public CLocalSettings
{
public:
    using CLocalSettings::CLocalSettings;
    using CLocalSettings::FindProperty;
    using CLocalSettings::GetListProperty;
    using CLocalSettings::GetPropertyValue;
    using CLocalSettings::m_pDocument;
};

// A settings object whose document cannot be created.
class NoDocumentSettings : public CLocalSettings
{
public:
    using CLocalSettings::CLocalSettings;

protected:
    std::unique_ptr<CXmlDocument> CreateDocument() override { return nullptr; }
};

// Makes one step of the atomic file replace fail with an errno value while it lives.
enum class FileStep
{
    Create,
    Write,
    Fchmod,
    Fchown,
    Fsync,
    Close,
    Rename
};
class FileFault
{
public:
    FileFault(FileStep step, int error);
    ~FileFault();
    FileFault(const FileFault&) = delete;
    FileFault& operator=(const FileFault&) = delete;
};
const char* StepName(FileStep step);

// The 23 keys that Save always writes, in its order, from the one table of keys (an optional
// key is written only once it is set, or when the file holds it).
extern const std::vector<std::string> kKeysInSaveOrder;

// The name and value attributes of every property element under /configuration/Corvane, in
// document order, read with pugixml independently of the store.
std::vector<std::pair<std::string, std::string>> PropertiesInFile(const std::string& path);
