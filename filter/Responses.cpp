// Reading the request and the filter's own answers. Each operation makes one call of the server
// and fixes the bytes that pass through it: browsers and the login pages read them.
#include "filter/COstragate.h"

#include "filter/CookieMint.h"
#include "filter/TextUtils.h"
#include "platform/base/DebugLog.h"
#include "platform/text/Ascii.h"

#include <cstring>
#include <string>
#include <string_view>

namespace
{

// Every read goes into a buffer of this size, and the server is told so: a value of up to
// 4095 bytes and its NUL is read whole, anything longer reads as absent.
constexpr DWORD kReadBufferSize = 4096;

const char kCookieAttributes[] = "; path=/;\r\n";
const char kExpiredDate[] = "; expires=Thursday, 01-Jan-70 00:00:00 GMT";

const char kAccessDenied[] =
    "HTTP/1.1 403 Access Denied\r\n\r\n"
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
    "\"http://www.w3.org/TR/html4/loose.dtd\">"
    "<html><head><title>Access Denied</title></head><body>"
    "<h1>You do not have permission to access this resource.</h1></body></html>";

// The text in a buffer that the server filled: up to its first NUL, never past the buffer.
CString BufferText(const char* buffer)
{
    return CString(std::string_view(buffer, strnlen(buffer, kReadBufferSize)));
}

void WriteRaw(CHttpFilterContext* pfc, const char* bytes, size_t length)
{
    DWORD size = static_cast<DWORD>(length);
    // The server only reads the buffer; its interface is not const-correct.
    pfc->WriteClient(const_cast<char*>(bytes), &size, 0);
}

} // namespace

CString COstragate::GetRequestHeader(CHttpFilterContext* pfc, PHTTP_FILTER_PREPROC_HEADERS pHeaders,
                                     LPCSTR name)
{
    char buffer[kReadBufferSize];
    DWORD size = kReadBufferSize;
    if (!pHeaders->GetHeader(pfc->m_pFC, const_cast<LPSTR>(name), buffer, &size))
        return CString();
    return BufferText(buffer);
}

CString COstragate::GetServerVariableString(CHttpFilterContext* pfc, LPCSTR name)
{
    char buffer[kReadBufferSize];
    DWORD size = kReadBufferSize;
    if (!pfc->GetServerVariable(const_cast<LPSTR>(name), buffer, &size))
        return CString();
    return BufferText(buffer);
}

CString COstragate::GetRequestCookie(CHttpFilterContext* pfc, PHTTP_FILTER_PREPROC_HEADERS pHeaders,
                                     LPCSTR name)
{
    CString header = GetRequestHeader(pfc, pHeaders, "Cookie:");
    // The first occurrence wins, even inside another cookie's name or value; nothing is trimmed.
    std::string_view text = header.view();
    size_t found = text.find(name);
    if (found == std::string_view::npos)
        return CString();
    std::string_view rest = text.substr(found + std::strlen(name));
    size_t end = rest.find(';');
    if (end != std::string_view::npos)
        rest = rest.substr(0, end);
    return CString(rest);
}

void COstragate::SetCookie(CHttpFilterContext* pfc, LPCSTR name, const CString& value)
{
    std::string line;
    line.reserve(64 + std::strlen(name) + value.str().size());
    line.append("Set-Cookie: ").append(name).append(value.str()).append(kCookieAttributes);
    pfc->AddResponseHeaders(line.data(), 0);
}

bool COstragate::IsSecureRequest(CHttpFilterContext* pfc)
{
    // IIS and our hosts say "on" over HTTPS and "off" otherwise (any longer text is not "on").
    char https[8];
    DWORD size = sizeof(https);
    if (!pfc->GetServerVariable(const_cast<LPSTR>("HTTPS"), https, &size))
        return false;
    const std::string_view text(https, strnlen(https, sizeof(https)));
    return text.size() == 2 && AsciiToLower(text[0]) == 'o' && AsciiToLower(text[1]) == 'n';
}

void COstragate::SetSessionCookie(CHttpFilterContext* pfc, const CString& value)
{
    SetSessionCookie(pfc, value.view(), IsSecureRequest(pfc));
}

void COstragate::SetSessionCookie(CHttpFilterContext* pfc, std::string_view value, bool secure)
{
    std::string line;
    line.reserve(96 + value.size());
    line.append("Set-Cookie: ");
    AppendSessionCookie(line, value, secure);
    line.append("\r\n");
    pfc->AddResponseHeaders(line.data(), 0);
}

void COstragate::AddReissuedCookie(CHttpFilterContext* pfc, std::string& line)
{
    AppendSessionCookieAttributes(line, IsSecureRequest(pfc));
    line.append("\r\n");
    pfc->AddResponseHeaders(line.data(), 0);
}

void COstragate::ClearCookie(CHttpFilterContext* pfc, LPCSTR name)
{
    std::string line;
    line.reserve(96 + std::strlen(name));
    line.append("Set-Cookie: ").append(name).append(kExpiredDate).append(kCookieAttributes);
    pfc->AddResponseHeaders(line.data(), 0);
}

namespace
{

// The return-address cookie of the redirect to the login page.
const char kReturnAddressCookieName[] = "CORVANE_URL=";

// The redirect's bytes up to the cookie's value, and after it.
void AppendRedirectHead(std::string& response, std::string_view location, std::string_view name)
{
    response.append("HTTP/1.1 302 Object moved\r\n");
    // "Location: %s\r\n": the location as a C string.
    response.append("Location: ").append(location.substr(0, location.find('\0'))).append("\r\n");
    response.append("Set-Cookie: ").append(name);
}

void AppendRedirectTail(std::string& response)
{
    response.append(kCookieAttributes).append("\r\n");
}

} // namespace

void COstragate::SendRedirect(CHttpFilterContext* pfc, const CString& location, LPCSTR name,
                              const CString& value)
{
    std::string response;
    response.reserve(128 + location.str().size() + std::strlen(name) + value.str().size());
    AppendRedirectHead(response, location.view(), name);
    response.append(value.str());
    AppendRedirectTail(response);
    WriteRaw(pfc, response.data(), response.size());
}

void COstragate::SendLoginRedirect(CHttpFilterContext* pfc, std::string_view location,
                                   std::string_view returnUrl)
{
    std::string response;
    response.reserve(128 + location.size() + 3 * returnUrl.size());
    AppendRedirectHead(response, location, kReturnAddressCookieName);
    AppendUrlEncoded(response, returnUrl);
    AppendRedirectTail(response);
    WriteRaw(pfc, response.data(), response.size());
}

void COstragate::SendAccessDenied(CHttpFilterContext* pfc)
{
    DebugLog("Access Denied");
    WriteRaw(pfc, kAccessDenied, sizeof(kAccessDenied) - 1);
}
