#pragma once
// The service's log: lines on standard error. Under systemd, whose journal takes standard error
// (JOURNAL_STREAM names it), each line carries only its syslog level prefix ("<6>"), from which
// the journal takes the level; the journal adds the date, the name and the process id itself.
// Anywhere else (the init script's /var/log/ostra-signin.log, a terminal) each line carries its
// own date and the program's name and process id, as syslog writes them, so that Fail2Ban and a
// reader can tell when it was written.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace signin
{

void LogInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));

enum class LogLevel
{
    Info,
    Error
};

// Whether `fd` is the journal's stream, by systemd's JOURNAL_STREAM ("device:inode" of the
// stream it connected; null or malformed: no).
bool IsJournalStream(int fd, const char* journalStream);

// One line of the log, with its newline: for the journal "<6>text"; else
// "2027-01-04T21:25:06.123+01:00 ostra-signin[812]: text" in local time (errors "...: error:
// text").
std::string FormatLogLine(LogLevel level, bool journal, const timespec& when, int64_t pid,
                          std::string_view text);

} // namespace signin
