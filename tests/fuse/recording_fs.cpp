// A passthrough FUSE file system for the durability tests: it serves the
// folder BACKING at MOUNTPOINT and appends one line to LOG for each flush it
// is asked for and each rename, in the order the calls arrive:
//
//     recording_fs BACKING LOG MOUNTPOINT [FUSE OPTIONS]
//
//     fsync /path
//     fsyncdir /path
//     rename /from /to
//
// Every flush is passed on to the backing file. Runs in the foreground and
// single-threaded, so the log's order is the order of the calls; it ends when
// MOUNTPOINT is unmounted.
#define FUSE_USE_VERSION 31
#include <fuse3/fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int backing = -1; // the served folder
int logFd = -1;

// A FUSE path ("/a/b") relative to the backing folder ("a/b"; "." for "/").
std::string local(const char* path)
{
    while (*path == '/')
        ++path;
    return *path == '\0' ? "." : path;
}

int result(int rc)
{
    return rc < 0 ? -errno : rc;
}

void record(const std::string& line)
{
    const std::string text = line + "\n";
    // O_APPEND: one write per line keeps lines whole.
    if (::write(logFd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        std::perror("recording_fs: log");
}

int doGetattr(const char* path, struct stat* st, fuse_file_info* fi)
{
    if (fi != nullptr)
        return result(::fstat(static_cast<int>(fi->fh), st));
    return result(::fstatat(backing, local(path).c_str(), st, AT_SYMLINK_NOFOLLOW));
}

int doReadlink(const char* path, char* buf, size_t size)
{
    ssize_t n = ::readlinkat(backing, local(path).c_str(), buf, size - 1);
    if (n < 0)
        return -errno;
    buf[n] = '\0';
    return 0;
}

int doMkdir(const char* path, mode_t mode)
{
    return result(::mkdirat(backing, local(path).c_str(), mode));
}

int doUnlink(const char* path)
{
    return result(::unlinkat(backing, local(path).c_str(), 0));
}

int doRmdir(const char* path)
{
    return result(::unlinkat(backing, local(path).c_str(), AT_REMOVEDIR));
}

int doSymlink(const char* target, const char* path)
{
    return result(::symlinkat(target, backing, local(path).c_str()));
}

int doRename(const char* from, const char* to, unsigned int flags)
{
    int rc = result(::renameat2(backing, local(from).c_str(), backing, local(to).c_str(), flags));
    if (rc == 0)
        record(std::string("rename ") + from + " " + to);
    return rc;
}

int doChmod(const char* path, mode_t mode, fuse_file_info* fi)
{
    if (fi != nullptr)
        return result(::fchmod(static_cast<int>(fi->fh), mode));
    return result(::fchmodat(backing, local(path).c_str(), mode, 0));
}

int doChown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi)
{
    if (fi != nullptr)
        return result(::fchown(static_cast<int>(fi->fh), uid, gid));
    return result(::fchownat(backing, local(path).c_str(), uid, gid, AT_SYMLINK_NOFOLLOW));
}

int doTruncate(const char* path, off_t size, fuse_file_info* fi)
{
    if (fi != nullptr)
        return result(::ftruncate(static_cast<int>(fi->fh), size));
    int fd = ::openat(backing, local(path).c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return -errno;
    int rc = result(::ftruncate(fd, size));
    ::close(fd);
    return rc;
}

int doUtimens(const char* path, const timespec times[2], fuse_file_info* fi)
{
    if (fi != nullptr)
        return result(::futimens(static_cast<int>(fi->fh), times));
    return result(::utimensat(backing, local(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}

int doCreate(const char* path, mode_t mode, fuse_file_info* fi)
{
    int fd = ::openat(backing, local(path).c_str(), fi->flags | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0)
        return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int doOpen(const char* path, fuse_file_info* fi)
{
    int fd = ::openat(backing, local(path).c_str(), fi->flags | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int doRead(const char*, char* buf, size_t size, off_t at, fuse_file_info* fi)
{
    return result(static_cast<int>(::pread(static_cast<int>(fi->fh), buf, size, at)));
}

int doWrite(const char*, const char* buf, size_t size, off_t at, fuse_file_info* fi)
{
    return result(static_cast<int>(::pwrite(static_cast<int>(fi->fh), buf, size, at)));
}

int doStatfs(const char*, struct statvfs* st)
{
    return result(::fstatvfs(backing, st));
}

int doRelease(const char*, fuse_file_info* fi)
{
    ::close(static_cast<int>(fi->fh));
    return 0;
}

int doFsync(const char* path, int, fuse_file_info* fi)
{
    record(std::string("fsync ") + path);
    return result(::fsync(static_cast<int>(fi->fh)));
}

int doOpendir(const char* path, fuse_file_info* fi)
{
    int fd = ::openat(backing, local(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int doReaddir(const char*, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info* fi,
              fuse_readdir_flags)
{
    // The whole folder in one pass (offset 0 for every name).
    int fd = ::openat(static_cast<int>(fi->fh), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return -errno;
    }
    while (const dirent* entry = ::readdir(dir)) {
        struct stat st {};
        st.st_ino = entry->d_ino;
        st.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
        if (fill(buf, entry->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0)
            break;
    }
    ::closedir(dir);
    return 0;
}

int doReleasedir(const char*, fuse_file_info* fi)
{
    ::close(static_cast<int>(fi->fh));
    return 0;
}

int doFsyncdir(const char* path, int, fuse_file_info* fi)
{
    record(std::string("fsyncdir ") + path);
    return result(::fsync(static_cast<int>(fi->fh)));
}

void* doInit(fuse_conn_info*, fuse_config* config)
{
    // The kernel caches nothing on its own: every call reaches the log.
    config->use_ino = 1;
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    return nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s BACKING LOG MOUNTPOINT [FUSE OPTIONS]\n", argv[0]);
        return 2;
    }
    backing = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    logFd = ::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (backing < 0 || logFd < 0) {
        std::perror("recording_fs");
        return 1;
    }
    fuse_operations ops{};
    ops.getattr = doGetattr;
    ops.readlink = doReadlink;
    ops.mkdir = doMkdir;
    ops.unlink = doUnlink;
    ops.rmdir = doRmdir;
    ops.symlink = doSymlink;
    ops.rename = doRename;
    ops.chmod = doChmod;
    ops.chown = doChown;
    ops.truncate = doTruncate;
    ops.utimens = doUtimens;
    ops.create = doCreate;
    ops.open = doOpen;
    ops.read = doRead;
    ops.write = doWrite;
    ops.statfs = doStatfs;
    ops.release = doRelease;
    ops.fsync = doFsync;
    ops.opendir = doOpendir;
    ops.readdir = doReaddir;
    ops.releasedir = doReleasedir;
    ops.fsyncdir = doFsyncdir;
    ops.init = doInit;

    // argv[0], then the mount point and the FUSE options; foreground and
    // one thread.
    std::vector<char*> args = {argv[0]};
    for (int i = 3; i < argc; ++i)
        args.push_back(argv[i]);
    char foreground[] = "-f", single[] = "-s";
    args.push_back(foreground);
    args.push_back(single);
    return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
