#include "platform/xml/AtomicFile.h"

#include <cerrno>
#include <climits>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

ssize_t SysWrite(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
int SysFchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int SysFchown(int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); }
int SysFsync(int fd) { return ::fsync(fd); }
int SysClose(int fd) { return ::close(fd); }
int SysRename(const char* from, const char* to) { return ::rename(from, to); }
int SysCreate(const char* path)
{
    return ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

const FileOps kSystemOps = {SysCreate, SysWrite, SysFchmod, SysFchown,
                            SysFsync,  SysClose, SysRename};
const FileOps* g_ops = nullptr;

const FileOps& Ops() { return g_ops != nullptr ? *g_ops : kSystemOps; }

std::string DirectoryOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// The file that a write to `path` must replace or create: the end of the chain of symbolic
// links that starts at `path`, so a link stays a link. A link whose target does not exist yet
// leads to that target, as open(2) with O_CREAT would: a file installed as a link into /etc is
// created there by its first write, not replaced by a regular file beside the link.
std::string ResolveTarget(const std::string& path)
{
    constexpr int kMaxLinks = 40; // the kernel's own limit (ELOOP)
    std::string current = path;
    for (int i = 0; i < kMaxLinks; ++i)
    {
        struct stat st;
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return current;
        char link[PATH_MAX];
        ssize_t n = ::readlink(current.c_str(), link, sizeof(link));
        if (n <= 0 || static_cast<size_t>(n) >= sizeof(link))
            return current;
        std::string next(link, static_cast<size_t>(n));
        current = next[0] == '/' ? next : DirectoryOf(current) + "/" + next;
    }
    return current; // a loop: stat() reports ELOOP and the save fails
}

// Flushes the directory entry of the rename. Best effort: the file is already in place, and
// some file systems do not support it.
void SyncDirectory(const std::string& dir)
{
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
    {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

const FileOps& SystemFileOps() { return kSystemOps; }

std::string TemporaryPathOf(const std::string& target) { return target + ".new"; }

void SetFileOpsForTesting(const FileOps* ops) { g_ops = ops; }

int WriteFileAtomically(const std::string& path, std::string_view content)
{
    const FileOps& ops = Ops();
    const std::string target = ResolveTarget(path);

    struct stat old;
    bool exists = ::stat(target.c_str(), &old) == 0;
    if (exists && !S_ISREG(old.st_mode))
        return EISDIR;
    if (!exists && errno != ENOENT)
        return errno;

    // A replace killed earlier left its file: it goes first (the writers' lock keeps a live
    // replace from losing its file here), and O_EXCL makes sure the file written is a new one of
    // this replace's own, not a link planted in its place.
    const std::string name = TemporaryPathOf(target);
    if (::unlink(name.c_str()) != 0 && errno != ENOENT)
        return errno;
    int fd = ops.create(name.c_str());
    if (fd < 0)
        return errno != 0 ? errno : EIO;

    int error = 0;
    auto fail = [&](int e)
    {
        if (error == 0)
            error = e != 0 ? e : EIO;
    };

    // The file stays readable by its owner alone (the mode create gave it) until it is complete:
    // killed before the rename, it leaves no copy of the secrets that others may read. Never
    // hand a replaced file to another owner or group; when that cannot be kept, leave the old
    // file alone.
    if (exists && ops.fchown(fd, old.st_uid, old.st_gid) != 0)
        fail(errno);

    const char* data = content.data();
    size_t left = content.size();
    while (error == 0 && left > 0)
    {
        ssize_t n = ops.write(fd, data, left);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            fail(errno);
        }
        else if (n == 0)
        {
            fail(EIO);
        }
        else
        {
            data += n;
            left -= static_cast<size_t>(n);
        }
    }
    if (error == 0 && ops.fsync(fd) != 0)
        fail(errno);
    // The target's mode last, just before the rename (after the owner change, which may clear
    // set-id bits).
    if (error == 0 && ops.fchmod(fd, exists ? (old.st_mode & 07777) : kNewFileMode) != 0)
        fail(errno);
    if (ops.close(fd) != 0)
        fail(errno);
    if (error == 0 && ops.rename(name.c_str(), target.c_str()) != 0)
        fail(errno);
    if (error != 0)
    {
        ::unlink(name.c_str());
        return error;
    }
    SyncDirectory(DirectoryOf(target));
    return 0;
}

CFileWriteLock::CFileWriteLock(const std::string& path, std::chrono::milliseconds timeout)
{
    const std::string dir = DirectoryOf(ResolveTarget(path));
    m_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_fd < 0)
    {
        m_error = errno;
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0)
            return;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m_error = errno;
    ::close(m_fd);
    m_fd = -1;
}

CFileWriteLock::~CFileWriteLock()
{
    if (m_fd >= 0)
        ::close(m_fd); // closing the last descriptor releases the lock
}
