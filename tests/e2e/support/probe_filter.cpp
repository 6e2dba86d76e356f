// A filter module for testing the web server host: it knows nothing of any product. On every
// request it reports what it read through the host in response headers (X-Probe-...; the "URL"
// server variable, the path as the server will serve it, in hex as X-Probe-Served-Path), and the
// query parameter "probe=<action>" makes it use one more operation of the interface:
//
//   redirect       WriteClient a raw 302 response, then SF_STATUS_REQ_FINISHED
//   deny           WriteClient a raw 403 page with a body, then SF_STATUS_REQ_FINISHED
//   header         SetHeader("X-User:", "probe-user")
//   header-remove  SetHeader("X-User:", "")
//   header-crlf    SetHeader("X-User:", a value holding CR LF and a second header line)
//   cookie         AddResponseHeaders with two Set-Cookie lines in one call
//   bad-lines      AddResponseHeaders with a line that is not a header line
//   error          SF_STATUS_REQ_ERROR
//   write-go-on    WriteClient a raw 403 page, then SF_STATUS_REQ_NEXT_NOTIFICATION (a fault)
//   finish-silent  SF_STATUS_REQ_FINISHED without writing anything
//
// Build variants (compile definitions): PROBE_ACCEPT=0 makes GetFilterVersion return FALSE;
// PROBE_FLAGS sets the notifications it registers for.
//
// Its configuration check (CheckFilterConfiguration) refuses when the file that the environment
// variable PROBE_CHECK_FILE names exists, with that file's first line as the reason. A
// GetFilterVersion that refuses writes "probe: refused at start-up" into that file first, so
// that the server's question after the refusal finds a reason.
#include "platform/base/DebugOutput.h"
#include "platform/isapi/CHttpFilter.h"

#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef PROBE_ACCEPT
#define PROBE_ACCEPT 1
#endif
#ifndef PROBE_FLAGS
#define PROBE_FLAGS                                                                                \
    (SF_NOTIFY_ORDER_HIGH | SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_SECURE_PORT |                    \
     SF_NOTIFY_NONSECURE_PORT)
#endif

namespace
{

const char kRedirect[] = "HTTP/1.1 302 Object moved\r\n"
                         "Location: /login/page?from=probe\r\n"
                         "Set-Cookie: PROBE_RET=%2Fprobe%2Fredirect; path=/;\r\n"
                         "\r\n";

const char kDeny[] = "HTTP/1.1 403 Access Denied\r\n\r\n"
                     "<html><head><title>Denied</title></head><body><h1>No.</h1></body></html>";

void Debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Debug(const char* format, ...)
{
    if (!IsDebugOutputListening())
        return;
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    OutputDebugStringA(text);
}

// The value of "probe=" in the query of url, or the empty text.
std::string Action(const char* url)
{
    const char* query = std::strchr(url, '?');
    if (query == nullptr)
        return {};
    const char* p = std::strstr(query, "probe=");
    if (p == nullptr)
        return {};
    p += 6;
    return std::string(p, std::strcspn(p, "&"));
}

class CProbeFilter : public CHttpFilter
{
public:
    ~CProbeFilter() override
    {
        Debug("probe: filter object destroyed in pid %d\n", static_cast<int>(getpid()));
    }

    BOOL GetFilterVersion(PHTTP_FILTER_VERSION pVer) override
    {
        pVer->dwFilterVersion = HTTP_FILTER_REVISION;
        std::snprintf(pVer->lpszFilterDesc, SF_MAX_FILTER_DESC_LEN, "Probe filter");
        pVer->dwFlags = PROBE_FLAGS;
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        std::snprintf(m_load, sizeof m_load, "%d-%lld-%ld", static_cast<int>(getpid()),
                      static_cast<long long>(now.tv_sec), now.tv_nsec);
        Debug("probe: GetFilterVersion in pid %d uid %d load %s\n", static_cast<int>(getpid()),
              static_cast<int>(geteuid()), m_load);
        if (!PROBE_ACCEPT)
        {
            if (const char* file = std::getenv("PROBE_CHECK_FILE"))
            {
                if (FILE* out = std::fopen(file, "w"))
                {
                    std::fputs("probe: refused at start-up\n", out);
                    std::fclose(out);
                }
            }
        }
        return PROBE_ACCEPT ? TRUE : FALSE;
    }

    BOOL CheckConfiguration(LPSTR message, DWORD size) override
    {
        const char* file = std::getenv("PROBE_CHECK_FILE");
        FILE* in = file != nullptr ? std::fopen(file, "r") : nullptr;
        if (in == nullptr)
            return TRUE;
        if (std::fgets(message, static_cast<int>(size), in) == nullptr)
            message[0] = '\0';
        std::fclose(in);
        message[std::strcspn(message, "\n")] = '\0';
        return FALSE;
    }

    DWORD OnPreprocHeaders(CHttpFilterContext* pfc, PHTTP_FILTER_PREPROC_HEADERS headers) override
    {
        PHTTP_FILTER_CONTEXT fc = pfc->m_pFC;
        char url[4096];
        DWORD urlSize = sizeof url;
        if (!headers->GetHeader(fc, const_cast<LPSTR>("URL"), url, &urlSize))
            url[0] = '\0';
        char cookie[4096];
        DWORD cookieSize = sizeof cookie;
        BOOL cookieRead = headers->GetHeader(fc, const_cast<LPSTR>("Cookie:"), cookie, &cookieSize);
        char addr[4096];
        DWORD addrSize = sizeof addr;
        if (!pfc->GetServerVariable(const_cast<LPSTR>("REMOTE_ADDR"), addr, &addrSize))
            std::strcpy(addr, "(failed)");
        char https[16];
        DWORD httpsSize = sizeof https;
        if (!pfc->GetServerVariable(const_cast<LPSTR>("HTTPS"), https, &httpsSize))
            std::strcpy(https, "(failed)");
        // The server's reading of the path may hold any byte: sent as hex digits.
        char served[4096];
        DWORD servedSize = sizeof served;
        std::string servedHex = "(failed)";
        if (pfc->GetServerVariable(const_cast<LPSTR>("URL"), served, &servedSize))
        {
            servedHex.clear();
            for (const char* p = served; *p != '\0'; ++p)
            {
                char hex[3];
                std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(*p));
                servedHex += hex;
            }
        }
        Debug("probe: request %s\n", url);

        std::string action = Action(url);
        std::string result = "none";
        if (action == "redirect" || action == "deny")
        {
            // Lines added before a raw response must not reach the client with it.
            pfc->AddResponseHeaders(
                const_cast<LPSTR>("Set-Cookie: added-before-raw=1; path=/;\r\n"));
            const char* raw = action == "redirect" ? kRedirect : kDeny;
            DWORD length = static_cast<DWORD>(std::strlen(raw));
            pfc->WriteClient(const_cast<char*>(raw), &length);
            return SF_STATUS_REQ_FINISHED;
        }
        if (action == "error")
            return SF_STATUS_REQ_ERROR;
        if (action == "finish-silent")
            return SF_STATUS_REQ_FINISHED;
        if (action == "write-go-on")
        {
            DWORD length = static_cast<DWORD>(std::strlen(kDeny));
            pfc->WriteClient(const_cast<char*>(kDeny), &length);
        }
        if (action == "header")
            result = Bool(headers->SetHeader(fc, const_cast<LPSTR>("X-User:"),
                                             const_cast<LPSTR>("probe-user")));
        else if (action == "header-remove")
            result =
                Bool(headers->SetHeader(fc, const_cast<LPSTR>("X-User:"), const_cast<LPSTR>("")));
        else if (action == "header-crlf")
            result = Bool(headers->SetHeader(fc, const_cast<LPSTR>("X-User:"),
                                             const_cast<LPSTR>("evil\r\nX-Injected: 1")));
        else if (action == "cookie")
            result = Bool(pfc->AddResponseHeaders(const_cast<LPSTR>(
                "Set-Cookie: first=1; path=/;\r\nSet-Cookie: second=2; path=/;\r\n")));
        else if (action == "bad-lines")
            result = Bool(
                pfc->AddResponseHeaders(const_cast<LPSTR>("X-Good: 1\r\nthis is no header\r\n")));

        std::string echo;
        echo += "X-Probe-URL: " + std::string(url) + "\r\n";
        echo += "X-Probe-Cookie: " + std::string(cookieRead ? cookie : "") + "\r\n";
        echo +=
            "X-Probe-Cookie-Read: " + Bool(cookieRead) + " " + std::to_string(cookieSize) + "\r\n";
        echo += "X-Probe-Addr: " + std::string(addr) + "\r\n";
        echo += "X-Probe-HTTPS: " + std::string(https) + "\r\n";
        echo += "X-Probe-Served-Path: " + servedHex + "\r\n";
        echo += "X-Probe-Load: " + std::string(m_load) + "\r\n";
        echo += "X-Probe-Listening: " + std::string(IsDebugOutputListening() ? "1" : "0") + "\r\n";
        echo += "X-Probe-Result: " + result + "\r\n";
        pfc->AddResponseHeaders(echo.data());
        return SF_STATUS_REQ_NEXT_NOTIFICATION;
    }

private:
    static std::string Bool(BOOL b) { return b ? "TRUE" : "FALSE"; }

    char m_load[64] = "";
};

CProbeFilter g_probe;

} // namespace
