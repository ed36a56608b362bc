#include "remove_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "files.hpp"
#include "folder_list.hpp"
#include "platform.hpp"
#include "unique_fd.hpp"

namespace tavrin {

namespace {

// Opens the folder `name` in `dirfd` for emptying, first giving its owner
// read, write and search permission where it lacks them: a read-only folder
// (an npm package or a copied tree may hold one) can't be emptied otherwise.
// Never follows a link. Returns 0 or an errno value.
int openFolderToEmpty(int dirfd, const char* name, UniqueFd& out)
{
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
    UniqueFd fd;
    int err = openAt(dirfd, name, kFlags, 0, fd);
    if (err == EACCES) {
        if (int added = platform::addFolderPermissions(dirfd, name, S_IRWXU); added != 0) {
            // Gone or no longer a folder: say so. Otherwise the refused open
            // is the cause worth reporting.
            return (added == ENOENT || added == ENOTDIR) ? added : EACCES;
        }
        err = openAt(dirfd, name, kFlags, 0, fd);
    }
    if (err != 0)
        return err;
    struct stat st;
    if (::fstat(fd.get(), &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU)
        (void)::fchmod(fd.get(), (st.st_mode & 07777) | S_IRWXU);
    out = std::move(fd);
    return 0;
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
        if (!entries)
            return entries.error();
        if (entries.value().empty())
            return {};
        Error first;
        for (const FolderEntry& entry : entries.value()) {
            Error err =
                removeEntry(dirfd, entry.name.c_str(), path + "/" + entry.name, entry.folder);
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
        if (testHookBeforeOpen != nullptr)
            testHookBeforeOpen(path);
        UniqueFd dir;
        int err = openFolderToEmpty(dirfd, name, dir);
        if (err == 0) {
            // The first cause counts: a later "directory not empty" says nothing.
            if (Error contents = removeContents(dir.get(), path))
                return contents;
            dir.reset();
            if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
                return Error::system("rmdir", path, errno);
            return {};
        }
        if (err == ENOENT)
            return {};
        if (err != ENOTDIR && err != ELOOP)
            return Error::system("open", path, err);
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

Error removeTree(const std::string& path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? Error{} : Error::system("lstat", path, errno);
    return removeEntry(AT_FDCWD, path.c_str(), path, S_ISDIR(st.st_mode));
}

} // namespace tavrin
