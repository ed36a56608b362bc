#include "tree_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "files.hpp"
#include "folder_list.hpp"
#include "platform.hpp"
#include "unique_fd.hpp"

namespace tavrin {

namespace {

RecordedItem itemOf(std::string path, const struct stat& st)
{
    return {std::move(path),
            static_cast<mode_t>(st.st_mode & S_IFMT),
            st.st_size,
            platform::contentChangeTime(st),
            platform::statusChangeTime(st),
            st.st_dev,
            st.st_ino};
}

// Appends everything in the folder open at `fd`, whose path in the tree is
// `relative` and in messages `shown`, folders before their content.
Error recordFolder(int fd, const std::string& relative, const std::string& shown, TreeRecord& out)
{
    auto entries = listFolder(fd, shown);
    if (!entries)
        return entries.error();
    for (const FolderEntry& entry : entries.value()) {
        const std::string itemShown = shown + "/" + entry.name;
        struct stat st;
        if (::fstatat(fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return Error::system("lstat", itemShown, errno);
        out.push_back(itemOf(relative.empty() ? entry.name : relative + "/" + entry.name, st));
        if (!S_ISDIR(st.st_mode))
            continue;
        UniqueFd folder;
        if (int err =
                openAt(fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, folder))
            return Error::system("open", itemShown, err);
        struct stat opened;
        if (::fstat(folder.get(), &opened) != 0)
            return Error::system("open", itemShown, errno);
        if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
            return Error::system("open", itemShown, ESTALE);
        // The copy, not the reference: `out` may grow and move.
        const std::string itemPath = out.back().path;
        if (Error err = recordFolder(folder.get(), itemPath, itemShown, out))
            return err;
    }
    return {};
}

bool sameTime(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

Result<TreeRecord> recordTree(const std::string& path, RootLink root)
{
    UniqueFd fd;
    const int noLink = root == RootLink::Refuse ? O_NOFOLLOW : 0;
    if (int err = openAt(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | noLink, 0, fd))
        return Error::system("open", path, err);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        return Error::system("open", path, errno);
    TreeRecord record{itemOf("", st)};
    if (Error err = recordFolder(fd.get(), "", path, record))
        return err;
    std::sort(record.begin(), record.end(),
              [](const RecordedItem& a, const RecordedItem& b) { return a.path < b.path; });
    return record;
}

bool sameTree(const TreeRecord& before, const TreeRecord& after)
{
    return std::equal(before.begin(), before.end(), after.begin(), after.end(),
                      [](const RecordedItem& a, const RecordedItem& b) {
                          return a.path == b.path && a.kind == b.kind && a.size == b.size &&
                                 sameTime(a.modified, b.modified) &&
                                 sameTime(a.changed, b.changed) && a.device == b.device &&
                                 a.inode == b.inode;
                      });
}

bool sameShape(const TreeRecord& original, const TreeRecord& copy)
{
    // A folder's size is the file system's own business; a link's is the
    // length of its text.
    return std::equal(original.begin(), original.end(), copy.begin(), copy.end(),
                      [](const RecordedItem& a, const RecordedItem& b) {
                          return a.path == b.path && a.kind == b.kind &&
                                 (a.kind == S_IFDIR || a.size == b.size);
                      });
}

} // namespace tavrin
