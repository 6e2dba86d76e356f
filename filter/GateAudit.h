// What the filter tells its server about each decision (HttpFilter.h, "Decisions"): the label set
// it declares once (one decision per reason of the gate, and the events it counts), and the audit
// line of a decision, composed from the verdict only when the server records such lines.
#pragma once

#include "filter/GateDecision.h"
#include "platform/isapi/HttpFilter.h"

#include <string>
#include <string_view>

// The reason's one word ("no-cookie", ...).
const char* GateReasonWord(EGateReason reason);
// What became of a request decided for that reason: "pass", "redirect" or "denied".
const char* GateVerdictWord(EGateReason reason);

// The events counted beside the decisions, as bits of HTTP_FILTER_DECISION::dwEvents.
enum EGateEvent : DWORD
{
    kGateEventCookieReissued = 1u << 0, // "cookie-reissued": a session cookie was set anew
    kGateEventCookieCleared = 1u << 1,  // "cookie-cleared": a session cookie was cleared
    kGateEventDigestFailed = 1u << 2,   // "digest-failed": a signature could not be made
    kGateEventUnauthorized = 1u << 3,   // "answered-401": not a page load, answered with 401
};

// The label set: decision i is EGateReason i, with its verdict and reason words; the events in
// the order of their bits. Static, so valid as long as the module is loaded.
const HTTP_FILTER_DECISION_LABELS& GateDecisionLabels();

// Appends one value of the audit line: bytes outside "!" to "~", and "%", '"' and "\", as "%XX"
// (upper-case hex), so that a value holds no blank, quote, backslash or control byte and reads
// back with URL decoding; the empty value and "-" itself as "-" and "%2D".
void AppendAuditValue(std::string& out, std::string_view value);

// The most bytes of an audit entry, its message id included: a line of it with the prefix each
// server puts before it stays within both servers' line limits (nginx cuts at 2,047 bytes, Apache
// at about 8,190), so that no entry loses its end.
constexpr size_t kAuditEntryLimit = 1800;

// The audit record of a decision: "verdict=... reason=... client=... user=... path=...", in that
// order, so that what a client sent can never stand before the decision. `user` is given only for
// a session whose signature held (the caller decides); `path` is the path as served, without its
// query. Appended to `out` so that `out` ends at most `limit` bytes long (what it held before
// counts): when the values do not fit, the longest are shortened, each cut between two escaped
// bytes and before a UTF-8 character that would not fit whole, and the record ends with
// " capped=" and the names of the shortened values ("user,path"). `unauthorized`: the request was
// answered with 401 instead of the reason's redirect (verdict=unauthorized).
void AppendAuditLine(std::string& out, std::string_view client, std::string_view user,
                     std::string_view path, EGateReason reason, bool unauthorized = false,
                     size_t limit = kAuditEntryLimit);
