/*
 * Plays the server's side of the filter interface in memory. The structures given to a filter
 * point at static thunks, which find their host again through ServerContext and read or change its
 * tables. Request set-up writes two tables, the filter's changes touch only the working one, and
 * BeginRequest restores that one from the other before the next call. Header changes, response
 * headers and debug messages are appended to text buffers with offset pairs, which accessors cut
 * into strings on demand. Debug messages arrive separately, through a thread-local pointer to the
 * current capture that Scope objects set and put back.
 */
#include "tests/support/testhost/TestHost.h"

#include "platform/base/DebugListener.h"
#include "platform/text/CString.h"

#include <cstring>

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

CTestHost::CTestHost(bool debugListening) : m_filterContext(&m_ctx), m_debug(debugListening)
{
    m_ctx.cbSize = sizeof(m_ctx);
    m_ctx.Revision = HTTP_FILTER_REVISION;
    // The thunks are static and receive only the context, so this pointer is their one way back to
    // the host. It ties the context to this object's address.
    m_ctx.ServerContext = this;
    m_ctx.ulReserved = 0;
    m_ctx.fIsSecurePort = FALSE;
    m_ctx.pFilterContext = nullptr;
    m_ctx.GetServerVariable = &GetServerVariableThunk;
    m_ctx.AddResponseHeaders = &AddResponseHeadersThunk;
    m_ctx.WriteClient = &WriteClientThunk;
    m_ctx.AllocMem = &AllocMemThunk;
    m_ctx.ServerSupportFunction = &ServerSupportFunctionThunk;
    m_headers.GetHeader = &GetHeaderThunk;
    m_headers.SetHeader = &SetHeaderThunk;
    m_headers.AddHeader = &AddHeaderThunk;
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

CTestHost::CEntry& CTestHost::RequestEntryToChange(std::string_view name)
{
    CEntry& entry = FindOrAdd(m_request, name);
    entry.changed = true;
    m_bRequestChanged = true;
    return entry;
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

// The listening, log-wanted and fields-wanted settings are kept. The tables are emptied first, so
// BeginRequest has no entry to restore and just clears the records.
void CTestHost::Reset()
{
    m_requestSetUp.clear();
    m_request.clear();
    m_variables.clear();
    m_refusedHeaders.clear();
    m_ctx.fIsSecurePort = FALSE;
    BeginRequest();
}

void CTestHost::BeginRequest()
{
    // Only what the filter changed is restored: both tables hold the same names in the same
    // order up to the set-up's end (set-up calls change both alike), and entries past it are
    // names the filter added.
    if (m_bRequestChanged)
    {
        // Drops the names the filter added: with three set up and one added, the size goes from
        // four back to three.
        m_request.resize(m_requestSetUp.size());
        for (size_t i = 0; i < m_request.size(); ++i)
        {
            // The copy also clears the mark, since entries of the set-up table are never marked.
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

CTestHost& CTestHost::FromContext(PHTTP_FILTER_CONTEXT pfc)
{
    return *static_cast<CTestHost*>(pfc->ServerContext);
}

BOOL CTestHost::Read(const CEntry* entry, LPVOID buffer, LPDWORD size)
{
    // Every attempt counts: a size query followed by the real read makes two.
    ++m_nReads;
    if (size == nullptr)
    {
        m_lastError = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    // Tested before absence, because MakeUnreadable may have created the entry as absent and its
    // error must win.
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
    // For "abc" four bytes are needed: a size of 3 fails and becomes 4, a size of 4 succeeds. A
    // null buffer acts as a size query, whatever size is passed.
    DWORD needed = static_cast<DWORD>(entry->value.size() + 1);
    if (buffer == nullptr || *size < needed)
    {
        *size = needed;
        m_lastError = ERROR_INSUFFICIENT_BUFFER;
        return FALSE;
    }
    std::memcpy(buffer, entry->value.c_str(), needed);
    *size = needed;
    m_lastError = 0;
    return TRUE;
}

BOOL WINAPI CTestHost::GetServerVariableThunk(PHTTP_FILTER_CONTEXT pfc, LPSTR name, LPVOID buffer,
                                              LPDWORD size)
{
    CTestHost& host = FromContext(pfc);
    // A null name becomes a null entry, so Read still counts the call and reports it as absent.
    return host.Read(name != nullptr ? Find(host.m_variables, name) : nullptr, buffer, size);
}

BOOL WINAPI CTestHost::GetHeaderThunk(PHTTP_FILTER_CONTEXT pfc, LPSTR name, LPVOID buffer,
                                      LPDWORD size)
{
    CTestHost& host = FromContext(pfc);
    return host.Read(name != nullptr ? Find(host.m_request, name) : nullptr, buffer, size);
}

BOOL WINAPI CTestHost::SetHeaderThunk(PHTTP_FILTER_CONTEXT pfc, LPSTR name, LPSTR value)
{
    CTestHost& host = FromContext(pfc);
    if (name == nullptr || value == nullptr)
    {
        host.m_lastError = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    size_t nameLength = std::strlen(name);
    size_t valueLength = std::strlen(value);
    // Name and value go back to back into one buffer. With 10 bytes already there, "X:" and "bob"
    // are stored as (10, 2) and (12, 3).
    size_t start = host.m_changeText.size();
    host.m_changeText.append(name, nameLength).append(value, valueLength);
    host.m_changes.push_back({{start, nameLength}, {start + nameLength, valueLength}});

    // Marked before the refusal test, since a refusal also alters the entry and must be undone for
    // the next request.
    CEntry& entry = host.RequestEntryToChange(std::string_view(name, nameLength));
    for (const std::string& refused : host.m_refusedHeaders)
    {
        if (NamesEqual(refused, std::string_view(name, nameLength)))
        {
            entry.present = false;
            host.m_lastError = ERROR_INVALID_PARAMETER;
            return FALSE;
        }
    }
    entry.value.assign(value, valueLength);
    // An empty value keeps the entry in the table but makes it absent, so later reads fail with
    // ERROR_INVALID_INDEX.
    entry.present = valueLength != 0;
    return TRUE;
}

// These additions do not appear in HeaderChanges(), and the refused names are not consulted;
// RequestHeader() shows the result.
BOOL WINAPI CTestHost::AddHeaderThunk(PHTTP_FILTER_CONTEXT pfc, LPSTR name, LPSTR value)
{
    CTestHost& host = FromContext(pfc);
    ++host.m_nOtherCalls;
    if (name == nullptr || value == nullptr)
        return FALSE;
    CEntry& entry = host.RequestEntryToChange(name);
    // Adding "b" to a present "a" gives "a, b". An absent entry may still hold old text, so its
    // value is replaced.
    if (entry.present && !entry.value.empty())
        entry.value.append(", ").append(value);
    else
        entry.value.assign(value);
    entry.present = true;
    return TRUE;
}

BOOL WINAPI CTestHost::AddResponseHeadersThunk(PHTTP_FILTER_CONTEXT pfc, LPSTR headers, DWORD)
{
    CTestHost& host = FromContext(pfc);
    if (headers == nullptr)
        return FALSE;
    // One call makes one record, even if its text holds several header lines.
    size_t start = host.m_responseHeaderText.size();
    size_t length = std::strlen(headers);
    host.m_responseHeaderText.append(headers, length);
    host.m_responseHeaders.emplace_back(start, length);
    return TRUE;
}

BOOL WINAPI CTestHost::WriteClientThunk(PHTTP_FILTER_CONTEXT pfc, LPVOID buffer, LPDWORD bytes,
                                        DWORD)
{
    CTestHost& host = FromContext(pfc);
    // Counted before the arguments are checked, so failed calls are included.
    ++host.m_nWrites;
    if (bytes == nullptr || (buffer == nullptr && *bytes != 0))
        return FALSE;
    // The length comes from the caller, so NUL bytes inside the data are kept.
    host.m_written.append(static_cast<const char*>(buffer), *bytes);
    return TRUE;
}

VOID* WINAPI CTestHost::AllocMemThunk(PHTTP_FILTER_CONTEXT pfc, DWORD, DWORD)
{
    ++FromContext(pfc).m_nOtherCalls;
    return nullptr;
}

BOOL WINAPI CTestHost::ServerSupportFunctionThunk(PHTTP_FILTER_CONTEXT pfc,
                                                  enum SF_REQ_TYPE request, PVOID data,
                                                  ULONG_PTR ul1, ULONG_PTR)
{
    CTestHost& host = FromContext(pfc);
    if (request == SF_REQ_REPORT_DECISION && data != nullptr)
    {
        auto* decision = static_cast<PHTTP_FILTER_DECISION>(data);
        // With ul1 zero the host leaves the filter's own fLogWanted in place; the bit below may
        // still be added to it.
        if (ul1 != 0)
            decision->fLogWanted = host.m_bLogWanted ? TRUE : FALSE;
        if (host.m_bFieldsWanted)
            decision->fLogWanted |= SF_DECISION_WANTS_FIELDS;
        // Stored after the answer is filled in, so Decisions() shows what the filter got back.
        host.m_decisions.push_back(*decision);
        return TRUE;
    }
    if (request == SF_REQ_WRITE_LOG_ENTRY && data != nullptr)
    {
        host.m_logEntries.emplace_back(ul1, static_cast<const char*>(data));
        return TRUE;
    }
    // While fields are not wanted, this request falls through, counts as an other call and fails.
    if (request == SF_REQ_SET_LOG_FIELDS && data != nullptr && host.m_bFieldsWanted)
    {
        host.m_logFields.emplace_back(static_cast<const char*>(data));
        return TRUE;
    }
    ++host.m_nOtherCalls;
    return FALSE;
}
