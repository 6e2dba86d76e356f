// The web server filter interface: what a filter module and the server that loads it exchange.
// Structures, members and values follow the publicly documented ISAPI filter interface; only
// the parts that filters here rely on are spelled out, the other notification records are
// declared but not defined.
#pragma once

#include "platform/base/WinTypes.h"

#ifdef __cplusplus
extern "C"
{
#endif

#define HTTP_FILTER_REVISION 0x00060000u

#define SF_MAX_USERNAME (256 + 1)
#define SF_MAX_PASSWORD (256 + 1)
#define SF_MAX_AUTH_TYPE (32 + 1)
#define SF_MAX_FILTER_DESC_LEN (256 + 1)

    // Notification statuses returned by a filter.
    enum SF_STATUS_TYPE
    {
        SF_STATUS_REQ_FINISHED = 0x8000000,
        SF_STATUS_REQ_FINISHED_KEEP_CONN,
        SF_STATUS_REQ_NEXT_NOTIFICATION,
        SF_STATUS_REQ_HANDLED_NOTIFICATION,
        SF_STATUS_REQ_ERROR,
        SF_STATUS_REQ_READ_NEXT
    };

    // Requests a filter may make through ServerSupportFunction.
    enum SF_REQ_TYPE
    {
        SF_REQ_SEND_RESPONSE_HEADER,
        SF_REQ_ADD_HEADERS_ON_DENIAL,
        SF_REQ_SET_NEXT_READ_SIZE,
        SF_REQ_SET_PROXY_INFO,
        SF_REQ_GET_CONNID,
        SF_REQ_SET_CERTIFICATE_INFO,
        SF_REQ_GET_PROPERTY,
        SF_REQ_NORMALIZE_URL,
        SF_REQ_DISABLE_NOTIFICATIONS,

        // Requests added by these hosts (see "Decisions" below). IIS knows none of them and
        // fails them; a filter goes on without them when they fail.
        SF_REQ_REPORT_DECISION = 0x10000, // pData: PHTTP_FILTER_DECISION
        SF_REQ_WRITE_LOG_ENTRY,           // pData: the entry's text; ul1: its EVENTLOG_*_TYPE
        SF_REQ_SET_LOG_FIELDS,            // pData: "name=value ..." for the access log
    };

// Notification flags (dwFlags of HTTP_FILTER_VERSION) and notification types.
#define SF_NOTIFY_SECURE_PORT 0x00000001
#define SF_NOTIFY_NONSECURE_PORT 0x00000002
#define SF_NOTIFY_READ_RAW_DATA 0x00008000
#define SF_NOTIFY_PREPROC_HEADERS 0x00004000
#define SF_NOTIFY_AUTHENTICATION 0x00002000
#define SF_NOTIFY_URL_MAP 0x00001000
#define SF_NOTIFY_ACCESS_DENIED 0x00000800
#define SF_NOTIFY_SEND_RESPONSE 0x00000040
#define SF_NOTIFY_SEND_RAW_DATA 0x00000400
#define SF_NOTIFY_LOG 0x00000200
#define SF_NOTIFY_END_OF_REQUEST 0x00000080
#define SF_NOTIFY_END_OF_NET_SESSION 0x00000100
#define SF_NOTIFY_AUTH_COMPLETE 0x04000000

#define SF_NOTIFY_ORDER_HIGH 0x00080000
#define SF_NOTIFY_ORDER_MEDIUM 0x00040000
#define SF_NOTIFY_ORDER_LOW 0x00020000
#define SF_NOTIFY_ORDER_DEFAULT SF_NOTIFY_ORDER_LOW
#define SF_NOTIFY_ORDER_MASK (SF_NOTIFY_ORDER_HIGH | SF_NOTIFY_ORDER_MEDIUM | SF_NOTIFY_ORDER_LOW)

    // Per-request context that the server hands to every notification.
    typedef struct _HTTP_FILTER_CONTEXT
    {
        DWORD cbSize;
        DWORD Revision;
        PVOID ServerContext;
        DWORD ulReserved; // SF_CONTEXT_* bits of these hosts, or 0 (below)
        BOOL fIsSecurePort;
        PVOID pFilterContext;

        BOOL(WINAPI* GetServerVariable)
        (struct _HTTP_FILTER_CONTEXT* pfc, LPSTR lpszVariableName, LPVOID lpvBuffer,
         LPDWORD lpdwSize);
        BOOL(WINAPI* AddResponseHeaders)
        (struct _HTTP_FILTER_CONTEXT* pfc, LPSTR lpszHeaders, DWORD dwReserved);
        BOOL(WINAPI* WriteClient)
        (struct _HTTP_FILTER_CONTEXT* pfc, LPVOID Buffer, LPDWORD lpdwBytes, DWORD dwReserved);
        VOID*(WINAPI* AllocMem)(struct _HTTP_FILTER_CONTEXT* pfc, DWORD cbSize, DWORD dwReserved);
        BOOL(WINAPI* ServerSupportFunction)
        (struct _HTTP_FILTER_CONTEXT* pfc, enum SF_REQ_TYPE sfReq, PVOID pData, ULONG_PTR ul1,
         ULONG_PTR ul2);
    } HTTP_FILTER_CONTEXT, *PHTTP_FILTER_CONTEXT;

// ---- Value lengths (an addition of these hosts; IIS knows none of it) ----------------------
//
// A server that sets SF_CONTEXT_VALUE_LENGTHS in the context's ulReserved promises, for every
// GetHeader and GetServerVariable of that notification that returns TRUE: *lpdwSize is the
// length of the value it wrote plus one, the value's terminating NUL stands there, and the value
// holds no NUL before it. A filter may then take a value's length from *lpdwSize instead of
// measuring the text. A server that does not set the bit (IIS, older hosts) promises nothing
// more than the terminating NUL, and a filter measures the text up to it.
#define SF_CONTEXT_VALUE_LENGTHS 0x1

    // Record of the SF_NOTIFY_PREPROC_HEADERS notification.
    typedef struct _HTTP_FILTER_PREPROC_HEADERS
    {
        BOOL(WINAPI* GetHeader)
        (struct _HTTP_FILTER_CONTEXT* pfc, LPSTR lpszName, LPVOID lpvBuffer, LPDWORD lpdwSize);
        BOOL(WINAPI* SetHeader)(struct _HTTP_FILTER_CONTEXT* pfc, LPSTR lpszName, LPSTR lpszValue);
        BOOL(WINAPI* AddHeader)(struct _HTTP_FILTER_CONTEXT* pfc, LPSTR lpszName, LPSTR lpszValue);
        DWORD HttpStatus;
        DWORD dwReserved;
    } HTTP_FILTER_PREPROC_HEADERS, *PHTTP_FILTER_PREPROC_HEADERS;

    // Filled in by the filter when the server asks for its version.
    typedef struct _HTTP_FILTER_VERSION
    {
        DWORD dwServerFilterVersion;
        DWORD dwFilterVersion;
        CHAR lpszFilterDesc[SF_MAX_FILTER_DESC_LEN];
        DWORD dwFlags;
    } HTTP_FILTER_VERSION, *PHTTP_FILTER_VERSION;

    // Records of the other notifications; no filter here reads them.
    typedef struct _HTTP_FILTER_RAW_DATA HTTP_FILTER_RAW_DATA, *PHTTP_FILTER_RAW_DATA;
    typedef struct _HTTP_FILTER_AUTHENT HTTP_FILTER_AUTHENT, *PHTTP_FILTER_AUTHENT;
    typedef struct _HTTP_FILTER_URL_MAP HTTP_FILTER_URL_MAP, *PHTTP_FILTER_URL_MAP;
    typedef struct _HTTP_FILTER_LOG HTTP_FILTER_LOG, *PHTTP_FILTER_LOG;
    typedef struct _HTTP_FILTER_AUTH_COMPLETE_INFO HTTP_FILTER_AUTH_COMPLETE_INFO,
        *PHTTP_FILTER_AUTH_COMPLETE_INFO;
    typedef struct _HTTP_FILTER_ACCESS_DENIED HTTP_FILTER_ACCESS_DENIED,
        *PHTTP_FILTER_ACCESS_DENIED;

    // The two entry points of a filter module.
    typedef BOOL(WINAPI* PFN_GETFILTERVERSION)(PHTTP_FILTER_VERSION pVer);
    typedef DWORD(WINAPI* PFN_HTTPFILTERPROC)(PHTTP_FILTER_CONTEXT pfc, DWORD notificationType,
                                              LPVOID pvNotification);

    // An optional third entry point, CheckFilterConfiguration (an addition of these hosts; IIS
    // knows none): a server that checks its own configuration without starting anything
    // ("apache2 -t") asks the filter module whether it could start with the configuration it
    // would read now. The filter reads it as GetFilterVersion would, but starts nothing, writes
    // nothing and keeps nothing. TRUE: it could start (also when there is nothing to read yet
    // and start-up would create it). FALSE: it would refuse to start, and lpszMessage holds the
    // reason, naming the file and what is wrong with it, NUL-terminated and cut to cbMessage
    // bytes. A server looks the entry point up by name and does without it when it is absent.
    typedef BOOL(WINAPI* PFN_CHECKFILTERCONFIGURATION)(LPSTR lpszMessage, DWORD cbMessage);

    // ---- Decisions: what a filter tells its server about each request (an addition of these
    // hosts; IIS knows none of it) ------------------------------------------------------------
    //
    // A filter that decides about requests can have the server count its decisions and write a
    // log entry for each, without the server knowing anything of the filter:
    //
    // 1. Labels, once at start-up. The optional entry point GetFilterDecisionLabels, which the
    //    server looks up by name after GetFilterVersion returned TRUE, fills in the filter's
    //    label set: every decision it can report, as a (verdict, reason) pair of words, and the
    //    further events it counts (at most 32 names). The texts and arrays stay valid, and
    //    unchanged, as long as the module is loaded. The server copies them and keeps one
    //    counter per decision and per event, shared by all of its processes and threads; a
    //    server without the entry point, or one that cannot count, counts nothing.
    // 2. Per request, once the filter has carried its decision out (also when it answered the
    //    request itself): ServerSupportFunction(pfc, SF_REQ_REPORT_DECISION, &decision, ask, 0),
    //    with dwDecision the index of a declared decision and dwEvents a bit per declared event
    //    that happened once with it (bit i: event i), and `ask` nonzero when the filter would
    //    compose an entry of EVENTLOG_INFORMATION_TYPE for this decision. The server adds one to
    //    each of those counters, without a lock. Whatever it returns, a server that knows the
    //    request sets fLogWanted to TRUE, when asked, if it records such entries for this
    //    request (its log level); only then need the filter compose one. Not asked, it need not
    //    look at its level and leaves fLogWanted as it is (FALSE). FALSE returned: nothing
    //    counted (a server that does not count, does not know the request, or an index out of
    //    range).
    // 3. Log entries, per request: ServerSupportFunction(pfc, SF_REQ_WRITE_LOG_ENTRY, text,
    //    type, 0) writes `text` (NUL-terminated, one line, without a newline) to the server's
    //    log with this request's context (client, the request's log id), at the level of `type`:
    //    EVENTLOG_ERROR_TYPE, EVENTLOG_WARNING_TYPE or EVENTLOG_INFORMATION_TYPE (WinTypes.h).
    //    The server drops an entry whose level it does not record, and writes a text only up to
    //    its first line break: the filter escapes what it quotes. Outside a request (start-up)
    //    a module reports events through the event log instead (platform/base/EventLog.h).
    // 4. Access-log fields, per request, for a server that offers them (its administrator turned
    //    them on): in step 2 it sets the bit SF_DECISION_WANTS_FIELDS of fLogWanted, whether
    //    asked or not, for every decision. The filter then hands it the decision as fields:
    //    ServerSupportFunction(pfc, SF_REQ_SET_LOG_FIELDS, text, 0, 0), with `text` (NUL-
    //    terminated) of "name=value" pairs separated by one blank, each name of lower-case
    //    letters and each value without blanks or control bytes. The server copies what it keeps
    //    and offers each value to its access log under the name, its own way (a request note, a
    //    variable). A server that does not offer them never sets the bit.
    //
    // How the server shows the counters is its own affair (a page of its own, a file, ...).

    // One decision a filter can report: the labels of its counter.
    typedef struct _HTTP_FILTER_DECISION_LABEL
    {
        LPCSTR pszVerdict; // what became of the request, one word ("pass", "redirect", ...)
        LPCSTR pszReason;  // why, one word ("no-credentials", ...)
    } HTTP_FILTER_DECISION_LABEL;

#define SF_MAX_DECISION_EVENTS 32

    // The filter's label set, filled in by GetFilterDecisionLabels.
    typedef struct _HTTP_FILTER_DECISION_LABELS
    {
        DWORD cDecisions;
        const HTTP_FILTER_DECISION_LABEL* pDecisions;
        DWORD cEvents; // at most SF_MAX_DECISION_EVENTS
        const LPCSTR* ppszEvents;
    } HTTP_FILTER_DECISION_LABELS, *PHTTP_FILTER_DECISION_LABELS;

    // The optional entry point of step 1; FALSE: the filter reports no decisions.
    typedef BOOL(WINAPI* PFN_GETFILTERDECISIONLABELS)(PHTTP_FILTER_DECISION_LABELS pLabels);

    // The record of SF_REQ_REPORT_DECISION (step 2).
    typedef struct _HTTP_FILTER_DECISION
    {
        DWORD dwDecision; // in: the index of a declared decision
        DWORD dwEvents;   // in: bit i set: declared event i happened once
        BOOL fLogWanted;  // out: TRUE when asked and the server records information entries now
                          // (SF_DECISION_WANTS_ENTRY), with SF_DECISION_WANTS_FIELDS or'ed in
                          // when it takes access-log fields (step 4)
    } HTTP_FILTER_DECISION, *PHTTP_FILTER_DECISION;

#define SF_DECISION_WANTS_ENTRY 0x1
#define SF_DECISION_WANTS_FIELDS 0x2

#ifdef __cplusplus
}
#endif
