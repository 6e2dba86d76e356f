// The request gate's decision as one pure function: from what the server tells of a request
// (its URL, its own reading of the path, the client address and the Cookie header), the time
// and the compiled configuration, to a verdict and the debug lines that explain it. It reads
// nothing else, changes nothing, takes no lock and allocates only the re-issued session cookie. The
// filter's notification handler reads the request, calls it and carries the verdict out
// (RequestGate.cpp); tests and fuzzers call it directly.
#pragma once

#include "filter/GateConfig.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// What the gate reads of one request. Each text is empty when the server could not supply it.
struct CGateRequest
{
    std::string_view url;           // the "URL" of the request line, as it arrived
    bool serverPathOffered = false; // the server offers its own reading of the path:
    std::string_view serverPath;    //   the "URL" server variable (decoded, without query)
    std::string_view clientAddress; // REMOTE_ADDR
    std::string_view cookieHeader;  // the Cookie header
    int64_t now = 0;                // seconds since 1970, read once per request
};

// The debug lines of the gate, in the order they can appear.
enum class EGateLine : uint8_t
{
    kTestingPath,         // "Testing path: %s\n" with the URL
    kUnsafePath,          // "Path unsafe to normalize: no exemption\n"
    kRemoteAddress,       // "Path exempt: remote address"
    kExcluded,            // "Path explicitly excluded\n"
    kNotIncluded,         // "Path not explicitly included\n"
    kLoginProcess,        // "Path excluded: part of login process\n"
    kBlocked,             // "Path blocked: internal use only.\n"
    kCookieTooShort,      // "Ostragate: Cookie not present or too short, redirecting to login\n"
    kDuplicateHashFailed, // "CryptDuplicateHash failed" (the signature could not be made)
    kHashDataFailed,      // "CryptHashData failed"
    kGetHashParamFailed,  // "CryptGetHashParam failed"
    kCookieInvalid,       // "Ostragate: Invalid cookie, redirecting to login\n"
    kCookieExpired,       // "Ostragate: Expired cookie, redirecting to login\n"
    kNotAuthorised,       // "Not authorised: redirecting to login page\n"
    kPathUnreadable,      // "Path unreadable: access denied\n"
    kAlreadyAuthorised,   // "Already authorised"
    kHeaderRefused,       // "Ostragate: User name header refused by the server, access denied\n"
};
// The text of a line; kTestingPath gives its format.
const char* GateLineText(EGateLine line);

struct CGateVerdict
{
    enum class Action : uint8_t
    {
        kPass,           // exempt: passes unchanged, without any client-sent user name
        kPassAuthorised, // valid session: passes as User() with the session cookie action
        kRedirect,       // no valid session: 302 to the login page with the return address
        kAccessDenied,   // 403
    };
    enum class SessionCookie : uint8_t
    {
        kKeep,    // nothing to say
        kClear,   // the logout path: the cookie is cleared
        kReissue, // the refresh window: ReissuedValue() is the new value
    };

    Action action = Action::kRedirect;
    SessionCookie cookie = SessionCookie::kKeep;

    // The decoded user name of a valid session.
    std::string_view User() const { return std::string_view(m_user, m_userLength); }
    // The same, followed by a NUL.
    const char* UserText() const { return m_userLength != 0 ? m_user : ""; }
    // The new session cookie value (kReissue).
    std::string_view ReissuedValue() const
    {
        return std::string_view(m_reissued).substr(m_reissuedValueStart);
    }
    // The Set-Cookie header line that re-issues it, written up to the end of the value and with
    // room for the rest: the host's adapter appends the attributes (they depend on whether the
    // request came over HTTPS) and the line end without allocating again.
    std::string& ReissuedLine() { return m_reissued; }

    // The lines to log, in order: those of the decision, then, for kPassAuthorised and kPass,
    // the server's user-name header is set (or removed), and only when it took it are the
    // closing lines logged (kAlreadyAuthorised, or kPathUnreadable before a 403). When the
    // server refuses the header, the request is refused instead: kHeaderRefused, then a 403; an
    // identity that cannot be handed on is no identity, and a client's copy may have stayed.
    size_t LineCount() const { return m_lineCount; }
    EGateLine Line(size_t index) const { return m_lines[index]; }
    size_t ClosingLineCount() const { return m_closingCount; }
    EGateLine ClosingLine(size_t index) const { return m_closing[index]; }
    // An authorised request whose path could not be read ends in a 403 after its closing line.
    bool DeniedAfterHeader() const { return m_deniedAfterHeader; }

    // The decision's own writers.
    void Add(EGateLine line) { m_lines[m_lineCount++] = line; }
    void AddClosing(EGateLine line) { m_closing[m_closingCount++] = line; }
    void DenyAfterHeader() { m_deniedAfterHeader = true; }
    char* UserBuffer() { return m_user; }
    void SetUserLength(size_t length)
    {
        m_userLength = length;
        m_user[length] = '\0';
    }
    std::string& Reissued() { return m_reissued; }
    void SetReissuedValueStart(size_t start) { m_reissuedValueStart = start; }

    static constexpr size_t kMaxUser = 4096;

private:
    EGateLine m_lines[12];
    EGateLine m_closing[2];
    uint8_t m_lineCount = 0;
    uint8_t m_closingCount = 0;
    bool m_deniedAfterHeader = false;
    size_t m_userLength = 0;
    std::string m_reissued;
    size_t m_reissuedValueStart = 0;
    char m_user[kMaxUser + 1]; // and its NUL; left unset (it is large) until SetUserLength
};

// The whole decision for one request.
void DecideGate(const CGateConfig& config, const CGateRequest& request, CGateVerdict& verdict);

// Its session part: true when the Cookie header carries a valid, unexpired session cookie, with
// the user name and the cookie action set; false after the line that tells why not. `path` is
// the request's lower-cased path (the logout test).
bool DecideSession(const CGateConfig& config, std::string_view cookieHeader, std::string_view path,
                   int64_t now, CGateVerdict& verdict);
