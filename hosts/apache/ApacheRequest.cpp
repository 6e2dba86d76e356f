// The filter on each request that came from the client: the post_read_request hook, and what the
// filter's callbacks read and change in Apache's request.
#include "hosts/apache/ApacheRequest.h"

#include "hosts/apache/ApacheCounters.h"
#include "hosts/common/FilterCallbacks.h"
#include "hosts/common/FilterReplies.h"
#include "hosts/common/HostText.h"

#include <bit>
#include <cstring>
#include <iterator>
#include <string_view>

// clang-format off
#include "apr_strings.h"
#include "http_core.h"
#include "http_ssl.h"
// clang-format on

using namespace isapi_host;

namespace apache_host
{

thread_local constinit request_rec* t_request = nullptr;
APR_OPTIONAL_FN_TYPE(http2_var_lookup) * g_h2VarLookup = nullptr;

void RetrieveOptionalFunctions() { g_h2VarLookup = APR_RETRIEVE_OPTIONAL_FN(http2_var_lookup); }

namespace
{

// APR keeps with every table entry a checksum of its key (apr_tables.c, COMPUTE_KEY_CHECKSUM):
// the key's first four bytes, fewer when it is shorter, packed first byte highest, with bit 0x20
// of every byte cleared. Keys equal ignoring case have equal checksums, so a walk for a name
// passes over an entry whose checksum differs without reading its key. Used only while the
// configuration's reading has seen APR compute it so (CheckKeyChecksums).
bool g_keyChecksumsKnown = false;

uint32_t KeyChecksum(std::string_view name)
{
    constexpr uint32_t kCaseMask = 0xDFDFDFDFu;
    if (name.size() >= 4)
    {
        uint32_t word;
        std::memcpy(&word, name.data(), 4);
        if constexpr (std::endian::native == std::endian::little)
            word = __builtin_bswap32(word);
        return word & kCaseMask;
    }
    uint32_t checksum = 0;
    for (size_t i = 0; i < 4; ++i)
        checksum = checksum << 8 | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
    return checksum & kCaseMask;
}

// The high bit of every zero byte of `word`, exactly (no borrow runs into the next byte).
constexpr uint32_t ZeroBytes(uint32_t word)
{
    return ~(((word & 0x7F7F7F7Fu) + 0x7F7F7F7Fu) | word) & 0x80808080u;
}

// The bits of a name's checksum that every key matching it with "-" and "_" alike shares: all
// but those of a "-" or "_" (0x0D and 0x5F once bit 0x20 is cleared; a token holds neither of
// the other two bytes that read so, CR and DEL).
constexpr uint32_t ChecksumBitsOfDashedName(uint32_t checksum)
{
    const uint32_t dashes = ZeroBytes(checksum ^ 0x0D0D0D0Du) | ZeroBytes(checksum ^ 0x5F5F5F5Fu);
    return ~((dashes >> 7) * 0xFFu);
}
static_assert(ChecksumBitsOfDashedName(0x580D5553u) == 0xFF00FFFFu); // "X-Us"
static_assert(ChecksumBitsOfDashedName(0x5F410000u) == 0x00FFFFFFu); // "_a"

} // namespace

void CheckKeyChecksums(apr_pool_t* pool)
{
    static const char* const kKeys[] = {"Cookie", "cOOKIE", "X-User", "x_user", "TE", "A", ""};
    apr_table_t* table = apr_table_make(pool, static_cast<int>(std::size(kKeys)));
    for (const char* key : kKeys)
        apr_table_addn(table, key, "");
    const apr_array_header_t* arr = apr_table_elts(table);
    const auto* entries = reinterpret_cast<const apr_table_entry_t*>(arr->elts);
    bool known = arr->nelts == static_cast<int>(std::size(kKeys));
    for (int i = 0; known && i < arr->nelts; ++i)
        known = entries[i].key_checksum == KeyChecksum(entries[i].key);
    g_keyChecksumsKnown = known;
}

namespace
{

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

const core_server_config* CoreServerConfig(const request_rec* r)
{
    return static_cast<const core_server_config*>(
        ap_get_core_module_config(r->server->module_config));
}

// Apache's own reading of the path in place: what ap_process_request_internal makes of the
// parsed request path before it maps the request, with the same routines and the request's own
// settings (MergeSlashes of its virtual host; AllowEncodedSlashes, also in its NoDecode form).
// Unreserved escapes are decoded and dot segments resolved, then the other escapes are decoded,
// and when encoded slashes are decoded the result is resolved again. False when Apache will
// refuse the path itself (400, or 404 for an encoded slash), so that it serves nothing.
bool NormalizeAsServed(request_rec* r, char* path)
{
    unsigned int normalize = AP_NORMALIZE_NOT_ABOVE_ROOT;
    if (CoreServerConfig(r)->merge_slashes != AP_CORE_CONFIG_OFF)
        normalize |= AP_NORMALIZE_MERGE_SLASHES;
    if (!ap_normalize_path(path, normalize | AP_NORMALIZE_DECODE_UNRESERVED))
        return false;

    // AllowEncodedSlashes is a server and virtual host setting: the request's configuration
    // before any mapping (the virtual host's defaults) holds its final value already.
    const auto* dir =
        static_cast<const core_dir_config*>(ap_get_core_module_config(r->per_dir_config));
    unsigned int unescape = AP_UNESCAPE_URL_KEEP_UNRESERVED;
    if (!dir->allow_encoded_slashes)
        unescape |= AP_UNESCAPE_URL_FORBID_SLASHES;
    else if (!dir->decode_encoded_slashes)
        unescape |= AP_UNESCAPE_URL_KEEP_SLASHES;
    if (ap_unescape_url_ex(path, unescape) != OK)
        return false;
    if (dir->allow_encoded_slashes && dir->decode_encoded_slashes)
        ap_normalize_path(path, normalize);
    return true;
}

// Apache's reading of the path, made once per request and only when the filter asks for it: the
// path as sent when PathReadAsSent tells that Apache reads it unchanged (no copy), otherwise
// NormalizeAsServed on a copy. The parsed path is still as the client sent it here
// (post_read_request runs before ap_process_request_internal).
void ReadServedPath(RequestState& state)
{
    request_rec* r = state.r;
    state.served = RequestState::Served::kRead;
    const char* raw = r->parsed_uri.path;
    if (raw == nullptr) // "http://host" or "OPTIONS *": Apache serves r->uri ("/" or "*") as it is
    {
        state.servedPath = OrEmpty(r->uri);
        state.servedLength = std::strlen(state.servedPath);
        return;
    }
    if (PathReadAsSent(raw, CoreServerConfig(r)->merge_slashes != AP_CORE_CONFIG_OFF,
                       state.servedLength))
    {
        state.servedPath = raw;
        return;
    }
    const size_t length = std::strlen(raw);
    char* path = length < sizeof state.servedBuffer
                     ? state.servedBuffer
                     : static_cast<char*>(apr_palloc(r->pool, length + 1));
    std::memcpy(path, raw, length + 1);
    if (!NormalizeAsServed(r, path))
    {
        state.served = RequestState::Served::kRefused;
        return;
    }
    state.servedPath = path;
    state.servedLength = std::strlen(path);
}

// A header's name and value, copied into one block of the pool, each with its zero byte.
inline void CopyToPool(apr_pool_t* pool, std::string_view name, std::string_view value,
                       const char*& nameCopy, const char*& valueCopy)
{
    char* block = static_cast<char*>(apr_palloc(pool, name.size() + value.size() + 2));
    valueCopy = CopyNameAndValue(block, name, value);
    nameCopy = block;
}

// Apache's binding of the filter interface (hosts/common/FilterCallbacks.h, FilterReplies.h).
struct ApacheServer : ServerBinding<ApacheServer>
{
    using Request = RequestState;
    // Every value read comes from Apache's zero-terminated texts, measured up to their NUL (the
    // served path too, after Apache's own decoding).
    static constexpr bool kValuesWithoutNul = true;

    // The request-line URL as the client sent it.
    static BOOL RequestUrl(Request& request, ValueBuffer& buffer)
    {
        return buffer.Put(RequestLineUrl(OrEmpty(request.r->unparsed_uri)));
    }

    // Every value of a request header, joined. The table is walked here rather than through
    // apr_table_do, whose generic walk costs more than the few entries of a request; an entry
    // whose key checksum differs from the name's is passed over (g_keyChecksumsKnown).
    static BOOL RequestHeader(Request& request, std::string_view name, ValueBuffer& buffer)
    {
        JoinedValues values(buffer, name);
        const apr_array_header_t* arr = apr_table_elts(request.r->headers_in);
        const auto* entry = reinterpret_cast<const apr_table_entry_t*>(arr->elts);
        const auto* const end = entry + arr->nelts;
        const uint32_t checksum = KeyChecksum(name);
        const uint32_t compared = g_keyChecksumsKnown ? 0xFFFFFFFFu : 0u;
        const bool cookie = values.OfCookies(); // asked for on most requests
        for (; entry != end; ++entry)
        {
            if (((entry->key_checksum ^ checksum) & compared) != 0)
                continue;
            if (entry->key != nullptr &&
                (cookie ? KeyIsCookie(entry->key) : KeyEqualsNoCase(entry->key, name)))
                values.AddMerged(OrEmpty(entry->val));
        }
        return values.Finish();
    }

    static BOOL Method(Request& request, ValueBuffer& buffer)
    {
        return buffer.Put(OrEmpty(request.r->method));
    }

    static BOOL Protocol(Request& request, ValueBuffer& buffer)
    {
        return buffer.Put(OrEmpty(request.r->protocol));
    }

    // The path without its query, as Apache will map and serve it.
    static BOOL ServedPath(Request& request, ValueBuffer& buffer)
    {
        if (request.served == RequestState::Served::kNotRead)
            ReadServedPath(request);
        if (request.served == RequestState::Served::kRefused)
            return FALSE;
        return buffer.Put(std::string_view(request.servedPath, request.servedLength));
    }

    // The client's address as Apache sees it (after mod_remoteip).
    static BOOL ClientAddress(Request& request, ValueBuffer& buffer)
    {
        return buffer.Put(OrEmpty(request.r->useragent_ip));
    }

    // Every request header whose name matches `name` ignoring case, "-" and "_" alike. Keys that
    // match share the checksum's bits of the name's bytes other than "-" and "_": an entry whose
    // checksum differs in them is passed over.
    static bool RemoveRequestHeaders(Request& request, std::string_view name)
    {
        apr_table_t* headers = request.r->headers_in;
        const uint32_t checksum = KeyChecksum(name);
        const uint32_t compared = g_keyChecksumsKnown ? ChecksumBitsOfDashedName(checksum) : 0u;
        for (bool removed = true; removed;)
        {
            removed = false;
            const apr_array_header_t* arr = apr_table_elts(headers);
            const auto* entry = reinterpret_cast<const apr_table_entry_t*>(arr->elts);
            const auto* const end = entry + arr->nelts;
            for (; entry != end; ++entry)
            {
                if (((entry->key_checksum ^ checksum) & compared) != 0 || entry->key == nullptr)
                    continue;
                if (KeyMatchesHeaderName(entry->key, name))
                {
                    apr_table_unset(headers, entry->key);
                    removed = true;
                    break;
                }
            }
        }
        return true;
    }

    static bool AddRequestHeader(Request& request, std::string_view name, std::string_view value)
    {
        const char* key;
        const char* text;
        CopyToPool(request.r->pool, name, value, key, text);
        apr_table_addn(request.r->headers_in, key, text);
        return true;
    }

    // err_headers_out go out with every response to this request: the site's, a proxied one, an
    // error page and the page of an ErrorDocument (internal redirects share this table).
    static bool AddResponseHeader(Request& request, const HeaderLine& line)
    {
        const char* name;
        const char* value;
        CopyToPool(request.r->pool, line.name, line.value, name, value);
        apr_table_addn(request.r->err_headers_out, name, value);
        return true;
    }

    static void Warn(Request& request, const char* text)
    {
        ap_log_rerror(APLOG_MARK, APLOG_WARNING, 0, request.r, "ISAPIFilter: %s", text);
    }

    static void Error(Request& request, const char* text)
    {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, request.r, "ISAPIFilter: %s", text);
    }

    static bool KeepResponseLines(Request&, const char* lines, std::string_view& kept)
    {
        kept = lines; // copied line by line into the pool
        return true;
    }
    static void* Allocate(Request& request, size_t size)
    {
        return apr_palloc(request.r->pool, size);
    }

    // The decision: counted in shared memory; the entry is wanted at level info.
    static bool WantsLogEntry(Request& request) { return APLOG_R_IS_LEVEL(request.r, APLOG_INFO); }
    static bool WantsLogFields(Request& request) { return request.logNotes; }
    static BOOL CountDecision(Request&, const HTTP_FILTER_DECISION& decision)
    {
        return apache_host::CountDecision(decision);
    }
    static BOOL WriteLogEntry(Request& request, const char* text, ULONG_PTR type)
    {
        return apache_host::WriteLogEntry(request.r, text, type);
    }
    static BOOL SetLogFields(Request& request, const char* text)
    {
        return SetLogNotes(request.r, text);
    }

    // The reply (ApacheReplies.cpp).
    using Result = int;
    static constexpr Result kServerError = HTTP_INTERNAL_SERVER_ERROR;
    static Result GoOn(Request& request)
    {
        // Only mod_http2 upgrades a connection to h2c (and then offers its variable lookup).
        if (g_h2VarLookup != nullptr && request.r->connection->master == nullptr)
            NoteUpgradeCandidate(request.r);
        return DECLINED;
    }
    static bool SpeaksHttp2(Request& request) { return request.r->proto_num >= 2000; }
};

using ApacheReplies = FilterReplies<ApacheServer>;

} // namespace

int PostReadRequest(request_rec* r)
{
    const CurrentFilter& filter = g_filter;
    if (filter.proc == nullptr)
    {
        // Once per client request, and only on the sites the gate covers.
        if (filter.unavailable && ConfigOf(r->server).gate != kOff && r->main == nullptr &&
            r->prev == nullptr)
        {
            RequestState state(r, false);
            return ApacheReplies::SendUnavailable(state);
        }
        return DECLINED;
    }
    if ((filter.flags & SF_NOTIFY_PREPROC_HEADERS) == 0)
        return DECLINED;
    // A (virtual) server with the gate switched off: its requests never reach the filter.
    const ServerConfig& config = ConfigOf(r->server);
    if (config.gate == kOff)
        return DECLINED;
    // Once per client request: an internal redirect (ErrorDocument, a CGI's local Location) or
    // a subrequest belongs to a request the filter has already seen, and so does the request
    // that an h2c upgrade serves again.
    if (r->main != nullptr || r->prev != nullptr || ContinuesUpgradedRequest(r))
        return DECLINED;
    bool secure = ap_ssl_conn_is_ssl(r->connection) != 0;
    if (!NotifiesFor(filter.flags, secure))
        return DECLINED;

    RequestState state(r, config.logNotes == kOn);
    // The request's context for debug lines; only a listening log needs it (the filter writes
    // no line otherwise), and a thread-local costs a lookup in a loaded module.
    const bool debug = g_debugActive.load(std::memory_order_relaxed) != 0;
    if (debug)
        t_request = r;
    const DWORD status =
        FilterCallbacks<ApacheServer>::NotifyPreprocHeaders(filter.proc, state, secure);
    if (debug)
        t_request = nullptr;
    return ApacheReplies::Answer(state, status);
}

} // namespace apache_host
