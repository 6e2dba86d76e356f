// The filter's own message ids. Every line that the filter writes for administrators, beyond its
// debug output, begins with one of them: "OSTRA", four digits and ": ". An id names one kind of
// message for good; its words may change, its id does not. Events of start-up (1xxx) go to the
// system's event log (platform/base/EventLog.h), entries about one request (2xxx) to the server's
// log with that request's context (SF_REQ_WRITE_LOG_ENTRY, platform/isapi/HttpFilter.h).
// docs/operating.md lists them.
#pragma once

// clang-format off
#define OSTRA_MSG_CONFIG_UNREADABLE   "OSTRA1001: " // error: config.xml is there but cannot be read; no start
#define OSTRA_MSG_CONFIG_NOT_WRITABLE "OSTRA1002: " // error: config.xml may not be written (the secret is not saved); no start
#define OSTRA_MSG_SECRET_NOT_SAVED    "OSTRA1003: " // error: the secret could not be saved otherwise; no start
#define OSTRA_MSG_RANDOM_FAILED       "OSTRA1004: " // error: the random source gave no secret; no start
#define OSTRA_MSG_RANDOM_SHORT        "OSTRA1005: " // warning: the random source failed part way; a shorter secret
#define OSTRA_MSG_DIGEST_AT_START     "OSTRA1006: " // error: the secret's digest state cannot be made; every cookie is refused
#define OSTRA_MSG_ADDRESS_SKIPPED    "OSTRA1007: " // warning: an ExcludedAddresses entry names no address or network; skipped
#define OSTRA_MSG_REVOCATION_SKIPPED "OSTRA1008: " // warning: a RevokedSessions entry is not "name:cut-off"; skipped
#define OSTRA_MSG_AUDIT               "OSTRA2001: " // information: the audit line of one decision
#define OSTRA_MSG_DIGEST_FAILED       "OSTRA2002: " // error: a digest failed while a cookie was checked; it is refused
#define OSTRA_MSG_HEADER_REFUSED      "OSTRA2003: " // warning: the server refused the user-name header; 403
// clang-format on
