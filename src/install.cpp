#include "install.hpp"

#include <fcntl.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "durable.hpp"
#include "files.hpp"
#include "owned_folder.hpp"
#include "paths.hpp"
#include "platform.hpp"
#include "process.hpp"
#include "text.hpp"
#include "tree_record.hpp"

namespace tavrin {

namespace {

constexpr std::string_view kInstalledName = "Tavrin Ruziz.app";
constexpr std::string_view kSystemApplications = "/Applications";
constexpr std::string_view kStampPath = "Contents/Resources/ruziz-build.json";
constexpr std::string_view kStagingPrefix = ".tavrin-install-";
constexpr std::string_view kChanged =
    "Tavrin Ruziz changed while it was being copied to Applications. Open it again when it has "
    "finished updating.";

std::string stampOf(const std::string& bundle)
{
    return path::join({bundle, kStampPath});
}

// Runs `aside` on a thread of its own while `here` runs on the caller's, and
// returns when both are done; one after the other where no thread can be had.
// For work that waits on the disk or its own core, each the other's.
template <class Aside, class Here>
void sideBySide(Aside aside, Here here)
{
    std::thread thread;
    try {
        thread = std::thread(aside);
    } catch (const std::system_error&) {
        aside();
    }
    here();
    if (thread.joinable())
        thread.join();
}

// A look at the running bundle. An item that vanishes or turns into another
// kind under the look is the bundle changing, not a failure of the look.
Result<TreeRecord> recordBundle(const std::string& bundle)
{
    auto record = recordTree(bundle, RootLink::Follow);
    if (!record) {
        const int err = record.error().errnum();
        if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ESTALE)
            return Error::message(std::string(kChanged));
    }
    return record;
}

// Whether the staged copy is the bundle as it stood through the whole copy:
// the bundle unchanged since `before`, taken before the copy started, and the
// copy holding the same items and the stamp `stamp`. The copy tool reads
// files while an update may be rewriting them, and a file rewritten under
// it leaves at least a new change time behind.
Error checkCopy(const std::string& bundle, const TreeRecord& before, const std::string& staged,
                const std::string& stamp)
{
    // The two looks are independent, and each costs a status call per item:
    // side by side they take the time of one where there is a core to spare.
    std::optional<Result<TreeRecord>> copy, after;
    sideBySide([&copy, &staged] { copy.emplace(recordTree(staged, RootLink::Refuse)); },
               [&after, &bundle] { after.emplace(recordBundle(bundle)); });
    const bool copyLooked = static_cast<bool>(*copy);
    if (!*after)
        return after->error();
    if (!copyLooked)
        return copy->error();
    if (!sameTree(before, after->value()) || !sameShape(before, copy->value()))
        return Error::message(std::string(kChanged));
    // The stamp that names the copy's build was read before `before` was
    // taken: an update in between shows here.
    auto copiedStamp = readWholeFile(stampOf(staged));
    if (!copiedStamp)
        return copiedStamp.error();
    if (copiedStamp.value() != stamp)
        return Error::message(std::string(kChanged));
    return {};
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
    // reports write-back errors of everything the copy tool wrote, and of
    // nothing older.
    auto stagingFd = openFile(guard.path(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!stagingFd)
        return stagingFd.error();
    // Taking in older write-back failures flushes whatever is waiting on the
    // file system; the look at the bundle need not wait for it.
    std::optional<Result<TreeRecord>> before;
    sideBySide([fd = stagingFd.value().get()] { collectEarlierWriteBackFailures(fd); },
               [&before, &bundleFolder] { before.emplace(recordBundle(bundleFolder)); });
    if (!*before)
        return before->error();
    Captured copy = runCapturing(copyTool, {copyTool, bundleFolder, stagedCopy}, true);
    if (copy.error) {
        std::string text = "could not copy Tavrin to Applications: ";
        text.append(copy.error.text()).append(" ").append(trimWhiteSpace(copy.output));
        return Error::wrap(std::move(text), std::move(copy.error));
    }
    // A bundle that an update rewrote during the copy leaves a copy of some
    // files of each version, which every later start would take for this
    // build by its stamp.
    if (Error err = checkCopy(bundleFolder, before->value(), stagedCopy, ownStamp.value()))
        return err;

    // A download carries its quarantine, and the copy tool copies it: macOS
    // would run the installed copy, and the Desktop link to it, from a new
    // random read-only place on every open. Marked here, before the rename,
    // so that the installed name never stands for an unmarked copy, and
    // before the flush below, which carries the mark with the copy. A
    // failure is ignored on purpose: the copy is complete and sound, and
    // Gatekeeper checks it all the same; unmarked, it only goes on running
    // from a translocated place, as the opened download did. Failing the
    // install for it would leave no copy in Applications at all.
    (void)platform::letCopyRunInPlace(bundleFolder.c_str(), stagedCopy.c_str());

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
