// Replaces a file as a whole: the new content goes to a temporary file in the same directory,
// is flushed to disk and renamed over the target, so a crash, a full disk or a killed process
// leaves either the old file or the new one, never a part of either. The temporary file has one
// fixed name beside the target (TemporaryPathOf), is readable by its owner alone until it is
// complete, and a replace removes a stale one first: a replace killed half-way leaves at most
// that one file behind, and the next replace takes it away.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <sys/types.h>

// The system calls the replace uses. Tests substitute one of them to make a step fail.
struct FileOps
{
    int (*create)(const char* path); // a new file, mode 0600: -1 and EEXIST when it exists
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

// The temporary file of a replace of `target`: "<target>.new".
std::string TemporaryPathOf(const std::string& target);

// Mode of a file that did not exist before.
constexpr mode_t kNewFileMode = 0640;

// Writes `content` to `path` atomically. A file that exists keeps its mode, owner and group
// (symbolic links are followed and the file they name is replaced); a new file gets
// kNewFileMode. Returns 0, or the errno value of the step that failed; then the temporary file
// is gone and the target is as it was.
int WriteFileAtomically(const std::string& path, std::string_view content);

// The advisory lock that writers of one file share while they read it and replace it: an
// exclusive flock(2) on the directory that holds the file (after following symbolic links, as
// WriteFileAtomically does). The directory, not the file: the replace renames a new file over
// the old one, so a lock on the file itself would be gone with the old file, and a second writer
// could lock the new one while the first still works; the directory stays the same object
// through every replace, and needs no file of its own beside the settings. Only writers that
// take it are held back (an editor that saves by itself does not).
class CFileWriteLock
{
public:
    // Waits for the lock, at most `timeout`. Error() then tells whether it is held.
    explicit CFileWriteLock(const std::string& path,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));
    ~CFileWriteLock();
    CFileWriteLock(const CFileWriteLock&) = delete;
    CFileWriteLock& operator=(const CFileWriteLock&) = delete;

    // 0 when the lock is held; EWOULDBLOCK when another writer held it for the whole timeout;
    // otherwise the errno value of opening or locking the directory (a missing directory, or a
    // file system without locks: the replace itself then reports what is wrong, if anything).
    int Error() const { return m_error; }

private:
    int m_fd = -1;
    int m_error = 0;
};
