/*
 * Turns printf-style messages into lines on standard error. Both entry points pass their arguments
 * to one writer, which formats the text, puts a prefix before it and flushes the line at once. The
 * first message settles which prefix all later ones get: a priority for the journal, or a time
 * stamp with the process id.
 */
#include "signin/Log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace signin
{

namespace
{

// Decided once: standard error does not move for the life of the process.
bool StderrIsJournal()
{
    static const bool journal = IsJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"));
    return journal;
}

// One write per line, so that lines of several threads do not mix.
void Write(LogLevel level, const char* format, va_list args)
{
    char text[2048];
    // A message over 2047 bytes is cut here, not refused.
    std::vsnprintf(text, sizeof(text), format, args);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::string line = FormatLogLine(level, StderrIsJournal(), now, getpid(), text);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

} // namespace

bool IsJournalStream(int fd, const char* journalStream)
{
    unsigned long long device = 0;
    unsigned long long inode = 0;
    char end = 0;
    // The trailing %c catches leftovers: "8:123" converts two fields and passes, "8:123x" converts
    // three and is refused.
    if (journalStream == nullptr ||
        std::sscanf(journalStream, "%llu:%llu%c", &device, &inode, &end) != 2)
        return false;
    struct stat st
    {
    };
    // The variable alone proves nothing, since a child inherits it even when its standard error is
    // redirected; device and inode must both match.
    return fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == device &&
           static_cast<unsigned long long>(st.st_ino) == inode;
}

std::string FormatLogLine(LogLevel level, bool journal, const timespec& when, int64_t pid,
                          std::string_view text)
{
    std::string line;
    if (journal)
    {
        // The journal takes the number as the syslog priority: 3 is an error, 6 is information.
        line = level == LogLevel::Error ? "<3>" : "<6>";
    }
    else
    {
        // RFC 3339 with milliseconds and the zone's offset, as rsyslog's precise format.
        tm local{};
        localtime_r(&when.tv_sec, &local);
        char stamp[64];
        char zone[8];
        std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%S", &local);
        if (std::strftime(zone, sizeof(zone), "%z", &local) != 5) // +hhmm
            std::snprintf(zone, sizeof(zone), "+0000");
        char prefix[128];
        // The zone "+0200" is printed in two pieces around a colon, as "+02:00"; nanoseconds are
        // cut to milliseconds, not rounded.
        std::snprintf(prefix, sizeof(prefix), "%s.%03ld%.3s:%.2s ostra-signin[%lld]: ", stamp,
                      when.tv_nsec / 1000000, zone, zone + 3, static_cast<long long>(pid));
        line = prefix;
        if (level == LogLevel::Error)
            line += "error: ";
    }
    line += text;
    line += '\n';
    return line;
}

void LogInfo(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Write(LogLevel::Info, format, args);
    va_end(args);
}

void LogError(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Write(LogLevel::Error, format, args);
    va_end(args);
}

} // namespace signin
