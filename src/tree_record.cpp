#include "tree_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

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

// Opens the folder `name` in the folder open at `dirfd` (AT_FDCWD: a path),
// refusing a link when `noLink`, and appends it as `relative`: the metadata
// is the opened folder's own, whatever the name stood for a moment earlier.
Error openFolder(int dirfd, const char* name, bool noLink, std::string relative,
                 const std::string& shown, TreeRecord& out, UniqueFd& folder)
{
    if (int err =
            openAt(dirfd, name, O_RDONLY | O_DIRECTORY | (noLink ? O_NOFOLLOW : 0), 0, folder))
        return Error::system("open", shown, err);
    struct stat st;
    if (::fstat(folder.get(), &st) != 0)
        return Error::system("open", shown, errno);
    out.push_back(itemOf(std::move(relative), st));
    return {};
}

// Appends everything in the folder open at `fd`, whose path in the tree is
// `relative` and in messages `shown`, each folder before its content.
Error recordFolder(int fd, const std::string& relative, const std::string& shown, TreeRecord& out)
{
    auto entries = listFolder(fd, shown);
    if (!entries)
        return entries.error();
    for (const FolderEntry& entry : entries.value()) {
        std::string itemPath = relative.empty() ? entry.name : relative + "/" + entry.name;
        std::string itemShown = shown + "/" + entry.name;
        bool folder = entry.folder;
        if (!folder) {
            struct stat st;
            if (::fstatat(fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return Error::system("lstat", itemShown, errno);
            folder = S_ISDIR(st.st_mode); // a folder since the listing
            if (!folder)
                out.push_back(itemOf(std::move(itemPath), st));
        }
        if (folder) {
            UniqueFd sub;
            if (Error err = openFolder(fd, entry.name.c_str(), true, itemPath, itemShown, out, sub))
                return err;
            if (Error err = recordFolder(sub.get(), itemPath, itemShown, out))
                return err;
        }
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
    TreeRecord record;
    UniqueFd fd;
    if (Error err =
            openFolder(AT_FDCWD, path.c_str(), root == RootLink::Refuse, "", path, record, fd))
        return err;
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
