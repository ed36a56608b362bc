#include "folder_list.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "unique_fd.hpp"

namespace tavrin {

namespace {

// Owns one open folder stream and closes it on every way out.
class DirStream {
public:
    explicit DirStream(DIR* dir) noexcept : dir_(dir) {}
    ~DirStream()
    {
        if (dir_ != nullptr)
            ::closedir(dir_);
    }
    DirStream(const DirStream&) = delete;
    DirStream& operator=(const DirStream&) = delete;

    DIR* get() const noexcept { return dir_; }

private:
    DIR* dir_;
};

} // namespace

Result<std::vector<FolderEntry>> listFolder(int dirfd, const std::string& path)
{
    UniqueFd dup(::fcntl(dirfd, F_DUPFD_CLOEXEC, 3));
    if (!dup)
        return Error::system("open", path, errno);
    // The duplicate shares the offset that an earlier listing left at the end.
    if (::lseek(dup.get(), 0, SEEK_SET) < 0)
        return Error::system("lseek", path, errno);
    DirStream dir(::fdopendir(dup.get()));
    if (dir.get() == nullptr)
        return Error::system("open", path, errno);
    (void)dup.release(); // the stream owns it now

    std::vector<FolderEntry> entries;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0)
                return Error::system("readdir", path, errno);
            return entries;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        bool folder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st;
            folder = ::fstatat(dirfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                     S_ISDIR(st.st_mode);
        }
        entries.push_back({std::string(name), folder});
    }
}

} // namespace tavrin
