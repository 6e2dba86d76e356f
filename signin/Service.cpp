/*
 * Runs the sign-in web service on libmicrohttpd. The server's threads bring requests to OnRequest,
 * which gathers the body and passes the finished request to Dispatch; a posted login form goes on
 * to SignIn. An attempt that passes the checks there has its connection suspended, a worker asks
 * the back end in Decide, and AnswerAt resumes the connection when the answer is due, whereupon
 * OnRequest sends the stored response. m_mutex guards the jobs, the timers, the count of suspended
 * connections, m_closing and m_stopping. Stop lets suspended sign-ins finish before it stops the
 * server, and joins the threads last.
 */
#include "signin/Service.h"

#include "filter/SessionCookie.h"
#include "filter/TextUtils.h"
#include "settings/LoginPages.h"
#include "signin/Assets.h"
#include "signin/Client.h"
#include "signin/Csrf.h"
#include "signin/Language.h"
#include "signin/Log.h"
#include "signin/Pages.h"

#include <microhttpd.h>

#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <iterator>
#include <random>

namespace signin
{

// Milliseconds of the steady clock, so that setting the system's time neither shortens nor
// stretches a wait. Only differences between two readings mean anything; the cookie's expiry needs
// the calendar time of std::time instead.
int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace
{

// The largest form the service reads; a sign-in form is far smaller.
constexpr size_t kMaxBody = 8192;
// In decoded bytes. Percent-encoded, 1024 bytes take at most 3072 in the body, so a password at
// the limit still fits into kMaxBody beside the other fields.
constexpr size_t kMaxPassword = 1024;
// Used when the site's configuration names no path. It has no slash at the end: Dispatch takes
// whatever follows it, slash included, as the page's name.
constexpr char kDefaultVirtualWebPath[] = "/exchweb/bin/auth";
// The headers in which the front server passes the client's address and the scheme it was
// reached by; it sets them on every request, overwriting what a client sent.
constexpr char kClientHeader[] = "X-Signin-Client";
constexpr char kSchemeHeader[] = "X-Signin-Scheme";

// With default-src 'none', a kind of content that is not named here is blocked. A page that gains
// a script, a font or an inline style needs a change here first, or browsers will ignore the
// addition.
constexpr char kContentSecurityPolicy[] =
    "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; "
    "frame-ancestors 'none'; base-uri 'none'";

// Folds ASCII letters only, whatever the locale; the bytes of UTF-8 characters pass unchanged.
std::string Lower(std::string_view text)
{
    std::string out(text);
    for (char& ch : out)
    {
        if (ch >= 'A' && ch <= 'Z')
            ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
}

// Null when the header is absent. The text belongs to the connection, so it must not be kept
// beyond the request.
const char* Header(MHD_Connection* connection, const char* name)
{
    return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

// The cookie names are constants that end in "=", ready for building Set-Cookie; the last
// character is cut off for the lookup. A missing cookie and an empty one both give "".
std::string Cookie(MHD_Connection* connection, std::string_view nameWithEquals)
{
    const std::string name(nameWithEquals.substr(0, nameWithEquals.size() - 1));
    const char* value = MHD_lookup_connection_value(connection, MHD_COOKIE_KIND, name.c_str());
    return value != nullptr ? value : "";
}

// A response with the headers that every page carries.
MHD_Response* NewResponse(const std::string& body, const char* contentType, bool page = true)
{
    // MHD must take a copy, because callers pass temporaries that are gone before the response is
    // sent. The caller owns the response returned and passes it on to Queue, or stores it in
    // Request::response.
    MHD_Response* response = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    MHD_add_response_header(response, "Content-Type", contentType);
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    // Not "no-referrer": under it Chromium posts the form with "Origin: null", which the Origin
    // check must refuse.
    MHD_add_response_header(response, "Referrer-Policy", "same-origin");
    // Pages must not be stored, since a form carries a token bound to one browser's cookie. The
    // style sheet and the images are the same for everyone and may be kept for an hour (3600
    // seconds).
    if (page)
    {
        MHD_add_response_header(response, "Content-Security-Policy", kContentSecurityPolicy);
        MHD_add_response_header(response, "X-Frame-Options", "DENY");
        MHD_add_response_header(response, "Cache-Control", "no-store");
    }
    else
    {
        MHD_add_response_header(response, "Cache-Control", "max-age=3600");
    }
    return response;
}

constexpr char kHtml[] = "text/html; charset=utf-8";

// A page in the request's language; caches that keep pages keep one per language.
MHD_Response* HtmlResponse(const std::string& body, Language language)
{
    MHD_Response* response = NewResponse(body, kHtml);
    MHD_add_response_header(response, "Content-Language", LanguageTag(language));
    MHD_add_response_header(response, "Vary", "Accept-Language");
    return response;
}

// A page with a heading and one message, in the request's language.
MHD_Response* MessageResponse(Language language, std::string_view title, std::string_view message,
                              std::string_view loginLink = "")
{
    return HtmlResponse(MessageHtml(language, title, message, loginLink), language);
}

// The user name as the audit line shows it: bytes outside printable ASCII, blanks, "%" and
// quotes percent-encoded, so that one field stays one word; "-" for none.
std::string AuditName(std::string_view name)
{
    // A typed "-" is not encoded either, so it reads like no name at all.
    if (name.empty())
        return "-";
    std::string out;
    for (unsigned char ch : name)
    {
        if (ch <= 0x20 || ch >= 0x7f || ch == '%' || ch == '"' || ch == '\'' || ch == '=')
        {
            // Room for "%", two hexadecimal digits and the final null. "a b=c" becomes
            // "a%20b%3Dc", and a letter of two UTF-8 bytes such as "é" becomes "%C3%A9".
            char escaped[4];
            std::snprintf(escaped, sizeof(escaped), "%%%02X", ch);
            out += escaped;
        }
        else
        {
            out += static_cast<char>(ch);
        }
    }
    return out;
}

// The client's address for the audit line, in the form ClientKey gives it, except where that key
// stands for a whole IPv6 network.
std::string CanonicalAddress(std::string_view address)
{
    std::string key = ClientKey(address);
    if (key.size() > 3 && key.compare(key.size() - 3, 3, "/64") == 0)
    {
        // An IPv6 client is counted per /64, but the audit names the address itself.
        return std::string(address);
    }
    return key;
}

// What OnFormField gathers from one posted body. The seen flags are kept apart from the values
// because a field may be present and empty.
struct FormFields
{
    std::string user;
    std::string password;
    std::string csrf;
    bool seenUser = false, seenPassword = false, seenCsrf = false;
    bool duplicate = false;
};

// Called by MHD's post processor for each piece of a decoded field; a long value comes in several
// calls, with `off` as the piece's position in the value. Returning MHD_NO ends the parsing, and
// SignIn then treats the form as unreadable.
MHD_Result OnFormField(void* cls, MHD_ValueKind, const char* key, const char*, const char*,
                       const char*, const char* data, uint64_t off, size_t size)
{
    auto* form = static_cast<FormFields*>(cls);
    std::string* target = nullptr;
    bool* seen = nullptr;
    if (std::strcmp(key, "username") == 0)
    {
        target = &form->user;
        seen = &form->seenUser;
    }
    else if (std::strcmp(key, "password") == 0)
    {
        target = &form->password;
        seen = &form->seenPassword;
    }
    else if (std::strcmp(key, "csrf") == 0)
    {
        target = &form->csrf;
        seen = &form->seenCsrf;
    }
    else
    {
        return MHD_YES; // other fields are ignored
    }
    // Position 0 starts a value, so a second start of the same field is a repeat:
    // "username=a&username=b" sets duplicate, and SignIn refuses the form rather than choose
    // between the two values.
    if (off == 0)
    {
        if (*seen)
            form->duplicate = true;
        *seen = true;
        target->clear();
    }
    // The limit holds for each field's collected value, not just for the piece at hand.
    if (target->size() + size > kMaxBody)
        return MHD_NO;
    target->append(data, size);
    return MHD_YES;
}

// Overwrites the characters before dropping them. The writes go through a volatile pointer because
// the compiler could otherwise leave out stores to memory that is not read again. Only the
// string's current size is covered, so it must be called before anything shortens the string.
void WipeString(std::string& text)
{
    volatile char* bytes = text.data();
    for (size_t i = 0; i < text.size(); ++i)
        bytes[i] = 0;
    text.clear();
}

// One generator per thread: FailureDue runs on the server's threads and on the workers, and a
// shared generator would need a lock.
thread_local std::mt19937_64 t_random{std::random_device{}()};

} // namespace

// ---- One request

struct CService::Request
{
    // Taken at the first call for the request, before its body arrives; FailureDue counts from
    // here.
    int64_t startMs = 0;
    int64_t delayMs = 0; // the throttle's wait before the back end is asked (FailureDue)
    Language language = Language::English; // of the pages, from Accept-Language
    bool post = false;
    // Set when the body outgrows kMaxBody. The rest is then read and dropped, and SignIn gives the
    // refusal.
    bool tooLarge = false;
    std::string body;
    // The answer, once decided; sent when the connection is resumed.
    MHD_Response* response = nullptr;
    // The HTTP status that goes with response; OnRequest reads it once response is set.
    unsigned status = 0;

    // A sign-in attempt's facts.
    std::shared_ptr<const SiteConfig> config;
    std::string client;    // as the audit names it
    // For IPv6 this can stand for a whole /64 network, so neighbours there share one count.
    std::string clientKey; // as the throttle counts it
    bool secure = false;
    std::string action; // the login page's name as the client spelled it
    std::string pre;    // the pre-sign-in cookie
    std::string returnAddress;
    std::string user; // trimmed, as typed
    // The name as FoldUserName gives it, used for the throttle, while `user` is what the back end,
    // the audit and the form get.
    std::string folded;
    std::string password;

    // A response still held here was never queued, for instance because the client left first, so
    // this is the last chance to release it. Once OnRequest has passed it to Queue the pointer is
    // null.
    ~Request()
    {
        if (response != nullptr)
            MHD_destroy_response(response);
        WipeString(password);
    }
};

namespace
{

// MHD calls this several times for one request: first with an empty state, then for each piece of
// the body, then once more with no data, and again after a resume. `request` is a reference to
// MHD's own state pointer, so the object OnRequest creates is found again in the later calls. A
// result other than MHD_YES becomes MHD_NO, on which MHD closes the connection.
MHD_Result AccessHandler(void* cls, MHD_Connection* connection, const char* url, const char* method,
                         const char*, const char* uploadData, size_t* uploadSize, void** state)
{
    auto* service = static_cast<CService*>(cls);
    auto*& request = reinterpret_cast<CService::Request*&>(*state);
    return service->OnRequest(connection, url, method, uploadData, uploadSize, request) == MHD_YES
               ? MHD_YES
               : MHD_NO;
}

// MHD calls this when a request has ended, whether answered or broken off, so the Request is freed
// here and nowhere else. The state is null if OnRequest never ran for it; deleting null does
// nothing.
void CompletedHandler(void* cls, MHD_Connection*, void** state, MHD_RequestTerminationCode)
{
    static_cast<CService*>(cls)->OnCompleted(static_cast<CService::Request*>(*state));
    *state = nullptr;
}

} // namespace

// m_throttle reads its limits from m_options, as `options` has been moved from by then. Members
// are initialised in the order of their declaration, so m_options must stay declared before
// m_throttle.
CService::CService(ServiceOptions options, std::unique_ptr<IAuthBackend> backend,
                   CSiteConfigStore& config)
    : m_options(std::move(options)), m_backend(std::move(backend)), m_config(config),
      m_throttle(m_options.limits)
{
}

CService::~CService() { Stop(); }

void CService::OnCompleted(Request* request) { delete request; }

// Sends the response and gives up the caller's reference to it, whether or not queueing succeeded;
// MHD holds its own until the answer is out. The caller must not touch the response afterwards.
int CService::Queue(MHD_Connection* connection, unsigned status, MHD_Response* response)
{
    // While the service stops, a connection kept open by the front server ends after its answer.
    if (m_draining.load(std::memory_order_relaxed))
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result result = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return result;
}

namespace
{

// Who the front server says the client is: believed from a peer on this machine only.
void IdentifyClient(MHD_Connection* connection, CService::Request& request)
{
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    const sockaddr* peer = info != nullptr ? info->client_addr : nullptr;
    if (IsLocalPeer(peer))
    {
        const char* client = Header(connection, kClientHeader);
        const char* scheme = Header(connection, kSchemeHeader);
        request.client = client != nullptr ? CanonicalAddress(client) : "";
        request.clientKey = client != nullptr ? ClientKey(client) : "";
        request.secure = scheme != nullptr && std::strcmp(scheme, "https") == 0;
    }
    // Without a usable address all such clients share the name "unknown", and with it one count in
    // the throttle. From a peer that is not local the headers are not read at all, so `secure`
    // stays false too.
    if (request.client.empty())
    {
        request.client = "unknown";
        request.clientKey = "unknown";
    }
}

} // namespace

// One request passes through here in stages, told apart by its state: no Request yet, an answer
// waiting after a resume, a piece of the body, and finally the complete request. The stored answer
// is looked for before the body, because the call after a resume carries no data and would
// otherwise dispatch the same form a second time.
int CService::OnRequest(MHD_Connection* connection, const char* url, const char* method,
                        const char* uploadData, size_t* uploadSize, Request*& request)
{
    if (request == nullptr)
    {
        request = new Request;
        request->startMs = NowMs();
        request->post = std::strcmp(method, MHD_HTTP_METHOD_POST) == 0;
        const char* languages = Header(connection, MHD_HTTP_HEADER_ACCEPT_LANGUAGE);
        request->language = ChooseLanguage(languages != nullptr ? languages : "");
        const char* length = Header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
        // A first check on the announced length only. A body sent without Content-Length passes
        // here and is measured as its pieces arrive.
        if (request->post && length != nullptr && std::strtoull(length, nullptr, 10) > kMaxBody)
        {
            // Refused before the body is read; the server closes the connection after it.
            IdentifyClient(connection, *request);
            Audit(*request, "", "bad-input");
            return Queue(connection, MHD_HTTP_CONTENT_TOO_LARGE,
                         MessageResponse(request->language, text::kSignIn, text::kTooLarge));
        }
        return MHD_YES;
    }
    if (request->response != nullptr)
    {
        MHD_Response* response = request->response;
        // Queue releases the response, so the pointer is cleared first; otherwise ~Request would
        // release it again.
        request->response = nullptr;
        return Queue(connection, request->status, response);
    }
    if (*uploadSize != 0)
    {
        if (!request->tooLarge)
        {
            // With 8000 bytes held, a piece of 500 makes 8500, over 8192: what was collected is
            // wiped and later pieces are skipped. Each piece is still reported as consumed, since
            // MHD would otherwise offer it again.
            if (request->body.size() + *uploadSize > kMaxBody)
            {
                request->tooLarge = true;
                WipeString(request->body);
            }
            else
            {
                request->body.append(uploadData, *uploadSize);
            }
        }
        *uploadSize = 0;
        return MHD_YES;
    }
    return Dispatch(connection, url, method, *request);
}

// Chooses the page by the part of the path after the base. The configuration is fetched once and
// kept in the request, so the steps up to the suspended sign-in all see the same settings even if
// the file changes meanwhile.
int CService::Dispatch(MHD_Connection* connection, const char* url, const char* method,
                       Request& request)
{
    request.config = m_config.Current();
    const std::string base = request.config->virtualWebPath.empty()
                                 ? std::string(kDefaultVirtualWebPath)
                                 : request.config->virtualWebPath;
    const std::string_view path(url);
    // Any letter case: the gate lets every spelling through, and the front server sends them all
    // here.
    if (path.size() <= base.size() || Lower(path.substr(0, base.size())) != Lower(base))
        return Queue(connection, MHD_HTTP_NOT_FOUND,
                     MessageResponse(request.language, text::kNotFoundTitle, text::kNotFound));
    // With the base "/exchweb/bin/auth" (17 characters), the path "/ExchWeb/bin/auth/x" leaves
    // "/x". The check above demands a longer path than the base, so there is at least one
    // character here and substr(1) below stays in range.
    const std::string_view name = path.substr(base.size());
    const std::string page = Lower(name);
    const bool get = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 ||
                     std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
    const std::string loginLink = base + std::string(kLoginPageName);

    if (page == kLoginPageName)
    {
        // The client's own spelling without the leading slash. As a relative address it makes the
        // form post to the very path the browser used.
        request.action = std::string(name.substr(1));
        if (request.post)
            return SignIn(connection, request, page);
        if (!get)
        {
            MHD_Response* response = NewResponse("", "text/plain");
            MHD_add_response_header(response, "Allow", "GET, HEAD, POST");
            return Queue(connection, MHD_HTTP_METHOD_NOT_ALLOWED, response);
        }
        // Tested before FormToken, which needs the secret from the configuration.
        if (!request.config->usable)
            return Queue(connection, MHD_HTTP_SERVICE_UNAVAILABLE,
                         MessageResponse(request.language, text::kSignIn, text::kUnavailable));
        std::string pre = Cookie(connection, kPreSignInCookieName);
        // A well-formed cookie is kept, so that a form already open in another tab stays bound to
        // the value the browser holds. A new value is made only when there is none to keep.
        const bool fresh = !IsPreSignInValue(pre);
        if (fresh)
            pre = NewPreSignInValue();
        FormPage form;
        form.action = request.action;
        form.csrf = FormToken(request.config->cookieSecret, pre);
        MHD_Response* response =
            HtmlResponse(SignInFormHtml(form, request.language), request.language);
        if (fresh)
        {
            // Read straight from the header, because request.secure is filled in by
            // IdentifyClient, which does not run on the way to this page.
            const char* scheme = Header(connection, kSchemeHeader);
            const bool secure = scheme != nullptr && std::strcmp(scheme, "https") == 0;
            const std::string cookie = std::string(kPreSignInCookieName) + pre +
                                       "; path=/; HttpOnly; SameSite=Strict" +
                                       (secure ? "; Secure" : "");
            MHD_add_response_header(response, "Set-Cookie", cookie.c_str());
        }
        return Queue(connection, MHD_HTTP_OK, response);
    }
    if (!get)
    {
        MHD_Response* response = NewResponse("", "text/plain");
        MHD_add_response_header(response, "Allow", "GET, HEAD");
        return Queue(connection, MHD_HTTP_METHOD_NOT_ALLOWED, response);
    }
    if (page == kStyleSheetName)
        return Queue(connection, MHD_HTTP_OK,
                     NewResponse(std::string(StyleSheet()), "text/css; charset=utf-8", false));
    if (page == kLogoName || page == kImagePageName)
        return Queue(connection, MHD_HTTP_OK, NewResponse(std::string(Logo()), "image/gif", false));
    if (page == kMessagePageName)
    {
        // The parameter only selects one of two fixed texts; its value never appears in the page.
        const char* code = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "msg");
        const bool signedOut = code != nullptr && std::strcmp(code, "signedout") == 0;
        return Queue(connection, MHD_HTTP_OK,
                     MessageResponse(request.language, text::kSignIn,
                                     signedOut ? text::kSignedOut : text::kPleaseSignIn,
                                     loginLink));
    }
    return Queue(
        connection, MHD_HTTP_NOT_FOUND,
        MessageResponse(request.language, text::kNotFoundTitle, text::kNotFound, loginLink));
}

// Checks a posted form in a fixed order: size, configuration, readable form, origin, token, name,
// password. An attempt that fails one of them is answered at once and neither reaches the throttle
// nor the back end. One that passes is suspended and answered later from another thread.
int CService::SignIn(MHD_Connection* connection, Request& request, const std::string&)
{
    IdentifyClient(connection, request);

    auto audit = [&](const char* result, std::string_view user) { Audit(request, user, result); };
    auto form = [&](std::string_view message, std::string_view user)
    {
        FormPage page;
        page.action = request.action;
        page.csrf = FormToken(request.config->cookieSecret, request.pre);
        page.user = std::string(user);
        page.message = std::string(message);
        return SignInFormHtml(page, request.language);
    };
    // A fresh form: a new pre-sign-in cookie and its token.
    auto freshForm = [&](unsigned status, std::string_view message)
    {
        // The new value must be in request.pre before form() runs, because the form's token is
        // computed from it. Cookie and token then match in the same answer.
        request.pre = NewPreSignInValue();
        MHD_Response* response = HtmlResponse(form(message, ""), request.language);
        const std::string cookie = std::string(kPreSignInCookieName) + request.pre +
                                   "; path=/; HttpOnly; SameSite=Strict" +
                                   (request.secure ? "; Secure" : "");
        MHD_add_response_header(response, "Set-Cookie", cookie.c_str());
        return Queue(connection, status, response);
    };

    if (request.tooLarge)
    {
        audit("bad-input", "");
        return Queue(connection, MHD_HTTP_CONTENT_TOO_LARGE,
                     MessageResponse(request.language, text::kSignIn, text::kTooLarge));
    }
    if (!request.config->usable)
    {
        // The store logged why when it read the file.
        audit("backend-error", "");
        return Queue(connection, MHD_HTTP_SERVICE_UNAVAILABLE,
                     MessageResponse(request.language, text::kSignIn, text::kUnavailable));
    }

    FormFields fields;
    // Matched as a prefix in any letter case, so a "; charset=utf-8" behind the type is accepted;
    // a multipart form or a missing type is not.
    const char* type = Header(connection, MHD_HTTP_HEADER_CONTENT_TYPE);
    bool readable =
        type != nullptr && Lower(type).rfind(MHD_HTTP_POST_ENCODING_FORM_URLENCODED, 0) == 0;
    if (readable)
    {
        MHD_PostProcessor* processor =
            MHD_create_post_processor(connection, 1024, &OnFormField, &fields);
        readable = processor != nullptr &&
                   MHD_post_process(processor, request.body.data(), request.body.size()) == MHD_YES;
        // MHD may deliver the last field only while the processor is destroyed, and reports an
        // incomplete form by the result. Hence `fields` must not be judged before this point.
        if (processor != nullptr && MHD_destroy_post_processor(processor) != MHD_YES)
            readable = false;
    }
    WipeString(request.body);
    if (!readable || fields.duplicate)
    {
        WipeString(fields.password);
        audit("bad-input", "");
        return freshForm(MHD_HTTP_BAD_REQUEST, text::kBadForm);
    }
    // A view into fields.user, which must stay unchanged as long as `typed` is in use. shownUser
    // is empty for a name that is not acceptable, so that such a name is not shown again.
    const std::string_view typed = TrimUserName(fields.user);
    const std::string shownUser = IsAcceptableUserName(typed) ? std::string(typed) : "";

    // Cross-site forgery: the page must come from this site (or an origin it names), and the
    // form must carry the token bound to this browser's pre-sign-in cookie.
    const char* origin = Header(connection, "Origin");
    if (origin != nullptr)
    {
        const char* host = Header(connection, MHD_HTTP_HEADER_HOST);
        const std::string own =
            std::string(request.secure ? "https://" : "http://") + (host != nullptr ? host : "");
        bool allowed = host != nullptr && Lower(origin) == Lower(own);
        for (const std::string& other : request.config->origins)
            allowed = allowed || Lower(origin) == Lower(other);
        if (!allowed)
        {
            WipeString(fields.password);
            audit("refused-csrf", typed);
            return freshForm(MHD_HTTP_FORBIDDEN, text::kFormExpired);
        }
    }
    request.pre = Cookie(connection, kPreSignInCookieName);
    if (!CheckFormToken(request.config->cookieSecret, request.pre, fields.csrf))
    {
        WipeString(fields.password);
        audit("refused-csrf", typed);
        return freshForm(MHD_HTTP_FORBIDDEN, text::kFormExpired);
    }

    // No new cookie is needed from here on: the token has just matched the one the browser holds,
    // and the form shown again is built from the same value.
    if (!IsAcceptableUserName(typed))
    {
        WipeString(fields.password);
        audit("bad-input", typed);
        return Queue(
            connection, MHD_HTTP_BAD_REQUEST,
            HtmlResponse(form(typed.empty() ? text::kMissingFields : text::kBadUserName, ""),
                         request.language));
    }
    // Empty passwords never reach a back end (some accept them: nullok).
    if (fields.password.empty() || fields.password.size() > kMaxPassword ||
        fields.password.find('\0') != std::string::npos)
    {
        // Read before the wipe, which empties the string. A password that is too long or holds a
        // null byte gets the wrong-password text; a C interface would end "abc\0d" at the null and
        // compare only "abc".
        const bool empty = fields.password.empty();
        WipeString(fields.password);
        audit("bad-input", typed);
        return Queue(
            connection, MHD_HTTP_BAD_REQUEST,
            HtmlResponse(form(empty ? text::kMissingFields : text::kBadCredentials, shownUser),
                         request.language));
    }

    request.user = std::string(typed);
    request.folded = FoldUserName(typed);
    request.password = std::move(fields.password);
    WipeString(fields.password);
    const std::string returnCookie = Cookie(connection, kReturnAddressCookieName);
    request.returnAddress = std::string(UrlDecode(CString(returnCookie)).view());

    // Once the service is closing, a post that came on a connection kept open from before gets
    // no answer later: the server is about to stop, and it must hold no suspended connection.
    bool closing = false;
    {
        // The flag is read and the attempt counted under one lock. Stop sets m_closing under the
        // same lock, so either it sees this attempt in the count and waits for it, or the attempt
        // sees the flag and is refused.
        std::lock_guard<std::mutex> lock(m_mutex);
        closing = m_closing;
        if (!closing)
            ++m_suspended;
    }
    if (closing)
    {
        WipeString(request.password);
        LogInfo("stopping: a sign-in refused with 503");
        audit("backend-error", request.user);
        return Queue(connection, MHD_HTTP_SERVICE_UNAVAILABLE,
                     MessageResponse(request.language, text::kSignIn, text::kUnavailable));
    }
    const int64_t now = NowMs();
    const ThrottleVerdict verdict = m_throttle.Check(request.clientKey, request.folded, now);
    request.delayMs = verdict.delayMs;
    // Must come before anything that can resume the connection: a worker could otherwise finish
    // first and resume one that is not suspended yet. While it is suspended MHD keeps the request,
    // so the bare pointer in `held` stays valid for the other threads. After Submit, At or
    // AnswerAt the request may already be gone, and nothing below may touch it.
    MHD_suspend_connection(connection);
    Request* held = &request;
    if (verdict.refused)
    {
        // Exactly a wrong password's answer, at a wrong password's time.
        WipeString(request.password);
        audit("throttled", request.user);
        request.status = MHD_HTTP_OK;
        request.response =
            HtmlResponse(form(text::kBadCredentials, request.user), request.language);
        AnswerAt(connection, held, FailureDue(request));
        return MHD_YES;
    }
    // A throttled attempt waits as a timer, not in a sleeping worker. When the wait is over the
    // timer only submits the job: the back end may block, and the single timer thread must stay
    // free for other answers that fall due.
    auto decide = [this, connection, held] { Decide(connection, held); };
    if (verdict.delayMs > 0)
        At(now + verdict.delayMs, [this, decide] { Submit(decide); });
    else
        Submit(decide);
    return MHD_YES;
}

// Writes the audit line and counts the result. The client must have been identified before. A
// result that is not in kResults is logged but counted nowhere, so a new one must be added there
// too.
void CService::Audit(const Request& request, std::string_view user, const char* result)
{
    LogInfo("audit: client=%s user=%s result=%s", request.client.c_str(), AuditName(user).c_str(),
            result);
    for (size_t i = 0; i < std::size(kResults); ++i)
    {
        if (std::strcmp(kResults[i], result) == 0)
            m_attempts[i].fetch_add(1, std::memory_order_relaxed);
    }
}

// Buckets are cumulative, as Prometheus expects: an answer after 120 ms is counted in each bucket
// whose bound is 120 or more, not just in the nearest. One slower than the last bound shows only
// in the count and the sum.
void CService::ObserveBackend(int64_t ms)
{
    for (size_t i = 0; i < std::size(kLatencyBucketsMs); ++i)
    {
        if (ms <= kLatencyBucketsMs[i])
            m_latencyBuckets[i].fetch_add(1, std::memory_order_relaxed);
    }
    m_latencyCount.fetch_add(1, std::memory_order_relaxed);
    m_latencySumMs.fetch_add(ms, std::memory_order_relaxed);
}

// The counters are read one after another without a lock, so an attempt that ends meanwhile may
// show in one figure and not yet in another.
std::string CService::Metrics() const
{
    std::string text = "# HELP ostra_signin_attempts_total Sign-in attempts by result, as the "
                       "audit lines give them.\n# TYPE ostra_signin_attempts_total counter\n";
    for (size_t i = 0; i < std::size(kResults); ++i)
        text += std::string("ostra_signin_attempts_total{result=\"") + kResults[i] + "\"} " +
                std::to_string(m_attempts[i].load(std::memory_order_relaxed)) + "\n";
    text += "# HELP ostra_signin_backend_seconds Time the back end took to answer.\n"
            "# TYPE ostra_signin_backend_seconds histogram\n";
    char line[160];
    for (size_t i = 0; i < std::size(kLatencyBucketsMs); ++i)
    {
        // Bounds are kept in milliseconds and given in seconds: 250 becomes le="0.25".
        std::snprintf(
            line, sizeof(line), "ostra_signin_backend_seconds_bucket{le=\"%g\"} %llu\n",
            static_cast<double>(kLatencyBucketsMs[i]) / 1000.0,
            static_cast<unsigned long long>(m_latencyBuckets[i].load(std::memory_order_relaxed)));
        text += line;
    }
    // Read once and printed twice, so that the +Inf bucket and the count agree within one reading.
    const auto count = static_cast<unsigned long long>(m_latencyCount.load());
    std::snprintf(line, sizeof(line),
                  "ostra_signin_backend_seconds_bucket{le=\"+Inf\"} %llu\n"
                  "ostra_signin_backend_seconds_sum %g\n"
                  "ostra_signin_backend_seconds_count %llu\n",
                  count, static_cast<double>(m_latencySumMs.load()) / 1000.0, count);
    text += line;
    return text;
}

// The time at which a failed attempt is answered, so that the time taken does not tell one failure
// from another. With a floor of 1000, a start at 5000 and no throttle delay it lies between 6001
// and 6201; a delay of 2000 moves that to 8001 to 8201. A back end slower than this is answered as
// soon as it is done. failureDelayMs must not be negative, or the range of the jitter would be
// reversed.
int64_t CService::FailureDue(const Request& request)
{
    const int64_t floor = m_options.failureDelayMs;
    std::uniform_int_distribution<int64_t> jitter(0, floor / 5);
    // The floor counts from the end of the throttle's wait, which a banned attempt waits too:
    // it must take as long as one the back end is asked for. The start is read in whole
    // milliseconds, cut down: one more keeps the floor a floor.
    return request.startMs + request.delayMs + floor + 1 + jitter(t_random);
}

// Runs on a worker thread and may block there for as long as the back end takes. Several workers
// run it at once, so the back end and the throttle must allow calls from several threads. It only
// stores the answer in the request; OnRequest queues it after the resume. AnswerAt must be the
// last step on each path, since the request may be deleted as soon as the connection resumes.
void CService::Decide(MHD_Connection* connection, Request* request)
{
    const int64_t asked = NowMs();
    AuthOutcome outcome = m_backend->Authenticate(request->user, request->password);
    WipeString(request->password);
    const int64_t answered = NowMs();
    ObserveBackend(answered - asked);

    auto audit = [&](const char* result) { Audit(*request, request->user, result); };
    auto formWith = [&](unsigned status, std::string_view message)
    {
        FormPage page;
        page.action = request->action;
        page.csrf = FormToken(request->config->cookieSecret, request->pre);
        page.user = request->user;
        page.message = std::string(message);
        request->status = status;
        request->response =
            HtmlResponse(SignInFormHtml(page, request->language), request->language);
    };

    switch (outcome.result)
    {
    case AuthResult::Ok:
    {
        // The file as it is now: a secret rotated while the back end was asked signs this one.
        std::shared_ptr<const SiteConfig> config = m_config.Current();
        if (!config->usable)
        {
            audit("backend-error");
            request->status = MHD_HTTP_SERVICE_UNAVAILABLE;
            request->response =
                MessageResponse(request->language, text::kSignIn, text::kUnavailable);
            // `answered` already lies in the past, so AnswerAt resumes at once; the floor of
            // FailureDue applies to the cases after the switch.
            AnswerAt(connection, request, answered);
            return;
        }
        m_throttle.RecordSuccess(request->clientKey, request->folded, answered);
        // The name the back end returns goes into the cookie in place of the typed one, if it
        // returns one. The audit line keeps the typed name.
        const std::string user = outcome.user.empty() ? request->user : outcome.user;
        const int64_t expiry = MintingExpiry(
            config->revocations, user, static_cast<int64_t>(std::time(nullptr)), config->idleTime);
        std::string cookie = kSessionCookieName;
        cookie += MintCookieValue(config->cookieSecret, expiry, user);
        cookie += SessionCookieAttributes(request->secure);
        const std::string location =
            ChooseReturnAddress(request->returnAddress, config->defaultPath);
        MHD_Response* response =
            HtmlResponse(RedirectHtml(request->language, location), request->language);
        MHD_add_response_header(response, "Location", location.c_str());
        MHD_add_response_header(response, "Set-Cookie", cookie.c_str());
        // The name constant ends in "=", so this sets an empty value with a date long past. The
        // browser drops the cookie, and the address does not steer a later sign-in. MHD adds the
        // second Set-Cookie beside the first instead of replacing it.
        const std::string clear = std::string(kReturnAddressCookieName) +
                                  "; expires=Thu, 01 Jan 1970 00:00:00 GMT; path=/";
        MHD_add_response_header(response, "Set-Cookie", clear.c_str());
        audit("ok");
        request->status = MHD_HTTP_FOUND;
        request->response = response;
        AnswerAt(connection, request, answered);
        return;
    }
    case AuthResult::BadCredentials:
        // The one case that counts as a failure in the throttle: a refused account, an expired
        // password or a back end out of order leaves its counts alone.
        m_throttle.RecordFailure(request->clientKey, request->folded, answered);
        audit("bad-credentials");
        formWith(MHD_HTTP_OK, text::kBadCredentials);
        break;
    case AuthResult::AccountRefused:
        audit("account-refused");
        formWith(MHD_HTTP_OK, text::kAccountRefused);
        break;
    case AuthResult::PasswordExpired:
        audit("account-refused");
        formWith(MHD_HTTP_OK, text::kPasswordExpired);
        break;
    case AuthResult::BackendError:
        LogError("back end %.*s could not answer (%lld ms): %s",
                 static_cast<int>(m_backend->Name().size()), m_backend->Name().data(),
                 static_cast<long long>(answered - asked), outcome.detail.c_str());
        audit("backend-error");
        request->status = MHD_HTTP_SERVICE_UNAVAILABLE;
        request->response = MessageResponse(request->language, text::kSignIn, text::kUnavailable);
        break;
    }
    // Reached by the failures only, as both paths of Ok have returned. They share one timing,
    // whatever the back end needed.
    AnswerAt(connection, request, FailureDue(*request));
}

void CService::AnswerAt(MHD_Connection* connection, Request* request, int64_t dueMs)
{
    (void)request;
    // The connection is resumed before the count goes down. When Stop sees zero, no connection is
    // still suspended, which MHD requires before it is stopped. The lambda keeps the connection
    // and not the request, which may be freed right after the resume.
    auto resume = [this, connection]
    {
        MHD_resume_connection(connection);
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_suspended;
        m_idle.notify_all();
    };
    // A due time that has passed is served on the calling thread. Callers must not hold m_mutex:
    // both branches lock it, and it is not recursive.
    if (dueMs <= NowMs())
        resume();
    else
        At(dueMs, resume);
}

// ---- Threads

void CService::Submit(std::function<void()> job)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_jobs.push_back(std::move(job));
    m_workReady.notify_one();
}

void CService::At(int64_t dueMs, std::function<void()> job)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_timers.emplace(dueMs, std::move(job));
    m_timerChanged.notify_one();
}

// Takes jobs in the order they were submitted. The lock is released while a job runs, because jobs
// lock m_mutex themselves and the other workers need the queue. When stopping, a worker leaves
// only once the queue is empty, so submitted jobs are still done.
void CService::RunWorker()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;)
    {
        m_workReady.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
        if (m_jobs.empty())
            return;
        std::function<void()> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
}

// The one thread that runs timed jobs. It too runs them without the lock, and on stopping it
// leaves only when no timer is left, each having run at its own time.
void CService::RunTimer()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;)
    {
        if (m_timers.empty())
        {
            if (m_stopping)
                return;
            m_timerChanged.wait(lock);
            continue;
        }
        const int64_t due = m_timers.begin()->first;
        const int64_t now = NowMs();
        if (due > now)
        {
            // The wait ends early when At adds a timer, and the loop then looks at the first one
            // again. With 200 ms left to wait, a new timer due in 100 ms is thus not slept
            // through. A wake-up without cause does no harm for the same reason.
            m_timerChanged.wait_for(lock, std::chrono::milliseconds(due - now));
            continue;
        }
        std::function<void()> job = std::move(m_timers.begin()->second);
        m_timers.erase(m_timers.begin());
        lock.unlock();
        job();
        lock.lock();
    }
}

// ---- Start and stop

namespace
{

// Gives a listening socket that the caller must close, or -1 with the reason in `error`.
int ListenUnix(const std::string& path, std::string& error)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs a final null as well: where sun_path has 108 bytes, as on Linux, 107
    // characters are the most. A longer path is refused, not cut short, as a cut one would name
    // another file.
    if (path.size() >= sizeof(address.sun_path))
    {
        error = "the socket path is too long: " + path;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    // A socket file left by an earlier run that ended abruptly.
    struct stat st
    {
    };
    // lstat does not follow a symbolic link, so only a socket at this very path is removed here.
    // Without the removal bind would fail, since it does not replace an existing file.
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        ::unlink(path.c_str());
    // The socket's folder decides who reaches it (the front server's group).
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::chmod(path.c_str(), 0666) != 0 || ::listen(fd, 128) != 0)
    {
        // The text is made before close, which may change errno.
        error = path + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

int ListenLoopback(const std::string& hostPort, std::string& error)
{
    // The last colon separates the port, because an IPv6 address has colons of its own:
    // "[::1]:8025" gives "[::1]", then "::1" without the brackets, and the port "8025".
    const size_t colon = hostPort.rfind(':');
    if (colon == std::string::npos)
    {
        error = "not unix:PATH nor HOST:PORT: " + hostPort;
        return -1;
    }
    std::string host = hostPort.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const std::string port = hostPort.substr(colon + 1);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // Numeric forms only, so that starting never waits for a name server and the address checked
    // below is the one that was written.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr)
    {
        error = "not a numeric address and port: " + hostPort;
        return -1;
    }
    // Frees the list on each return below; `found` must not be used beyond this function.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> hold(found, &freeaddrinfo);
    if (!IsLocalPeer(found->ai_addr))
    {
        error = hostPort + " is not a loopback address: the service trusts the front server's "
                           "headers on its socket, so it listens on this machine only";
        return -1;
    }
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // SO_REUSEADDR lets a restarted service bind again while connections of the previous run are
    // still in TIME_WAIT.
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        ::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 128) != 0)
    {
        error = hostPort + ": " + std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// Opens the socket first, so that a wrong address is reported before any thread exists. The
// workers and the timer are running before the server can bring the first request. There is at
// least one worker even if the option says 0 or less, since sign-ins would otherwise wait for
// ever.
bool CService::Start(std::string& error)
{
    if (m_options.listen.rfind("unix:", 0) == 0)
    {
        m_socketPath = m_options.listen.substr(5);
        m_listenFd = ListenUnix(m_socketPath, error);
    }
    else
    {
        m_listenFd = ListenLoopback(m_options.listen, error);
    }
    if (m_listenFd < 0)
        return false;

    for (int i = 0; i < std::max(1, m_options.workers); ++i)
        m_threads.emplace_back([this] { RunWorker(); });
    m_threads.emplace_back([this] { RunTimer(); });

    // MHD gets a socket that is already listening, so the port is given as 0. Its pool has two
    // threads, and so OnRequest can run for two connections at once. Suspending must be allowed
    // here, or SignIn could not do it. An idle connection is closed after 30 seconds.
    m_daemon =
        MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_ALLOW_SUSPEND_RESUME |
                             MHD_USE_ERROR_LOG,
                         0, nullptr, nullptr, &AccessHandler, this, MHD_OPTION_LISTEN_SOCKET,
                         m_listenFd, MHD_OPTION_THREAD_POOL_SIZE, 2u, MHD_OPTION_CONNECTION_TIMEOUT,
                         30u, MHD_OPTION_NOTIFY_COMPLETED, &CompletedHandler, this, MHD_OPTION_END);
    if (m_daemon == nullptr)
    {
        error = "the HTTP server did not start";
        // Closes the socket, ends the threads already started and removes the socket's file.
        Stop();
        return false;
    }
    return true;
}

// Has no time limit: it returns only when the count is zero, and logs every 30 seconds while it
// waits. The log shows in this way what holds up a stop.
void CService::WaitForSignIns()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_idle.wait_for(lock, std::chrono::seconds(30), [this] { return m_suspended == 0; }))
        LogInfo("stopping: waiting for %d sign-ins under way", m_suspended);
}

// Asks the server every 10 ms and gives up at the limit, so that a connection kept open without a
// request cannot hold up the stop.
void CService::WaitForConnections(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;)
    {
        const MHD_DaemonInfo* info =
            MHD_get_daemon_info(m_daemon, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
        if (info == nullptr || info->num_connections == 0 ||
            std::chrono::steady_clock::now() >= deadline)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Can be called again, and after a failed Start: each part is skipped when there is nothing to
// release. It joins the threads, so it must not be called from a worker or a timer job. The flags
// it sets are not cleared, so a stopped service cannot be started again.
void CService::Stop()
{
    if (m_daemon != nullptr)
    {
        // No new connections: a Unix socket's name goes first, so that new clients are refused
        // at once while those already queued on the socket are still taken; then the server
        // stops accepting, and the attempts under way get their answers.
        if (!m_socketPath.empty())
        {
            ::unlink(m_socketPath.c_str());
            m_socketPath.clear();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        // MHD stops accepting and hands back the listening socket, which is then ours to close.
        // That is done once the server has stopped, and m_listenFd is only set to -1 so that it is
        // not closed twice.
        const MHD_socket fd = MHD_quiesce_daemon(m_daemon);
        // Connections that the front server keeps open may still bring requests: they are
        // answered, each with "Connection: close", and so end after their next answer.
        m_draining.store(true, std::memory_order_relaxed);
        // In this first round new sign-ins on open connections are still accepted and answered as
        // usual. The second round, after m_closing, waits for those that slipped in between.
        WaitForSignIns();
        WaitForConnections(std::chrono::seconds(2));
        // From here on no connection is suspended (a sign-in is refused at once instead), and
        // those suspended meanwhile are answered first: the server must not stop with any.
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_closing = true;
        }
        WaitForSignIns();
        WaitForConnections(std::chrono::milliseconds(500));
        MHD_stop_daemon(m_daemon);
        m_daemon = nullptr;
        if (fd != MHD_INVALID_SOCKET)
            ::close(fd);
        m_listenFd = -1;
    }
    else if (m_listenFd >= 0)
    {
        ::close(m_listenFd);
        m_listenFd = -1;
    }
    {
        // Set under the lock, so that a thread which has just checked the flag and is about to
        // wait cannot miss the notification.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_workReady.notify_all();
        m_timerChanged.notify_all();
    }
    for (std::thread& thread : m_threads)
        thread.join();
    m_threads.clear();
    // Still set only if the server never ran; otherwise the path was cleared above.
    if (!m_socketPath.empty())
    {
        ::unlink(m_socketPath.c_str());
        m_socketPath.clear();
    }
}

} // namespace signin
