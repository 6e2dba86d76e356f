// The request gate's decision as one pure function: from what the server tells of a request
// (its URL, its own reading of the path, the client address and the Cookie header), the time
// and the compiled configuration, to a verdict and the debug lines that explain it. It reads
// nothing else, changes nothing, takes no lock and allocates nothing. (What only some decisions
// need may be given through an IGateRequestSource, which is then asked for it.) The filter's
// notification handler reads the request, calls it and carries the verdict out (COstragate.cpp);
// tests, fuzzers, benchmarks and tools call it directly.
#pragma once

#include "filter/GateConfig.h"
#include "filter/SessionCookie.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The parts of a request that only some decisions need, read when the decision first asks for
// them (each at most once): an adapter that reads them through the server reads them only for
// the requests that need them. Each text is empty when the server could not supply it.
class IGateRequestSource
{
public:
    virtual std::string_view ClientAddress() = 0; // REMOTE_ADDR
    virtual std::string_view CookieHeader() = 0;  // the Cookie header
    virtual int64_t Now() = 0;                    // seconds since 1970
    // A request header (its name with ":") read into `buffer` of `size` bytes: asked only for
    // the Sec-Fetch-Mode and X-Requested-With headers, when the 401 for background requests is
    // on and the request has no valid session (so the caller's buffer serves, kept out of every
    // other request's frame).
    virtual std::string_view Header(const char* name, char* buffer, size_t size) = 0;

protected:
    ~IGateRequestSource() = default;
};

// What the gate reads of one request. Each text is empty when the server could not supply it.
struct CGateRequest
{
    std::string_view url;                // the "URL" of the request line, as it arrived
    bool serverPathOffered = false;      // the server offers its own reading of the path:
    std::string_view serverPath;         //   the "URL" server variable (decoded, without query)
    std::string_view clientAddress;      // REMOTE_ADDR
    std::string_view cookieHeader;       // the Cookie header
    int64_t now = 0;                     // seconds since 1970, read once per request
    std::string_view fetchMode = {};     // the Sec-Fetch-Mode header
    std::string_view requestedWith = {}; // the X-Requested-With header
    // When set, the client address, the Cookie header and the time are asked of it instead of
    // the three fields above, and only by a decision that needs them: the client address when
    // excluded addresses are configured and the path may be exempt, the other two when the
    // session decides. The verdict is the same as with the three fields filled in.
    IGateRequestSource* source = nullptr;
};

// The debug lines of the gate, in the order they can appear.
enum class EGateLine : uint8_t
{
    kTestingPath,          // "Testing path: %s\n" with the URL
    kUnsafePath,           // "Path unsafe to normalize: no exemption\n"
    kRemoteAddress,        // "Path exempt: remote address"
    kExcluded,             // "Path explicitly excluded\n"
    kNotIncluded,          // "Path not explicitly included\n"
    kLoginProcess,         // "Path excluded: part of login process\n"
    kBlocked,              // "Path blocked: internal use only.\n"
    kCookieTooShort,       // "Ostragate: Cookie not present or too short, redirecting to login\n"
    kDuplicateHashFailed,  // "CryptDuplicateHash failed" (the signature could not be made)
    kHashDataFailed,       // "CryptHashData failed"
    kGetHashParamFailed,   // "CryptGetHashParam failed"
    kCookieInvalid,        // "Ostragate: Invalid cookie, redirecting to login\n"
    kCookieExpired,        // "Ostragate: Expired cookie, redirecting to login\n"
    kCookiePreviousSecret, // "Ostragate: Cookie signed with the previous secret, re-issued with
                           //   the current one\n"
    kNotAuthorised,        // "Not authorised: redirecting to login page\n"
    kPathUnreadable,       // "Path unreadable: access denied\n"
    kAlreadyAuthorised,    // "Already authorised"
    kHeaderRefused,        // "Ostragate: User name header refused by the server, access denied\n"
    kCookieRevoked,        // "Ostragate: Revoked session, redirecting to login\n"
    kNotAuthorisedBackground, // "Not authorised: not a page load, answering 401\n"
};
// The text of a line; kTestingPath gives its format.
const char* GateLineText(EGateLine line);

// Why the gate decided as it did: one word for each outcome (the comments give the words), for
// a log line per decision and for tools that explain one.
enum class EGateReason : uint8_t
{
    kExempt,       // "exempt": a rule lets the request pass without a session (the lines say which)
    kBlockedPath,  // "blocked-path": under the blocked folder, refused to everyone
    kNoCookie,     // "no-cookie": no session cookie, or one too short to be one
    kBadSignature, // "bad-signature": not signed with the secret (or the signature could not be
                   //   made), or a name that cannot be handed on
    kExpired,      // "expired": its expiry has passed
    kLoggedOut,    // "logged-out": a valid session on the logout path; its cookie is cleared
    kReissued,     // "reissued": a valid session in its refresh window; its cookie is re-issued
    kPreviousSecret, // "previous-secret": a valid session signed with the previous secret, during
                     //   a rotation; its cookie is re-issued under the current one (with its own
                     //   expiry, or a later one in its refresh window)
    kAuthorised,     // "authorised": a valid session, its cookie kept as it is
    kPathUnreadable, // "path-unreadable": a valid session, but the URL could not be read: 403
    kHeaderRefused,  // "header-refused": the server would not take the user-name header: 403 (set
                     //   by the adapter that carries the verdict out; the decision cannot know it)
    kRevoked,        // "revoked": signed and unexpired, but the session was revoked
};

// The verdict: what to do with the request, and the data to do it with. It holds no wire text:
// the adapter that carries it out writes every header line and response itself.
struct CGateVerdict
{
    enum class Action : uint8_t
    {
        kPass,           // exempt: passes unchanged, without any client-sent user name
        kPassAuthorised, // valid session: passes as User(), with the session cookie action
        kRedirect,       // no valid session: 302 to the login page with the return address
        kAccessDenied,   // 403
        kUnauthorized,   // no valid session, and not a page load: 401 (when configured)
    };
    enum class SessionCookie : uint8_t
    {
        kKeep,    // nothing to say
        kClear,   // the logout path: the session cookie is cleared
        kReissue, // the refresh window, or a cookie signed with the previous secret: the session
                  //   cookie is set anew under the current secret, expiring at newExpiry
    };

    Action action = Action::kRedirect;
    EGateReason reason = EGateReason::kNoCookie;
    SessionCookie cookie = SessionCookie::kKeep;
    // kReissue: the new cookie's expiry (now + idle time; or, for a cookie signed with the
    // previous secret outside its refresh window, its own expiry); its value is minted from it,
    // the current secret and User() when the line is written.
    int64_t newExpiry = 0;

    // The decoded user name of a valid session.
    std::string_view User() const { return m_user.View(); }
    // The same, followed by a NUL.
    const char* UserText() const { return m_user.Text(); }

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
    CUserName& UserName() { return m_user; }

private:
    EGateLine m_lines[12];
    EGateLine m_closing[2];
    uint8_t m_lineCount = 0;
    uint8_t m_closingCount = 0;
    bool m_deniedAfterHeader = false;
    CUserName m_user;
};

// The whole decision for one request.
void DecideGate(const CGateConfig& config, const CGateRequest& request, CGateVerdict& verdict);
