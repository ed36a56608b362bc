#include "durable.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files.hpp"
#include "folder_list.hpp"
#include "platform.hpp"
#include "unique_fd.hpp"

namespace tavrin {

namespace {

Error walkFolder(int fd, int parentFd, const char* name, const std::string& path,
                 const std::function<int(const TreeItem&)>& visit)
{
    auto entries = listFolder(fd, path);
    if (!entries)
        return entries.error();
    for (const FolderEntry& listed : entries.value()) {
        const std::string& entry = listed.name;
        const std::string entryPath = path + "/" + entry;
        struct stat st;
        if (::fstatat(fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return Error::system("lstat", entryPath, errno);
        if (S_ISLNK(st.st_mode)) {
            if (int err = visit({TreeItem::Link, -1, fd, entry.c_str(), entryPath}))
                return Error::system("fsync", entryPath, err);
            continue;
        }
        const bool folder = S_ISDIR(st.st_mode);
        if (!folder && !S_ISREG(st.st_mode))
            continue; // no data of its own; its folder's flush holds its entry
        if (testHookBeforeOpen != nullptr)
            testHookBeforeOpen(entryPath);
        // O_NOFOLLOW: should the item have been swapped for a link since the
        // look, the open fails instead of leaving the tree. O_NONBLOCK: nor
        // may a FIFO swapped in hold the walk.
        UniqueFd item;
        if (int err =
                openAt(fd, entry.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | (folder ? O_DIRECTORY : 0), 0, item))
            return Error::system("open", entryPath, err);
        struct stat opened;
        if (::fstat(item.get(), &opened) != 0)
            return Error::system("open", entryPath, errno);
        if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
            return Error::system("open", entryPath, ESTALE);
        if (folder) {
            if (Error err = walkFolder(item.get(), fd, entry.c_str(), entryPath, visit))
                return err;
        } else if (int err = visit({TreeItem::File, item.get(), fd, entry.c_str(), entryPath})) {
            return Error::system("fsync", entryPath, err);
        }
    }
    if (int err = visit({TreeItem::Folder, fd, parentFd, name, path}))
        return Error::system("fsync", path, err);
    return {};
}

} // namespace

Error walkDeepestFirst(int folderFd, const std::string& path,
                       const std::function<int(const TreeItem&)>& visit)
{
    return walkFolder(folderFd, -1, "", path, visit);
}

Error flushPath(const std::string& path, Flush how)
{
    UniqueFd fd;
    if (int err = openAt(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK, 0, fd))
        return Error::system("open", path, err);
    const int err = how == Flush::ToMedium ? platform::flushToMedium(fd.get())
                                           : platform::flushOrdered(fd.get());
    if (err != 0)
        return Error::system("fsync", path, err);
    return {};
}

void collectEarlierWriteBackFailures(int folderFd)
{
    platform::collectWriteBackErrors(folderFd);
}

Error makeTreeDurable(int folderFd, const std::string& path)
{
    int err = platform::flushFileSystem(folderFd);
    if (err == 0)
        return {};
    if (err != ENOTSUP && err != ENOSYS)
        return Error::system("syncfs", path, err);

    // Each item to the drive, in any order; then one barrier on the folder
    // orders all of them before whatever comes next, the rename above all.
    Error walked = walkDeepestFirst(folderFd, path, [](const TreeItem& item) {
        if (item.kind == TreeItem::Link)
            return platform::flushLink(item.parentFd, item.name);
        if (item.parentFd < 0)
            return 0; // the root: flushed below, with the barrier
        return platform::flushToDrive(item.fd);
    });
    if (walked)
        return walked;
    if (int barrier = platform::flushOrdered(folderFd))
        return Error::system("fsync", path, barrier);
    return {};
}

} // namespace tavrin
