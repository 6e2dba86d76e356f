#include "tests/support/testhost/TestHost.h"

#include "hosts/common/FilterCallbacks.h"
#include "platform/base/DebugListener.h"
#include "platform/text/CString.h"

#include <cstring>

using namespace isapi_host;

namespace
{

// One pointer per thread, so a message goes to the capture of the thread that wrote it; while it
// is null, messages are dropped.
thread_local CDebugCapture* t_currentCapture = nullptr;

inline bool NamesEqual(std::string_view a, std::string_view b)
{
    // The loop below indexes b by a's length, so the sizes must agree first. "Cookie" and
    // "Cookie:" are therefore different names.
    if (a.size() != b.size())
        return false;
    // Names are nearly always asked for as they were set up: the byte-wise compare is the rule's
    // quick case.
    if (a == b)
        return true;
    for (size_t i = 0; i < a.size(); ++i)
        if (AsciiToLower(a[i]) != AsciiToLower(b[i]))
            return false;
    return true;
}

} // namespace

// ---- Debug listener -------------------------------------------------------------------------
// Defined here, next to the captures, so that every program that uses a capture or a host
// links them (a module's weak references alone would not pull them from the library).

int DebugListenerIsActiveImpl()
{
    CDebugCapture* capture = t_currentCapture;
    if (capture == nullptr)
        return 0;
    // Counted before answering, so a capture that is not listening still shows how often it was
    // asked.
    ++capture->m_nQueries;
    return capture->m_bListening ? 1 : 0;
}

void DebugListenerWriteImpl(const char* text)
{
    CDebugCapture* capture = t_currentCapture;
    // m_bListening is not consulted here: a caller that writes without asking first is still
    // recorded.
    if (capture == nullptr || text == nullptr)
        return;
    // Offsets stay valid when the append moves the buffer. Writing "ab" and then "cde" gives the
    // text "abcde" with the pairs (0, 2) and (2, 3).
    size_t start = capture->m_text.size();
    size_t length = std::strlen(text);
    capture->m_text.append(text, length);
    capture->m_offsets.emplace_back(start, length);
}

// The C entry points forward to the C++ functions because those are the ones CDebugCapture names
// as friends.
extern "C" int DebugListenerIsActive(void) { return DebugListenerIsActiveImpl(); }

extern "C" void DebugListenerWrite(const char* text) { DebugListenerWriteImpl(text); }

std::vector<std::string> CDebugCapture::Lines() const
{
    std::vector<std::string> lines;
    lines.reserve(m_offsets.size());
    for (auto [start, length] : m_offsets)
        lines.emplace_back(m_text, start, length);
    return lines;
}

// An index out of range throws std::out_of_range. The view points into m_text, so use it before
// the next message or Clear().
std::string_view CDebugCapture::Line(size_t index) const
{
    auto [start, length] = m_offsets.at(index);
    return std::string_view(m_text).substr(start, length);
}

void CDebugCapture::Clear()
{
    m_text.clear();
    m_offsets.clear();
    m_nQueries = 0;
}

// The initializer saves the old pointer before the body replaces it. Scopes must end in reverse
// order, on the thread that opened them, or a stale capture becomes current.
CDebugCapture::Scope::Scope(CDebugCapture& capture) : m_pPrevious(t_currentCapture)
{
    t_currentCapture = &capture;
}

CDebugCapture::Scope::~Scope() { t_currentCapture = m_pPrevious; }

CDebugCapture* CDebugCapture::Current() { return t_currentCapture; }

// ---- Host -----------------------------------------------------------------------------------

// The test host as the server of the hosts' callbacks: its tables are the request.
struct CTestHostServer : ServerBinding<CTestHostServer>
{
    using Request = CTestHost;
    using CEntry = CTestHost::CEntry;

    static BOOL RequestUrl(CTestHost& host, ValueBuffer& buffer)
    {
        return host.Read(CTestHost::Find(host.m_request, "URL"), buffer);
    }
    static BOOL RequestHeader(CTestHost& host, std::string_view name, ValueBuffer& buffer)
    {
        return host.Read(FindHeader(host.m_request, name), buffer);
    }
    static BOOL Method(CTestHost& host, ValueBuffer& buffer)
    {
        return host.Read(CTestHost::Find(host.m_request, "METHOD"), buffer);
    }
    static BOOL Protocol(CTestHost& host, ValueBuffer& buffer)
    {
        return host.Read(CTestHost::Find(host.m_request, "VERSION"), buffer);
    }
    static BOOL ServedPath(CTestHost& host, ValueBuffer& buffer)
    {
        return host.Read(CTestHost::Find(host.m_variables, "URL"), buffer);
    }
    static BOOL ClientAddress(CTestHost& host, ValueBuffer& buffer)
    {
        return host.Read(CTestHost::Find(host.m_variables, "REMOTE_ADDR"), buffer);
    }
    // The variable as the test set it up, not from the context: a test decides what it offers.
    static BOOL Https(CTestHost& host, BOOL, ValueBuffer& buffer)
    {
        return host.Read(CTestHost::Find(host.m_variables, "HTTPS"), buffer);
    }
    static BOOL OtherHeader(CTestHost& host, const char* name, ValueBuffer& buffer)
    {
        return host.Read(CTestHost::Find(host.m_request, name), buffer);
    }
    static BOOL OtherVariable(CTestHost& host, const char* name, ValueBuffer& buffer)
    {
        return host.Read(CTestHost::Find(host.m_variables, name), buffer);
    }

    // SetHeader calls are recorded; AddHeader calls counted.
    static void HeaderCall(CTestHost& host, bool set, const char* name, const char* value)
    {
        if (!set)
        {
            ++host.m_nOtherCalls;
            return;
        }
        const size_t nameLength = std::strlen(name);
        const size_t valueLength = std::strlen(value);
        const size_t start = host.m_changeText.size();
        host.m_changeText.append(name, nameLength).append(value, valueLength);
        host.m_changes.push_back({{start, nameLength}, {start + nameLength, valueLength}});
    }
    // A header the filter names ("X-User") is the entry set up with its colon ("X-User:").
    static bool RemoveRequestHeaders(CTestHost& host, std::string_view name)
    {
        HeaderEntryToChange(host, name).present = false;
        for (const std::string& refused : host.m_refusedHeaders)
        {
            if (IsEntryOf(refused, name))
            {
                host.m_lastError = ERROR_INVALID_PARAMETER;
                return false;
            }
        }
        return true;
    }
    static bool AddRequestHeader(CTestHost& host, std::string_view name, std::string_view value)
    {
        CEntry& entry = HeaderEntryToChange(host, name);
        if (entry.present && !entry.value.empty())
            entry.value.append(", ").append(value);
        else
            entry.value.assign(value);
        entry.present = true;
        return true;
    }
    // Each text is recorded as the filter gave it.
    static bool KeepResponseLines(CTestHost& host, const char* lines, std::string_view& kept)
    {
        const size_t start = host.m_responseHeaderText.size();
        const size_t length = std::strlen(lines);
        host.m_responseHeaderText.append(lines, length);
        host.m_responseHeaders.emplace_back(start, length);
        kept = std::string_view(lines, length);
        return true;
    }
    static bool AddResponseHeader(CTestHost&, const HeaderLine&) { return true; }
    static bool Write(CTestHost& host, const void* bytes, size_t count)
    {
        ++host.m_nWrites;
        host.m_written.append(static_cast<const char*>(bytes), count);
        return true;
    }
    static void* Allocate(CTestHost& host, size_t)
    {
        ++host.m_nOtherCalls;
        return nullptr;
    }

    static bool WantsLogEntry(CTestHost& host) { return host.m_bLogWanted; }
    static bool WantsLogFields(CTestHost& host) { return host.m_bFieldsWanted; }
    static BOOL CountDecision(CTestHost& host, const HTTP_FILTER_DECISION& decision)
    {
        host.m_decisions.push_back(decision);
        return TRUE;
    }
    static BOOL WriteLogEntry(CTestHost& host, const char* text, ULONG_PTR type)
    {
        host.m_logEntries.emplace_back(type, text);
        return TRUE;
    }
    static BOOL SetLogFields(CTestHost& host, const char* text)
    {
        host.m_logFields.emplace_back(text);
        return TRUE;
    }
    static BOOL NotOffered(CTestHost& host)
    {
        ++host.m_nOtherCalls;
        return FALSE;
    }
    static void Refused(CTestHost& host) { host.m_lastError = ERROR_INVALID_PARAMETER; }
    static void Warn(CTestHost& host, const char* text) { host.m_warnings.emplace_back(text); }

private:
    // Whether a table entry ("X-User:") is the header `name` ("x-user").
    static bool IsEntryOf(std::string_view entry, std::string_view name)
    {
        return entry.size() == name.size() + 1 && entry.back() == ':' &&
               NamesEqual(entry.substr(0, name.size()), name);
    }
    static const CEntry* FindHeader(const CTestHost::CTable& table, std::string_view name)
    {
        for (const CEntry& entry : table)
            if (IsEntryOf(entry.name, name))
                return &entry;
        return nullptr;
    }
    // The entry of header `name` that the filter is about to change, marked so that
    // BeginRequest restores it; one the filter adds is named with its colon. SetHeader asks for
    // the same one twice (its removal, then its value): the last one found is looked at first.
    static CEntry& HeaderEntryToChange(CTestHost& host, std::string_view name)
    {
        CTestHost::CTable& table = host.m_request;
        size_t index = host.m_lastHeader;
        if (index >= table.size() || !IsEntryOf(table[index].name, name))
        {
            for (index = 0; index < table.size() && !IsEntryOf(table[index].name, name); ++index)
            {
            }
            if (index == table.size())
                table.push_back(
                    CEntry{std::string(name) + ":", std::string(), false, false, false});
            host.m_lastHeader = index;
        }
        table[index].changed = true;
        host.m_bRequestChanged = true;
        return table[index];
    }
};

CTestHost::CTestHost(bool debugListening) : m_filterContext(&m_ctx), m_debug(debugListening)
{
    FilterCallbacks<CTestHostServer>::Bind(m_ctx, m_headers, this);
    m_ctx.fIsSecurePort = FALSE;
    m_ctx.pFilterContext = nullptr;
    m_headers.HttpStatus = 0;
    m_headers.dwReserved = 0;
}

// An entry marked absent is returned too, so callers must test its present flag themselves.
CTestHost::CEntry* CTestHost::Find(CTable& table, std::string_view name)
{
    for (CEntry& entry : table)
        if (NamesEqual(entry.name, name))
            return &entry;
    return nullptr;
}

const CTestHost::CEntry* CTestHost::Find(const CTable& table, std::string_view name)
{
    for (const CEntry& entry : table)
        if (NamesEqual(entry.name, name))
            return &entry;
    return nullptr;
}

// A new entry starts absent, so creating it does not make the name look set. Adding may move the
// table's storage, so a reference from an earlier call must not be used afterwards.
CTestHost::CEntry& CTestHost::FindOrAdd(CTable& table, std::string_view name)
{
    if (CEntry* entry = Find(table, name))
        return *entry;
    table.push_back(CEntry{std::string(name), std::string(), false, false, false});
    return table.back();
}

void CTestHost::SetRequestHeader(std::string_view name, std::string_view value)
{
    for (CTable* table : {&m_requestSetUp, &m_request})
    {
        // The changed mark is left alone: if the filter had changed this entry, the next restore
        // copies the new set-up value over it.
        CEntry& entry = FindOrAdd(*table, name);
        entry.value.assign(value);
        entry.present = true;
    }
}

// Entries are marked, not erased, so the others keep the positions by which BeginRequest matches
// the two tables.
void CTestHost::RemoveRequestHeader(std::string_view name)
{
    for (CTable* table : {&m_requestSetUp, &m_request})
        if (CEntry* entry = Find(*table, name))
            entry->present = false;
}

void CTestHost::SetServerVariable(std::string_view name, std::string_view value)
{
    CEntry& entry = FindOrAdd(m_variables, name);
    entry.value.assign(value);
    entry.present = true;
}

// The refusal outlives BeginRequest and holds until Reset().
void CTestHost::RefuseSetHeader(std::string_view name) { m_refusedHeaders.emplace_back(name); }

// A name not set yet gets an absent entry. Later set-up calls leave the flag alone, so a value
// given afterwards stays unreadable until Reset().
void CTestHost::MakeUnreadable(std::string_view name)
{
    // A header or a variable of that name, whichever the filter asks for.
    for (CTable* table : {&m_requestSetUp, &m_request, &m_variables})
        FindOrAdd(*table, name).unreadable = true;
}

void CTestHost::Reset()
{
    m_requestSetUp.clear();
    m_request.clear();
    m_variables.clear();
    m_refusedHeaders.clear();
    m_ctx.fIsSecurePort = FALSE;
    m_ctx.ulReserved = 0;
    BeginRequest();
}

void CTestHost::BeginRequest()
{
    // Only what the filter changed is restored: both tables hold the same names in the same
    // order up to the set-up's end (set-up calls change both alike), and entries past it are
    // names the filter added.
    if (m_bRequestChanged)
    {
        m_request.resize(m_requestSetUp.size());
        for (size_t i = 0; i < m_request.size(); ++i)
        {
            if (m_request[i].changed)
                m_request[i] = m_requestSetUp[i]; // assignment keeps the strings' buffers
        }
        m_bRequestChanged = false;
    }
    m_changeText.clear();
    m_changes.clear();
    m_responseHeaderText.clear();
    m_responseHeaders.clear();
    m_written.clear();
    m_nWrites = 0;
    m_nReads = 0;
    m_nOtherCalls = 0;
    m_decisions.clear();
    m_logEntries.clear();
    m_logFields.clear();
    m_warnings.clear();
    m_lastError = 0;
    m_headers.HttpStatus = 0;
    m_debug.Clear();
}

DWORD CTestHost::Run(PFN_HTTPFILTERPROC proc, DWORD notificationType)
{
    return Call([&] { return proc(&m_ctx, notificationType, &m_headers); });
}

DWORD CTestHost::Run(CHttpFilter& filter, DWORD notificationType)
{
    return Call([&] { return filter.HttpFilterProc(&m_ctx, notificationType, &m_headers); });
}

// Refused changes are listed as well, because SetHeaderThunk records a change before it looks for
// a refusal.
std::vector<CHeaderChange> CTestHost::HeaderChanges() const
{
    std::vector<CHeaderChange> changes;
    for (const auto& [name, value] : m_changes)
        changes.push_back(CHeaderChange{m_changeText.substr(name.first, name.second),
                                        m_changeText.substr(value.first, value.second)});
    return changes;
}

// The unreadable flag is ignored, so a test can see a value that the filter cannot read.
std::optional<std::string> CTestHost::RequestHeader(std::string_view name) const
{
    const CEntry* entry = Find(m_request, name);
    if (entry == nullptr || !entry->present)
        return std::nullopt;
    return entry->value;
}

std::vector<std::string> CTestHost::ResponseHeaders() const
{
    std::vector<std::string> lines;
    for (auto [start, length] : m_responseHeaders)
        lines.emplace_back(m_responseHeaderText, start, length);
    return lines;
}

BOOL CTestHost::Read(const CEntry* entry, ValueBuffer& buffer)
{
    ++m_nReads;
    if (entry != nullptr && entry->unreadable)
    {
        m_lastError = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    if (entry == nullptr || !entry->present)
    {
        m_lastError = ERROR_INVALID_INDEX;
        return FALSE;
    }
    // A host that promises the values' lengths hands over no NUL: the text as a filter that
    // measures it would read it.
    std::string_view value = entry->value;
    if ((m_ctx.ulReserved & SF_CONTEXT_VALUE_LENGTHS) != 0)
        value = value.substr(0, value.find('\0'));
    const BOOL read = buffer.Put(value);
    m_lastError = read ? 0 : ERROR_INSUFFICIENT_BUFFER;
    return read;
}
