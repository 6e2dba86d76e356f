// DebugLog and the system debug output under the test host's capture.
#include "platform/base/DebugOutput.h"
#include "platform/base/DebugLog.h"
#include "tests/support/testhost/TestHost.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace
{

TEST(DebugLog, FormatsLikePrintfWithoutPrefixOrNewline)
{
    CScopedDebugCapture capture;
    DebugLog("Ostragate: Idle time: \"%ld\", header: \"%s\"\n", 900L, "X-User");
    DebugLog("plain");
    // Passed as an argument, the percent sign is plain text and not the start of a conversion.
    DebugLog("%s", "100%");
    EXPECT_EQ(capture.Lines(),
              (std::vector<std::string>{"Ostragate: Idle time: \"900\", header: \"X-User\"\n",
                                        "plain", "100%"}));
}

TEST(DebugLog, CutsMessagesToTheirFirst1023Characters)
{
    struct Case
    {
        size_t length;
        size_t expected;
    };
    // The lengths sit on both sides of the limit: 1023 characters survive whole, 1024 lose the
    // last one. An empty message still counts as one line.
    const Case cases[] = {{0, 0}, {1022, 1022}, {1023, 1023}, {1024, 1023}, {5000, 1023}};
    for (const Case& c : cases)
    {
        std::string message;
        // Cycling through the alphabet makes the kept part recognisable: keeping the end of a long
        // message instead of its start would give different letters.
        for (size_t i = 0; i < c.length; ++i)
            message += static_cast<char>('a' + i % 26);
        CScopedDebugCapture capture;
        DebugLog("%s", message.c_str());
        ASSERT_EQ(capture.LineCount(), 1u) << c.length;
        EXPECT_EQ(capture.Line(0), message.substr(0, c.expected)) << c.length;
    }
}

TEST(DebugLog, CutAppliesToTheFormattedText)
{
    CScopedDebugCapture capture;
    std::string tail(1020, 'x');
    // The argument alone would fit. Together with "12345-" it makes 1026 characters, so the last
    // three are cut.
    DebugLog("%d-%s", 12345, tail.c_str()); // 6 + 1020 characters
    ASSERT_EQ(capture.LineCount(), 1u);
    EXPECT_EQ(capture.Line(0), ("12345-" + tail).substr(0, 1023));
}

// A string argument on a page that may not be read: formatting it would fault, so the call
// returning at all shows that nothing was formatted.
class UnreadableText
{
public:
    UnreadableText()
    {
        m_size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        m_page = mmap(nullptr, m_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }
    ~UnreadableText() { munmap(m_page, m_size); }
    const char* get() const { return static_cast<const char*>(m_page); }

private:
    void* m_page;
    size_t m_size;
};

TEST(DebugLog, FormatsNothingWhenNobodyListens)
{
    UnreadableText unreadable;
    // mmap reports failure as MAP_FAILED, not null; without the protected page the calls below
    // would prove nothing.
    ASSERT_NE(unreadable.get(), MAP_FAILED);
    {
        // This capture plays a system without a listener, but still counts how often it is asked.
        CScopedDebugCapture silent(false);
        DebugLog("%s", unreadable.get());
        EXPECT_EQ(silent.LineCount(), 0u);
        EXPECT_EQ(silent.ListenerQueries(), 1u); // the cheap check came first
    }
    // No capture on this thread at all: nobody listens either.
    EXPECT_FALSE(IsDebugOutputListening());
    DebugLog("%s", unreadable.get());
}

TEST(DebugLog, SilentHostRecordsNothing)
{
    CTestHost host(false);
    host.Call(
        []
        {
            DebugLog("Ostragate: %s", "never formatted");
            return 0;
        });
    EXPECT_EQ(host.Debug().LineCount(), 0u);
    // One message costs one query, and the text is never built.
    EXPECT_EQ(host.Debug().ListenerQueries(), 1u);
}

TEST(OutputDebugString, PassesBytesUnchanged)
{
    CScopedDebugCapture capture;
    // The tab, the line break, the non-ASCII byte and "%s" must all arrive as they are: this call
    // takes finished text, not a format.
    OutputDebugStringA("a\tb\r\n\xE9%s");
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"a\tb\r\n\xE9%s"}));
}

} // namespace
