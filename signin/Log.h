#pragma once
// The service's log: lines on standard error, each with the syslog level prefix ("<6>") that
// systemd's journal reads, as a Debian daemon under systemd logs.

namespace signin
{

void LogInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace signin
