// An in-process stand-in for the web server, for unit tests and benchmarks of filters.
//
// CTestHost holds one in-memory request (the "URL" pseudo-header, request headers named with
// their colon such as "Cookie:", server variables such as "REMOTE_ADDR"), builds the
// HTTP_FILTER_CONTEXT and HTTP_FILTER_PREPROC_HEADERS over it, and records what the filter does
// during a call: request-header changes made with SetHeader, each AddResponseHeaders text, the
// raw WriteClient bytes and the debug lines. Its callbacks are the web server hosts' own
// (hosts/common/FilterCallbacks.h), with this request as the server: their argument checks,
// their reading of names, SetHeader's removal before the value is added and the checks of values
// and header lines are those that Apache and nginx run.
//
// Reads follow the server's buffer rule: a value of n bytes is copied with its NUL when the
// caller's buffer holds n + 1 bytes; otherwise the read returns FALSE, *lpdwSize is set to the
// size needed (n + 1) and LastError() is ERROR_INSUFFICIENT_BUFFER. An absent name gives FALSE
// and ERROR_INVALID_INDEX; a name made unreadable, or a call without its buffer, gives FALSE and
// ERROR_INVALID_PARAMETER. Header names match without regard to the case of A-Z. The pseudo-
// headers METHOD and VERSION also answer the variables REQUEST_METHOD and SERVER_PROTOCOL; names
// the interface does not know are looked up as they are.
//
// Debug output: the host defines the debug listener of platform/base/DebugListener.h. Each
// thread has a "current capture"; Run() and Call() make the host's capture current on the
// calling thread for the duration of the call, so hosts on different threads record their own
// lines. CScopedDebugCapture captures debug output of code run outside a host (for example a
// text utility called directly). A capture that is not listening answers "nobody listens", so
// callers skip their formatting; ListenerQueries() counts how often they asked.
//
// Each Run() or Call() first restores the request as it was set up (undoing SetHeader changes of
// the previous call) and clears the records; buffers are reused, so a warmed-up host does not
// allocate per call. Reset() forgets the request as well.
//
// Example:
//
//     CTestHost host;
//     host.SetUrl("/mail/");
//     host.SetRequestHeader("Cookie:", "a=1; SESSION=abc");
//     host.SetServerVariable("REMOTE_ADDR", "10.0.0.1");
//     DWORD status = host.Run(HttpFilterProc);          // or host.Run(filterObject)
//     EXPECT_EQ(status, SF_STATUS_REQ_FINISHED);
//     EXPECT_EQ(host.Written(), "HTTP/1.1 302 Object moved\r\n...");
//     EXPECT_EQ(host.DebugLines(), (std::vector<std::string>{"..."}));
//
//     // Calling one step of a filter directly, with the host's context:
//     bool set = host.Call([&] {
//         return SetUserNameHeader(host.FilterContext(), host.Headers(), "X-User:", "alice", 5);
//     });
#pragma once

#include "platform/isapi/CHttpFilter.h"
#include "platform/isapi/HttpFilter.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace isapi_host
{
class ValueBuffer;
}

// Debug lines recorded for one thread at a time (see above). Not thread-safe itself: one
// capture is current on at most one thread at a time.
class CDebugCapture
{
public:
    explicit CDebugCapture(bool listening = true) : m_bListening(listening) {}
    CDebugCapture(const CDebugCapture&) = delete;
    CDebugCapture& operator=(const CDebugCapture&) = delete;

    // Whether the capture answers that a listener is present.
    void SetListening(bool listening) { m_bListening = listening; }
    bool IsListening() const { return m_bListening; }

    // Every message written while the capture was current, in order, exactly as written.
    std::vector<std::string> Lines() const;
    size_t LineCount() const { return m_offsets.size(); }
    std::string_view Line(size_t index) const;
    // All messages joined with nothing between them.
    const std::string& Text() const { return m_text; }
    // How often code asked whether a listener is present (DebugListenerIsActive).
    size_t ListenerQueries() const { return m_nQueries; }
    // Forgets the lines and the query count; keeps the buffers.
    void Clear();

    // Makes a capture current on the calling thread for the scope's lifetime; scopes nest.
    class Scope
    {
    public:
        explicit Scope(CDebugCapture& capture);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        CDebugCapture* m_pPrevious;
    };

    // The capture current on the calling thread, or null.
    static CDebugCapture* Current();

private:
    friend int DebugListenerIsActiveImpl();
    friend void DebugListenerWriteImpl(const char* text);

    bool m_bListening;
    size_t m_nQueries = 0;
    std::string m_text;
    std::vector<std::pair<size_t, size_t>> m_offsets; // start and length of each line in m_text
};

// A capture that is current on the calling thread from construction to destruction.
class CScopedDebugCapture : public CDebugCapture
{
public:
    explicit CScopedDebugCapture(bool listening = true) : CDebugCapture(listening), m_scope(*this)
    {
    }

private:
    Scope m_scope;
};

// One request-header change made by the filter with SetHeader; an empty value removes the header.
struct CHeaderChange
{
    std::string name;
    std::string value;
    friend bool operator==(const CHeaderChange&, const CHeaderChange&) = default;
};

class CTestHost
{
public:
    // `debugListening` false: the host's capture answers that nobody listens.
    explicit CTestHost(bool debugListening = true);
    CTestHost(const CTestHost&) = delete;
    CTestHost& operator=(const CTestHost&) = delete;

    // --- The request -------------------------------------------------------------------------
    // Sets (replaces) the request URL, read through the "URL" pseudo-header.
    void SetUrl(std::string_view url) { SetRequestHeader("URL", url); }
    // Sets (replaces) a request header; the name carries its colon ("Cookie:").
    void SetRequestHeader(std::string_view name, std::string_view value);
    void RemoveRequestHeader(std::string_view name);
    // Sets (replaces) a server variable ("REMOTE_ADDR").
    void SetServerVariable(std::string_view name, std::string_view value);
    void SetClientAddress(std::string_view address) { SetServerVariable("REMOTE_ADDR", address); }
    // Offers the server's own reading of the request path, the "URL" server variable (decoded,
    // dot segments resolved, no query), as a real server does. Without it the host offers none.
    void SetServerUrl(std::string_view path) { SetServerVariable("URL", path); }
    // SetHeader of this request header ("X-User:") fails: the client's copies are removed, the
    // value is not set and the call returns FALSE, as a server does that refuses a value.
    void RefuseSetHeader(std::string_view name);
    // Every read of this header or variable fails, whatever its value.
    void MakeUnreadable(std::string_view name);
    void SetSecurePort(bool secure) { m_ctx.fIsSecurePort = secure ? TRUE : FALSE; }
    // Whether the context promises the values' lengths (SF_CONTEXT_VALUE_LENGTHS, as the Apache
    // host does; off at first and after Reset, as IIS and older hosts): each value is then handed
    // over up to its first NUL, and the size it took tells its length.
    void SetValueLengths(bool promised)
    {
        m_ctx.ulReserved = promised ? SF_CONTEXT_VALUE_LENGTHS : 0;
    }
    void SetDebugListening(bool listening) { m_debug.SetListening(listening); }
    // Forgets the request and the records.
    void Reset();

    // --- Calls -------------------------------------------------------------------------------
    // One notification through a module entry point or a filter object; returns its status.
    DWORD Run(PFN_HTTPFILTERPROC proc, DWORD notificationType = SF_NOTIFY_PREPROC_HEADERS);
    DWORD Run(CHttpFilter& filter, DWORD notificationType = SF_NOTIFY_PREPROC_HEADERS);
    // Runs `f` as one request: restores the request, clears the records and makes the host's
    // debug capture current while `f` runs. Returns what `f` returns.
    template <class F>
    decltype(auto) Call(F&& f)
    {
        BeginRequest();
        CDebugCapture::Scope scope(m_debug);
        return std::forward<F>(f)();
    }
    // Restores the request as set up and clears the records (Run and Call do this first).
    void BeginRequest();

    PHTTP_FILTER_CONTEXT Context() { return &m_ctx; }
    PHTTP_FILTER_PREPROC_HEADERS Headers() { return &m_headers; }
    CHttpFilterContext* FilterContext() { return &m_filterContext; }

    // --- Records of the last call ------------------------------------------------------------
    // SetHeader calls in order.
    std::vector<CHeaderChange> HeaderChanges() const;
    size_t HeaderChangeCount() const { return m_changes.size(); }
    // A request header as the application behind the filter would now see it; nullopt when
    // absent (never sent, or removed by the filter).
    std::optional<std::string> RequestHeader(std::string_view name) const;
    // Each AddResponseHeaders text, in order.
    std::vector<std::string> ResponseHeaders() const;
    size_t ResponseHeaderCount() const { return m_responseHeaders.size(); }
    // The WriteClient bytes, all calls joined; WriteCount() tells how many calls.
    const std::string& Written() const { return m_written; }
    size_t WriteCount() const { return m_nWrites; }
    // Debug output written during the call.
    std::vector<std::string> DebugLines() const { return m_debug.Lines(); }
    const CDebugCapture& Debug() const { return m_debug; }
    CDebugCapture& Debug() { return m_debug; }
    // Error code of the last failed read (ERROR_INSUFFICIENT_BUFFER, ...); 0 after a good one.
    DWORD LastError() const { return m_lastError; }
    // Number of GetHeader and GetServerVariable calls.
    size_t ReadCount() const { return m_nReads; }
    // Number of AddHeader, AllocMem and ServerSupportFunction calls (AddHeader appends to the
    // header's value after ", "; the others do nothing and fail), the decisions and log entries
    // below aside.
    size_t OtherCallCount() const { return m_nOtherCalls; }
    // The decisions reported with SF_REQ_REPORT_DECISION (HttpFilter.h, "Decisions"), in order.
    // The host counts them and answers fLogWanted as SetLogWanted says (false at first).
    const std::vector<HTTP_FILTER_DECISION>& Decisions() const { return m_decisions; }
    void SetLogWanted(bool wanted) { m_bLogWanted = wanted; }
    // Whether the host takes access-log fields (SF_DECISION_WANTS_FIELDS; false at first), and
    // the texts of SF_REQ_SET_LOG_FIELDS, in order.
    void SetFieldsWanted(bool wanted) { m_bFieldsWanted = wanted; }
    const std::vector<std::string>& LogFields() const { return m_logFields; }
    // The host's own warnings (the callbacks' refusals that a server logs), in order.
    const std::vector<std::string>& Warnings() const { return m_warnings; }
    // The entries written with SF_REQ_WRITE_LOG_ENTRY, as (type, text), in order.
    const std::vector<std::pair<ULONG_PTR, std::string>>& LogEntries() const
    {
        return m_logEntries;
    }

private:
    struct CEntry
    {
        std::string name;
        std::string value;
        bool present = true;
        bool unreadable = false;
        bool changed = false; // by the filter, since the request was last restored
    };
    using CTable = std::vector<CEntry>;

    friend struct CTestHostServer;

    static CEntry* Find(CTable& table, std::string_view name);
    static const CEntry* Find(const CTable& table, std::string_view name);
    static CEntry& FindOrAdd(CTable& table, std::string_view name);
    // A read of `entry` into the filter's buffer, under the buffer rule.
    BOOL Read(const CEntry* entry, isapi_host::ValueBuffer& buffer);

    HTTP_FILTER_CONTEXT m_ctx{};
    HTTP_FILTER_PREPROC_HEADERS m_headers{};
    CHttpFilterContext m_filterContext;

    std::vector<std::string> m_refusedHeaders; // names whose SetHeader fails
    CTable m_requestSetUp;                     // the request as the test set it up
    CTable m_request;                          // the request as the filter has changed it
    bool m_bRequestChanged = false;            // whether any entry of m_request is marked
    size_t m_lastHeader = 0;                   // the entry of the last header changed
    CTable m_variables;

    // Records; text kept in arenas with (start, length) slices so that calls reuse memory.
    std::string m_changeText;
    std::vector<std::pair<std::pair<size_t, size_t>, std::pair<size_t, size_t>>> m_changes;
    std::string m_responseHeaderText;
    std::vector<std::pair<size_t, size_t>> m_responseHeaders;
    std::string m_written;
    size_t m_nWrites = 0;
    size_t m_nReads = 0;
    size_t m_nOtherCalls = 0;
    std::vector<HTTP_FILTER_DECISION> m_decisions;
    std::vector<std::pair<ULONG_PTR, std::string>> m_logEntries;
    bool m_bLogWanted = false;
    bool m_bFieldsWanted = false;
    std::vector<std::string> m_logFields;
    std::vector<std::string> m_warnings;
    DWORD m_lastError = 0;
    CDebugCapture m_debug;
};
