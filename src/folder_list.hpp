// Reading a folder's names through an open descriptor, for the walks that
// remove or flush a tree without following links.
#pragma once

#include <dirent.h>

#include <string>
#include <vector>

#include "error.hpp"

namespace tavrin {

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

struct FolderEntry {
    std::string name;
    bool folder; // a folder itself, not a link to one
};

// Every name in the folder open at `dirfd` but "." and "..", read to the end
// before the caller changes anything: deleting while reading lets some file
// systems skip entries. `dirfd` stays open and usable for openat(), and a
// second listing starts from the top again. Failures: "open", "lseek" or
// "readdir", `path`, the reason.
Result<std::vector<FolderEntry>> listFolder(int dirfd, const std::string& path);

} // namespace tavrin
