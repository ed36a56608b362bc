// Folders with freshly drawn names that this process makes for itself and
// removes again.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"

namespace tavrin {

// Creates `folder`/`prefix`N with mode 0700, N the decimal digits of a fresh
// random 32-bit number, drawing again while the name is taken (10000 draws at
// most). Returns the new folder's path.
Result<std::string> makeUniqueFolder(const std::string& folder, std::string_view prefix);

// A folder that this process made and removes with everything in it when
// the owner goes, on every way out. A failure to remove it is ignored: it
// must not hide the outcome, and a leftover does no harm because every
// folder of this kind gets a freshly drawn name.
class OwnedFolder {
public:
    explicit OwnedFolder(std::string path) : path_(std::move(path)) {}
    ~OwnedFolder();
    OwnedFolder(const OwnedFolder&) = delete;
    OwnedFolder& operator=(const OwnedFolder&) = delete;

    const std::string& path() const noexcept { return path_; }

private:
    std::string path_;
};

} // namespace tavrin
