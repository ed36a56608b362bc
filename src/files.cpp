#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <utility>

#include "paths.hpp"
#include "platform.hpp"
#include "retry_after_signal.hpp"

namespace tavrin {

namespace {

bool isFolder(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

int raiseAboveStandard(UniqueFd& fd)
{
    assert(fd && "no descriptor to raise");
    if (fd.get() > 2)
        return 0;
    int high = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    int err = high < 0 ? errno : 0;
    fd.reset(high);
    return err;
}

int openAt(int dirfd, const char* name, int flags, mode_t mode, UniqueFd& out)
{
    const int fd = retryAfterSignal(-1, ::openat, dirfd, name, flags | O_CLOEXEC, mode);
    if (fd < 0)
        return errno;
    UniqueFd opened(fd);
    if (int err = raiseAboveStandard(opened))
        return err;
    out = std::move(opened);
    return 0;
}

Result<UniqueFd> openFile(const std::string& path, int flags, mode_t mode)
{
    UniqueFd fd;
    if (int err = openAt(AT_FDCWD, path.c_str(), flags, mode, fd))
        return Error::system("open", path, err);
    return fd;
}

Error makeFolders(const std::string& path, mode_t mode)
{
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return {};
        return Error::system("mkdir", path, ENOTDIR);
    }
    std::string up = path::parent(path);
    if (up != path && up != "." && up != "/") {
        if (Error err = makeFolders(up, mode))
            return err;
    }
    if (::mkdir(path.c_str(), mode) != 0) {
        int err = errno;
        // Someone else may have made it meanwhile, or the path ends in "/.".
        if (isFolder(path))
            return {};
        return Error::system("mkdir", path, err);
    }
    return {};
}

Result<std::string> readWholeFile(const std::string& path)
{
    auto file = openFile(path, O_RDONLY);
    if (!file)
        return file.error();
    std::string content;
    struct stat st;
    if (::fstat(file.value().get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        content.reserve(static_cast<std::size_t>(st.st_size));
    char buf[16384];
    for (;;) {
        const ssize_t n = retryAfterSignal(-1, ::read, file.value().get(), buf, sizeof buf);
        if (n < 0)
            return Error::system("read", path, errno);
        if (n == 0)
            return content;
        content.append(buf, static_cast<std::size_t>(n));
    }
}

Error writeWholeFile(const std::string& path, std::string_view bytes, mode_t mode)
{
    auto file = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (!file)
        return file.error();
    while (!bytes.empty()) {
        const ssize_t n =
            retryAfterSignal(-1, ::write, file.value().get(), bytes.data(), bytes.size());
        if (n < 0)
            return Error::system("write", path, errno);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (int err = file.value().reset(); err != 0)
        return Error::system("close", path, err);
    return {};
}

Error statPath(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return Error::system("stat", path, errno);
    return {};
}

Error lstatPath(const std::string& path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return Error::system("lstat", path, errno);
    return {};
}

Error renameNoReplace(const std::string& from, const std::string& to)
{
    const int err = platform::renameExclusive(from.c_str(), to.c_str());
    if (err == EINVAL || err == ENOTSUP || err == ENOSYS)
        return renameAfterCheck(from, to); // no exclusive rename on this file system
    if (err != 0)
        return Error::system("rename", from, to, err);
    return {};
}

Error renameAfterCheck(const std::string& from, const std::string& to)
{
    // Only an item that is certainly absent may be renamed over: a failed
    // look (a folder that can't be searched, an I/O error) proves nothing.
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0)
        return Error::system("rename", from, to, EEXIST);
    if (errno != ENOENT)
        return Error::system("lstat", to, errno);
    int err = retryAfterSignal(-1, ::rename, from.c_str(), to.c_str()) == 0 ? 0 : errno;
    if (err == ENOTEMPTY)
        err = EEXIST;
    if (err != 0)
        return Error::system("rename", from, to, err);
    return {};
}

Error makeSymlink(const std::string& target, const std::string& link)
{
    const int err = retryAfterSignal(-1, ::symlink, target.c_str(), link.c_str()) == 0 ? 0 : errno;
    if (err != 0)
        return Error::system("symlink", target, link, err);
    return {};
}

Result<std::string> readSymlink(const std::string& path)
{
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0)
            return Error::system("readlink", path, errno);
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

} // namespace tavrin
