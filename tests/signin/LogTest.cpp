/*
 * The tests compare formatted log lines with fixed texts for the journal and for a plain file, and
 * check when a descriptor counts as the journal's own stream. The time and process id are passed
 * in as constants, so the expected lines do not depend on when or where the test runs.
 */
#include "signin/Log.h"
#include "tests/support/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

using namespace signin;

TEST(LogLine, Table)
{
    const timespec when{1799097906, 123456789}; // 2027-01-04 21:25:06.123 UTC
    // POSIX zone strings count hours west of UTC, so the sign is the reverse of the one printed:
    // CET-1 gives +01:00 and NST3:30 gives -03:30, where 21:25:06 becomes 17:55:06. The
    // nanoseconds are cut to three digits, 123456789 to .123.
    const struct
    {
        const char* zone;
        LogLevel level;
        bool journal;
        const char* line;
    } cases[] = {
        // The journal dates the line and reads the level from its prefix.
        {"UTC0", LogLevel::Info, true, "<6>audit: client=192.0.2.7 user=alice\n"},
        {"UTC0", LogLevel::Error, true, "<3>audit: client=192.0.2.7 user=alice\n"},
        // A file: the date in local time with the zone's offset, name and process id.
        {"UTC0", LogLevel::Info, false,
         "2027-01-04T21:25:06.123+00:00 ostra-signin[812]: audit: client=192.0.2.7 user=alice\n"},
        {"CET-1", LogLevel::Info, false,
         "2027-01-04T22:25:06.123+01:00 ostra-signin[812]: audit: client=192.0.2.7 user=alice\n"},
        {"NST3:30", LogLevel::Error, false,
         "2027-01-04T17:55:06.123-03:30 ostra-signin[812]: error: audit: client=192.0.2.7 "
         "user=alice\n"},
    };
    for (const auto& c : cases)
    {
        // POSIX zone strings: no zone files needed.
        CScopedEnvironment zone("TZ", c.zone);
        // The C library may go on using the zone it read last, so the changed TZ is loaded before
        // the line is formatted.
        tzset();
        EXPECT_EQ(
            FormatLogLine(c.level, c.journal, when, 812, "audit: client=192.0.2.7 user=alice"),
            c.line)
            << c.zone << " journal=" << c.journal;
    }
    tzset(); // the zone as it was
}

TEST(LogLine, JournalStreamNamesTheDescriptorItself)
{
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    struct stat st
    {
    };
    ASSERT_EQ(fstat(fileno(file), &st), 0);
    // The variable that systemd sets holds "device:inode" in decimal, so the expected text is
    // built from the file's own numbers.
    const std::string dev = std::to_string(st.st_dev);
    const std::string ino = std::to_string(st.st_ino);
    // The pipe is a second valid descriptor with another device and inode pair.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);

    EXPECT_TRUE(IsJournalStream(fileno(file), (dev + ":" + ino).c_str()));
    EXPECT_FALSE(IsJournalStream(pipeFds[1], (dev + ":" + ino).c_str())); // another stream
    EXPECT_FALSE(IsJournalStream(fileno(file), (dev + ":" + ino + "1").c_str()));
    EXPECT_FALSE(IsJournalStream(fileno(file), (dev + ":" + ino + "x").c_str()));
    EXPECT_FALSE(IsJournalStream(fileno(file), ino.c_str()));
    EXPECT_FALSE(IsJournalStream(fileno(file), ""));
    EXPECT_FALSE(IsJournalStream(fileno(file), nullptr)); // not started by systemd
    EXPECT_FALSE(IsJournalStream(-1, (dev + ":" + ino).c_str()));

    close(pipeFds[0]);
    close(pipeFds[1]);
    std::fclose(file);
}
