#include "install.hpp"

#include <cerrno>
#include <string_view>
#include <utility>

#include "files.hpp"
#include "owned_folder.hpp"
#include "paths.hpp"
#include "process.hpp"
#include "text.hpp"

namespace tavrin {

namespace {

constexpr std::string_view kInstalledName = "Tavrin Ruziz.app";
constexpr std::string_view kSystemApplications = "/Applications";
constexpr std::string_view kStampPath = "Contents/Resources/ruziz-build.json";
constexpr std::string_view kStagingPrefix = ".tavrin-install-";

std::string stampOf(const std::string& bundle)
{
    return path::join({bundle, kStampPath});
}

} // namespace

Result<std::string> installInApplications(const std::string& bundleFolder,
                                          const std::string& homeFolder,
                                          const std::string& copyTool)
{
    const std::string userApplications = path::join({homeFolder, "Applications"});

    // Already in an Applications folder: link to it as it is, without even
    // asking for a stamp. Plain text comparison on purpose, so that a bundle
    // in a subfolder such as /Applications/Tools still counts as outside.
    const std::string where = path::parent(bundleFolder);
    if (where == userApplications || where == kSystemApplications)
        return bundleFolder;

    const std::string installTarget = path::join({userApplications, kInstalledName});

    auto ownStamp = readWholeFile(stampOf(bundleFolder));
    if (!ownStamp)
        return ownStamp.error();

    // The first installed bundle whose stamp can be read decides; a missing
    // or unreadable stamp is simply not a bundle of any build.
    const std::string installed[] = {installTarget, path::join({kSystemApplications, kInstalledName})};
    for (const std::string& candidate : installed) {
        auto stamp = readWholeFile(stampOf(candidate));
        if (!stamp)
            continue;
        if (stamp.value() == ownStamp.value())
            return candidate;
        return Error::message("Replace the Tavrin Ruziz app in Applications with this release, "
                              "then open it to add shortcuts.");
    }

    // Whatever sits under the installed name, a dangling link included, is
    // the user's and is never replaced.
    if (Error err = lstatPath(installTarget); !err)
        return Error::message("An item named Tavrin Ruziz already exists in Applications.");
    else if (err.errnum() != ENOENT)
        return err;

    if (Error err = makeFolders(userApplications, 0755))
        return err;

    // Copy beside the target, then rename: the installed name never stands
    // for a partial copy, and the rename stays on one file system.
    auto staging = makeUniqueFolder(userApplications, kStagingPrefix);
    if (!staging)
        return staging.error();
    // Removed on every way out; the copy in it has been renamed away by then or
    // is a partial or unwanted one.
    const OwnedFolder guard(std::move(staging).value());
    const std::string stagedCopy = path::join({guard.path(), path::base(installTarget)});

    Captured copy = runCapturing(copyTool, {copyTool, bundleFolder, stagedCopy}, true);
    if (copy.error) {
        std::string text = "could not copy Tavrin to Applications: ";
        text.append(copy.error.text()).append(" ").append(trimWhiteSpace(copy.output));
        return Error::wrap(std::move(text), std::move(copy.error));
    }

    // Exclusive: another launcher or the user may have put something there
    // while the tool ran, and that item wins.
    if (Error err = renameNoReplace(stagedCopy, installTarget))
        return err;
    return installTarget;
}

} // namespace tavrin
