#include "install.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "durable.hpp"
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
    const std::string installed[] = {installTarget,
                                     path::join({kSystemApplications, kInstalledName})};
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

    // A folder made now must reach the medium with the copy's name in it.
    const bool madeApplications = statPath(userApplications).errnum() == ENOENT;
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
    // Held from before the copy, so that a flush of the whole file system
    // reports write-back errors of everything the copy tool wrote.
    auto stagingFd = openFile(guard.path(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!stagingFd)
        return stagingFd.error();

    Captured copy = runCapturing(copyTool, {copyTool, bundleFolder, stagedCopy}, true);
    if (copy.error) {
        std::string text = "could not copy Tavrin to Applications: ";
        text.append(copy.error.text()).append(" ").append(trimWhiteSpace(copy.output));
        return Error::wrap(std::move(text), std::move(copy.error));
    }

    // The copy tool leaves its writes in the cache. Were the rename to reach
    // the disk before them, a power cut would leave a torn copy under the
    // installed name, one that a later start takes for this very build.
    if (Error err = makeTreeDurable(stagingFd.value().get(), guard.path()))
        return err;

    // Exclusive: another launcher or the user may have put something there
    // while the tool ran, and that item wins.
    if (Error err = renameNoReplace(stagedCopy, installTarget))
        return err;

    // The Desktop link that the caller makes next must not outlive the name
    // it points to.
    if (Error err = flushPath(userApplications, Flush::Ordered))
        return err;
    if (madeApplications) {
        if (Error err = flushPath(homeFolder, Flush::Ordered))
            return err;
    }
    return installTarget;
}

} // namespace tavrin
