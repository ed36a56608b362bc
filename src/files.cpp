#include "files.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string_view>
#include <vector>

#include "folder_list.hpp"
#include "paths.hpp"
#include "platform.hpp"

namespace tavrin {

namespace {

int openRaw(const char* path, int flags, mode_t mode)
{
    int fd;
    do
        fd = ::open(path, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return raiseAboveStandard(fd);
}

int openAtRaw(int dirfd, const char* name, int flags)
{
    int fd;
    do
        fd = ::openat(dirfd, name, flags | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return raiseAboveStandard(fd);
}

bool isFolder(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Opens the folder `name` in `dirfd` for emptying, first giving its owner
// read, write and search permission where it lacks them: a read-only folder
// (an npm package or a copied tree may hold one) can't be emptied otherwise.
// Never follows a link. Returns -1 with errno set on failure.
int openFolderToEmpty(int dirfd, const char* name)
{
    int fd = openAtRaw(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0 && errno == EACCES) {
        if (int err = platform::addFolderPermissions(dirfd, name, S_IRWXU); err != 0) {
            // Gone or no longer a folder: say so. Otherwise the refused open
            // is the cause worth reporting.
            errno = (err == ENOENT || err == ENOTDIR) ? err : EACCES;
            return -1;
        }
        fd = openAtRaw(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    }
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU)
        (void)::fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
    return fd;
}

Error removeEntry(int dirfd, const char* name, const std::string& path, bool folder);

// Empties the folder open at `dirfd`, named `path` in messages. Reads the
// names again after each round until none is left, so that entries that a
// listing missed are still found. Returns the first failure; the siblings of
// a failed entry are still removed.
Error removeContents(int dirfd, const std::string& path)
{
    // Bounded only against a file system that keeps listing names it can't
    // find; rmdir then reports what is left.
    for (int round = 0; round < 100; ++round) {
        auto entries = listFolder(dirfd, path);
        if (entries.error)
            return entries.error;
        if (entries.value.empty())
            return {};
        Error first;
        for (const FolderEntry& entry : entries.value) {
            Error err = removeEntry(dirfd, entry.name.c_str(), path + "/" + entry.name, entry.folder);
            if (err && !first)
                first = std::move(err);
        }
        if (first)
            return first;
    }
    return {};
}

// Removes the item `name` in `dirfd` (AT_FDCWD: a path), with everything in it
// when it is a folder. `folder` is what a listing said; an item swapped for
// another kind since then is still removed as what it is now.
Error removeEntry(int dirfd, const char* name, const std::string& path, bool folder)
{
    if (folder) {
        UniqueFd dir(openFolderToEmpty(dirfd, name));
        if (dir) {
            // The first cause counts: a later "directory not empty" says nothing.
            if (Error err = removeContents(dir.get(), path))
                return err;
            dir.reset();
            if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
                return Error::system("rmdir", path, errno);
            return {};
        }
        if (errno == ENOENT)
            return {};
        if (errno != ENOTDIR && errno != ELOOP)
            return Error::system("open", path, errno);
    }
    if (::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT)
        return {};
    int err = errno;
    // A folder where the listing saw something else (EISDIR on Linux, EPERM on macOS).
    if (!folder && (err == EISDIR || err == EPERM)) {
        struct stat st;
        if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
            return removeEntry(dirfd, name, path, true);
    }
    return Error::system("unlink", path, err);
}

} // namespace

int raiseAboveStandard(int fd)
{
    if (fd < 0 || fd > 2)
        return fd;
    int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int err = errno;
    ::close(fd);
    errno = err;
    return high;
}

Result<UniqueFd> openFile(const std::string& path, int flags, mode_t mode)
{
    int fd = openRaw(path.c_str(), flags, mode);
    if (fd < 0)
        return Error::system("open", path, errno);
    return UniqueFd(fd);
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

Result<std::string> makeUniqueFolder(const std::string& folder, std::string_view prefix)
{
    for (int attempt = 0; attempt < 10000; ++attempt) {
        std::string candidate = path::join({folder, std::string(prefix) + std::to_string(randomU32())});
        if (::mkdir(candidate.c_str(), 0700) == 0)
            return candidate;
        if (errno != EEXIST)
            return Error::system("mkdir", candidate, errno);
    }
    return Error::message("mkdirtemp " + path::join({folder, std::string(prefix) + "*"}) +
                              ": file already exists",
                          EEXIST);
}

OwnedFolder::~OwnedFolder()
{
    (void)removeTree(path_);
}

Error removeTree(const std::string& path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? Error{} : Error::system("lstat", path, errno);
    return removeEntry(AT_FDCWD, path.c_str(), path, S_ISDIR(st.st_mode));
}

Result<std::string> readWholeFile(const std::string& path)
{
    auto file = openFile(path, O_RDONLY);
    if (file.error)
        return file.error;
    std::string content;
    struct stat st;
    if (::fstat(file.value.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        content.reserve(static_cast<std::size_t>(st.st_size));
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(file.value.get(), buf, sizeof buf);
        if (n > 0) {
            content.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return content;
        } else if (errno != EINTR) {
            return Error::system("read", path, errno);
        }
    }
}

Error writeWholeFile(const std::string& path, std::string_view bytes, mode_t mode)
{
    auto file = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (file.error)
        return file.error;
    while (!bytes.empty()) {
        ssize_t n = ::write(file.value.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Error::system("write", path, errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (int err = file.value.reset(); err != 0)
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
    int err;
    do
        err = platform::renameExclusive(from.c_str(), to.c_str());
    while (err == EINTR);
    if (err == EINVAL || err == ENOTSUP || err == ENOSYS) {
        // No exclusive rename here. Check, then rename: rename(2) itself still
        // refuses to replace a non-empty folder, and a folder is what a copy
        // of a bundle meets at its target.
        struct stat st;
        if (::lstat(to.c_str(), &st) == 0)
            return Error::system("rename", from, to, EEXIST);
        do
            err = ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
        while (err == EINTR);
        if (err == ENOTEMPTY)
            err = EEXIST;
    }
    if (err != 0)
        return Error::system("rename", from, to, err);
    return {};
}

Error makeSymlink(const std::string& target, const std::string& link)
{
    int err;
    do
        err = ::symlink(target.c_str(), link.c_str()) == 0 ? 0 : errno;
    while (err == EINTR);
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

std::uint32_t randomU32()
{
    std::uint32_t value = 0;
    if (::getentropy(&value, sizeof value) != 0) {
        // getentropy() fails only on a broken system; fall back to the
        // library's device so a name can still be drawn.
        std::random_device device;
        value = device();
    }
    return value;
}

} // namespace tavrin
