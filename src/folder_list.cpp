#include "folder_list.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace tavrin {

Result<std::vector<FolderEntry>> listFolder(int dirfd, const std::string& path)
{
    int dupfd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 3);
    if (dupfd < 0)
        return Error::system("open", path, errno);
    // The duplicate shares the offset that an earlier listing left at the end.
    if (::lseek(dupfd, 0, SEEK_SET) < 0) {
        int err = errno;
        ::close(dupfd);
        return Error::system("lseek", path, err);
    }
    DIR* dir = ::fdopendir(dupfd);
    if (dir == nullptr) {
        int err = errno;
        ::close(dupfd);
        return Error::system("open", path, err);
    }
    std::vector<FolderEntry> entries;
    int err = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            err = errno;
            break;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        bool folder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st;
            folder = ::fstatat(dirfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        entries.push_back({std::string(name), folder});
    }
    ::closedir(dir);
    if (err != 0)
        return Error::system("readdir", path, err);
    return entries;
}

} // namespace tavrin
