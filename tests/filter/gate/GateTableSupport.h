// One row of a gate table: the configuration, the request, and everything the gate must do.
#pragma once

#include "GateTestSupport.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

struct GateCase
{
    std::string name;
    CConfig config;                 // added to (and overriding) DefaultConfig()
    CGateRig::CRequest request;
    int64_t now = kNow;

    DWORD status = SF_STATUS_REQ_NEXT_NOTIFICATION;
    std::string written;            // WriteClient bytes
    Lines responseHeaders;          // AddResponseHeaders texts
    std::vector<CHeaderChange> headerChanges;
    Lines debug;
    // The user-name header as the application would see it; checked when `userHeaderName` is set.
    std::string userHeaderName;
    std::optional<std::string> userHeaderValue;
};

inline std::ostream& operator<<(std::ostream& out, const GateCase& c)
{
    return out << c.name;
}

inline CConfig WithDefaults(const CConfig& overrides)
{
    CConfig config = DefaultConfig();
    for (const auto& [key, value] : overrides)
        config[key] = value;
    return config;
}

// Runs the row through a fresh rig and checks every record of the call.
inline void ExpectGate(const GateCase& c)
{
    SCOPED_TRACE(c.name);
    CGateRig rig(WithDefaults(c.config), c.now);
    DWORD status = rig.Run(c.request);
    CTestHost& host = rig.Host();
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

// A table of rows as a parameterized test, named after the rows.
#define GATE_TABLE(Suite, rows)                                                                       \
    class Suite : public ::testing::TestWithParam<GateCase>                                       \
    {                                                                                              \
    };                                                                                             \
    TEST_P(Suite, Verdict) { ExpectGate(GetParam()); }                                             \
    INSTANTIATE_TEST_SUITE_P(Rows, Suite, ::testing::ValuesIn(rows),                               \
                             [](const ::testing::TestParamInfo<GateCase>& info) {                  \
                                 std::string id;                                                   \
                                 for (char ch : info.param.name)                                   \
                                     id += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_'; \
                                 return id;                                                        \
                             })
