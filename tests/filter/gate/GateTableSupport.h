// One row of a gate table: the configuration, the request, and everything the gate must do.
#pragma once

#include "GateTestSupport.h"

#include "filter/GateConfig.h"
#include "filter/GateDecision.h"
#include "filter/SessionCookie.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

struct GateCase
{
    std::string name;
    CConfig config; // added to (and overriding) DefaultConfig()
    CGateRig::CRequest request;
    int64_t now = kNow;

    DWORD status = SF_STATUS_REQ_NEXT_NOTIFICATION;
    std::string written;   // WriteClient bytes
    Lines responseHeaders; // AddResponseHeaders texts
    std::vector<CHeaderChange> headerChanges;
    Lines debug;
    // The user-name header as the application would see it; checked when `userHeaderName` is set.
    std::string userHeaderName;
    std::optional<std::string> userHeaderValue;
};

inline std::ostream& operator<<(std::ostream& out, const GateCase& c) { return out << c.name; }

inline CConfig WithDefaults(const CConfig& overrides)
{
    CConfig config = DefaultConfig();
    for (const auto& [key, value] : overrides)
        config[key] = value;
    return config;
}

// Runs the row through a fresh rig and checks every record of the call: once through a host
// that promises nothing of the values' lengths (as IIS), once through one that does (as the
// Apache host, SF_CONTEXT_VALUE_LENGTHS), which the filter then does not measure.
inline void ExpectGate(const GateCase& c)
{
    for (const bool lengthsPromised : {false, true})
    {
        SCOPED_TRACE(c.name + (lengthsPromised ? " (value lengths promised)" : ""));
        CGateRig rig(WithDefaults(c.config), c.now);
        CTestHost& host = rig.Host();
        host.SetValueLengths(lengthsPromised);
        DWORD status = rig.Run(c.request);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(host.Written(), c.written);
        EXPECT_EQ(host.WriteCount(), c.written.empty() ? 0u : 1u);
        EXPECT_EQ(host.ResponseHeaders(), c.responseHeaders);
        EXPECT_EQ(host.HeaderChanges(), c.headerChanges);
        EXPECT_EQ(host.DebugLines(), c.debug);
        if (!c.userHeaderName.empty())
        {
            EXPECT_EQ(host.RequestHeader(c.userHeaderName), c.userHeaderValue);
        }
    }
}

// The one word for the verdict's outcome that its action, its lines and its cookie action
// imply.
inline EGateReason ExpectedReason(const CGateVerdict& verdict)
{
    switch (verdict.action)
    {
    case CGateVerdict::Action::kPass:
        return EGateReason::kExempt;
    case CGateVerdict::Action::kAccessDenied:
        return EGateReason::kBlockedPath;
    case CGateVerdict::Action::kRedirect:
    case CGateVerdict::Action::kUnauthorized:
        // The cookie check's line comes just before the redirect's (or the 401's) own.
        switch (verdict.Line(verdict.LineCount() - 2))
        {
        case EGateLine::kCookieTooShort:
            return EGateReason::kNoCookie;
        case EGateLine::kCookieExpired:
            return EGateReason::kExpired;
        case EGateLine::kCookieRevoked:
            return EGateReason::kRevoked;
        default:
            return EGateReason::kBadSignature;
        }
    case CGateVerdict::Action::kPassAuthorised:
        if (verdict.DeniedAfterHeader())
            return EGateReason::kPathUnreadable;
        switch (verdict.cookie)
        {
        case CGateVerdict::SessionCookie::kClear:
            return EGateReason::kLoggedOut;
        case CGateVerdict::SessionCookie::kReissue:
            for (size_t i = 0; i < verdict.LineCount(); ++i)
            {
                if (verdict.Line(i) == EGateLine::kCookiePreviousSecret)
                    return EGateReason::kPreviousSecret;
            }
            return EGateReason::kReissued;
        case CGateVerdict::SessionCookie::kKeep:
            return EGateReason::kAuthorised;
        }
    }
    return EGateReason::kHeaderRefused; // never the decision's own
}

// The same row through the decision alone, without a host: the debug lines it gives (with the
// "Access Denied" line where carrying out its 403 writes it), the status it stands for and the
// session cookie line that its data make must be the row's.
inline void ExpectDecision(const GateCase& c)
{
    SCOPED_TRACE(c.name + " (decision alone)");
    CGateRig rig(WithDefaults(c.config), c.now);
    const CGateConfig config(rig.Settings());
    // What a server hands over: text shorter than its 4096-byte buffer, else nothing.
    const auto served = [](const std::string& text)
    { return text.size() < 4096 ? std::string_view(text) : std::string_view(); };
    CGateRequest request;
    request.url = c.request.urlUnreadable ? std::string_view() : served(c.request.url);
    request.serverPathOffered = c.request.serverUrl.has_value() && !c.request.urlUnreadable &&
                                c.request.serverUrl->size() < 4096;
    if (request.serverPathOffered)
        request.serverPath = *c.request.serverUrl;
    request.clientAddress = served(c.request.address);
    request.cookieHeader = served(c.request.cookie);
    request.now = c.now;
    const auto header = [&](const char* name)
    {
        const auto found = c.request.headers.find(name);
        return found == c.request.headers.end() ? std::string_view() : served(found->second);
    };
    request.fetchMode = header("Sec-Fetch-Mode:");
    request.requestedWith = header("X-Requested-With:");
    CGateVerdict verdict;
    DecideGate(config, request, verdict);
    const std::string_view url = request.url;
    // The rig's server refuses X-User when asked to (header names match in any case).
    const bool headerRefused =
        c.request.refuseUserHeader &&
        CString(config.UserNameHeader().c_str()).CompareNoCase("X-User:") == 0;
    const auto refuse = [&](Lines& lines, DWORD& status)
    {
        lines.emplace_back(GateLineText(EGateLine::kHeaderRefused));
        lines.push_back(kAccessDeniedLine);
        status = SF_STATUS_REQ_FINISHED;
    };

    const std::string urlText(url);
    Lines lines;
    const auto add = [&](EGateLine line)
    {
        char text[1024]; // as DebugLog writes it: at most 1023 characters
        std::snprintf(text, sizeof(text), GateLineText(line), urlText.c_str());
        lines.emplace_back(text);
    };
    for (size_t i = 0; i < verdict.LineCount(); ++i)
        add(verdict.Line(i));
    DWORD status = SF_STATUS_REQ_NEXT_NOTIFICATION;
    Lines cookieLines;
    switch (verdict.action)
    {
    case CGateVerdict::Action::kAccessDenied:
        lines.push_back(kAccessDeniedLine);
        status = SF_STATUS_REQ_FINISHED;
        break;
    case CGateVerdict::Action::kRedirect:
    case CGateVerdict::Action::kUnauthorized:
        status = SF_STATUS_REQ_FINISHED;
        break;
    case CGateVerdict::Action::kPass:
        if (headerRefused)
            refuse(lines, status);
        break;
    case CGateVerdict::Action::kPassAuthorised:
        if (verdict.cookie == CGateVerdict::SessionCookie::kClear)
            cookieLines.push_back(kClearSessionCookieLine);
        else if (verdict.cookie == CGateVerdict::SessionCookie::kReissue)
        {
            // The value the re-issue mints from the verdict's data.
            std::string value;
            AppendCookieValue(value, config.Secret(), verdict.newExpiry, verdict.User());
            cookieLines.push_back(SessionCookieLine(value, c.request.https));
        }
        if (headerRefused)
        {
            refuse(lines, status);
            break;
        }
        for (size_t i = 0; i < verdict.ClosingLineCount(); ++i)
            add(verdict.ClosingLine(i));
        if (verdict.DeniedAfterHeader())
        {
            lines.push_back(kAccessDeniedLine);
            status = SF_STATUS_REQ_FINISHED;
        }
        break;
    }
    EXPECT_EQ(lines, c.debug);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(cookieLines, c.responseHeaders);
    if (verdict.action == CGateVerdict::Action::kPassAuthorised && c.userHeaderValue.has_value())
    {
        EXPECT_EQ(std::string(verdict.User()), *c.userHeaderValue);
    }
    EXPECT_EQ(verdict.reason, ExpectedReason(verdict));
}

// A table of rows as a parameterized test, named after the rows.
#define GATE_TABLE(Suite, rows)                                                                    \
    class Suite : public ::testing::TestWithParam<GateCase>                                        \
    {                                                                                              \
    };                                                                                             \
    TEST_P(Suite, Verdict) { ExpectGate(GetParam()); }                                             \
    TEST_P(Suite, DecisionAlone) { ExpectDecision(GetParam()); }                                   \
    INSTANTIATE_TEST_SUITE_P(Rows, Suite, ::testing::ValuesIn(rows),                               \
                             [](const ::testing::TestParamInfo<GateCase>& info)                    \
                             {                                                                     \
                                 std::string id;                                                   \
                                 for (char ch : info.param.name)                                   \
                                     id +=                                                         \
                                         std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';  \
                                 return id;                                                        \
                             })
