#include "owned_folder.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "paths.hpp"
#include "random.hpp"
#include "remove_tree.hpp"

namespace tavrin {

Result<std::string> makeUniqueFolder(const std::string& folder, std::string_view prefix)
{
    for (int attempt = 0; attempt < 10000; ++attempt) {
        std::string candidate =
            path::join({folder, std::string(prefix) + std::to_string(randomU32())});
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

} // namespace tavrin
