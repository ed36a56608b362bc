#include "tree_record.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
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
// `relative` and in messages `shown`, each folder before its content. The
// stream takes `fd` over.
Error recordFolder(UniqueFd fd, const std::string& relative, const std::string& shown,
                   TreeRecord& out)
{
    DirStream dir(::fdopendir(fd.get()));
    if (dir.get() == nullptr)
        return Error::system("open", shown, errno);
    const int dirfd = fd.release(); // the stream's now
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0)
                return Error::system("readdir", shown, errno);
            return {};
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        std::string itemPath =
            relative.empty() ? std::string(name) : relative + "/" + entry->d_name;
        bool folder = entry->d_type == DT_DIR;
        if (!folder) {
            struct stat st;
            if (::fstatat(dirfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                return Error::system("lstat", shown + "/" + entry->d_name, errno);
            // Unknown kind in the listing, or a folder since.
            folder = S_ISDIR(st.st_mode);
            if (!folder)
                out.push_back(itemOf(std::move(itemPath), st));
        }
        if (folder) {
            const std::string itemShown = shown + "/" + entry->d_name;
            UniqueFd sub;
            if (Error err = openFolder(dirfd, entry->d_name, true, itemPath, itemShown, out, sub))
                return err;
            if (Error err = recordFolder(std::move(sub), itemPath, itemShown, out))
                return err;
        }
    }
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
    if (Error err = recordFolder(std::move(fd), "", path, record))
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
