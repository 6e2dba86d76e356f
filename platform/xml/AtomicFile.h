// Replaces a file as a whole: the new content goes to a temporary file in the same directory,
// is flushed to disk and renamed over the target, so a crash, a full disk or a killed process
// leaves either the old file or the new one, never a part of either.
#pragma once

#include <string>
#include <string_view>

#include <sys/types.h>

// The system calls the replace uses. Tests substitute one of them to make a step fail.
struct FileOps
{
    int (*mkstemp)(char* templ);
    ssize_t (*write)(int fd, const void* data, size_t size);
    int (*fchmod)(int fd, mode_t mode);
    int (*fchown)(int fd, uid_t owner, gid_t group);
    int (*fsync)(int fd);
    int (*close)(int fd);
    int (*rename)(const char* from, const char* to);
};

// The real system calls.
const FileOps& SystemFileOps();

// Makes WriteFileAtomically use `ops` (nullptr: the system calls again). For tests only; not
// thread-safe.
void SetFileOpsForTesting(const FileOps* ops);

// Mode of a file that did not exist before.
constexpr mode_t kNewFileMode = 0640;

// Writes `content` to `path` atomically. A file that exists keeps its mode, owner and group
// (symbolic links are followed and the file they name is replaced); a new file gets
// kNewFileMode. Returns 0, or the errno value of the step that failed; then the temporary file
// is gone and the target is as it was.
int WriteFileAtomically(const std::string& path, std::string_view content);
