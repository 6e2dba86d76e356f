// The session cookie check: the only proof of a login that the filter accepts. The cookie alone
// carries the session (signature, expiry, user name); the filter keeps nothing between requests.
#include "filter/COstragate.h"

#include "filter/CookieMint.h"
#include "filter/GateConfig.h"
#include "filter/GateDecision.h"
#include "platform/base/DebugLog.h"
#include "settings/CSettings.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

namespace
{

// The server's header buffers: a name or value of up to 4095 bytes and its NUL is handed on
// whole, a longer one is cut.
constexpr size_t kHeaderBufferSize = 4096;

} // namespace

bool COstragate::CheckSessionCookie(CHttpFilterContext* pfc, PHTTP_FILTER_PREPROC_HEADERS pHeaders,
                                    const CString& path)
{
    return CheckSessionCookie(pfc, pHeaders, path.view());
}

// The session part of the gate's decision (DecideSession), carried out: its lines logged, the
// cookie cleared or re-issued, the user name handed on.
bool COstragate::CheckSessionCookie(CHttpFilterContext* pfc, PHTTP_FILTER_PREPROC_HEADERS pHeaders,
                                    std::string_view path)
{
    std::optional<CGateConfig> ownConfig;
    const CGateConfig* config = m_pConfig.get();
    if (config == nullptr)
        config = &ownConfig.emplace(*m_pSettings);
    const CString header = GetRequestHeader(pfc, pHeaders, "Cookie:");

    CGateVerdict verdict;
    const bool authorised = DecideSession(*config, header.view(), path, m_clock.Now(), verdict);
    for (size_t i = 0; i < verdict.LineCount(); ++i)
        DebugLog("%s", GateLineText(verdict.Line(i)));
    if (!authorised)
        return false;
    if (verdict.cookie == CGateVerdict::SessionCookie::kClear)
        ClearCookie(pfc, kSessionCookieName);
    else if (verdict.cookie == CGateVerdict::SessionCookie::kReissue)
        SetSessionCookie(pfc, verdict.ReissuedValue(), IsSecureRequest(pfc));
    if (!SetUserNameHeader(pfc, pHeaders, config->UserNameHeader(), verdict.UserText(),
                           verdict.User().size()))
    {
        DebugLog("%s", GateLineText(EGateLine::kHeaderRefused));
        return false;
    }
    return true;
}

bool COstragate::SetUserNameHeader(CHttpFilterContext* pfc, PHTTP_FILTER_PREPROC_HEADERS pHeaders,
                                   const CString& value)
{
    CString name = m_pSettings->GetUsernameHeader();
    if (name.IsEmpty())
        return true;
    if (name[name.GetLength() - 1] != ':')
        name += ':';
    return SetUserNameHeader(pfc, pHeaders, name.view(), value.view());
}

bool COstragate::SetUserNameHeader(CHttpFilterContext* pfc, PHTTP_FILTER_PREPROC_HEADERS pHeaders,
                                   std::string_view nameWithColon, std::string_view value)
{
    if (nameWithColon.empty())
        return true;
    // The server reads NUL-terminated texts: both are copied into buffers of their own.
    char name[kHeaderBufferSize];
    char text[kHeaderBufferSize];
    const size_t nameLength = std::min(nameWithColon.size(), sizeof(name) - 1);
    const size_t textLength = std::min(value.size(), sizeof(text) - 1);
    std::memcpy(name, nameWithColon.data(), nameLength);
    name[nameLength] = '\0';
    if (textLength > 0)
        std::memcpy(text, value.data(), textLength);
    text[textLength] = '\0';
    return pHeaders->SetHeader(pfc->m_pFC, name, text) != FALSE;
}

bool COstragate::SetUserNameHeader(CHttpFilterContext* pfc, PHTTP_FILTER_PREPROC_HEADERS pHeaders,
                                   const std::string& nameWithColon, const char* value,
                                   size_t valueLength)
{
    // Texts too long for the server's buffers are cut by the copying form.
    if (nameWithColon.empty() || nameWithColon.size() >= kHeaderBufferSize ||
        valueLength >= kHeaderBufferSize)
        return SetUserNameHeader(pfc, pHeaders, std::string_view(nameWithColon),
                                 std::string_view(value, valueLength));
    // The server only reads both texts.
    return pHeaders->SetHeader(pfc->m_pFC, const_cast<char*>(nameWithColon.c_str()),
                               const_cast<char*>(value)) != FALSE;
}
