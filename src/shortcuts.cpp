#include "shortcuts.hpp"

#include <cerrno>
#include <string_view>

#include "files.hpp"
#include "install.hpp"
#include "paths.hpp"
#include "process.hpp"

namespace tavrin {

namespace {

constexpr std::string_view kOption = "--create-shortcuts";
constexpr std::string_view kAddButton = "Add Shortcuts";

// One line: osascript runs it as given and prints the pressed button's name.
constexpr std::string_view kDialogScript =
    "button returned of (display dialog \"Add Tavrin Ruziz to Applications and create a "
    "Desktop shortcut?\" buttons {\"Skip\", \"Add Shortcuts\"} default button \"Skip\" "
    "with title \"Tavrin Ruziz\")";

// Every character that Unicode counts as white space, UTF-8 encoded. Each
// multi-byte form starts with a lead byte, so a match at either end of the
// output is always a whole character.
constexpr std::string_view kWhiteSpace[] = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

std::string_view trimSpace(std::string_view s)
{
    for (bool cut = true; cut;) {
        cut = false;
        for (std::string_view space : kWhiteSpace) {
            if (s.starts_with(space)) {
                s.remove_prefix(space.size());
                cut = true;
            }
            if (s.ends_with(space)) {
                s.remove_suffix(space.size());
                cut = true;
            }
        }
    }
    return s;
}

// Asks the user. The runner's standard error is read only so that it cannot
// block; it belongs in no message.
Result<bool> askToAdd(const std::string& scriptRunner)
{
    Captured run = runCapturing(scriptRunner, {scriptRunner, "-e", std::string(kDialogScript)},
                                /*mergeErrors=*/false);
    if (run.error)
        return run.error;
    return trimSpace(run.output) == kAddButton;
}

} // namespace

Error configureShortcuts(const std::string& bundleFolder, const std::string& homeFolder,
                         const std::string& dataFolder, const std::vector<std::string>& args,
                         const ToolPaths& tools)
{
    const std::string choicePath = path::join({dataFolder, "shortcuts-choice.txt"});

    bool add = args.size() == 2 && args[1] == kOption;
    if (!add) {
        // Any item there, whatever its content or kind, means the question
        // was answered; only its absence lets the dialog come.
        Error seen = statPath(choicePath);
        if (!seen)
            return {};
        if (seen.errnum() != ENOENT)
            return seen;
        auto answer = askToAdd(tools.scriptRunner);
        if (answer.error)
            return answer.error;
        add = answer.value;
    }

    if (Error err = makeFolders(dataFolder, 0700))
        return err;
    if (!add)
        return writeWholeFile(choicePath, "skip", 0600);

    auto installed = installInApplications(bundleFolder, homeFolder, tools.copyTool);
    if (installed.error)
        return installed.error;
    const std::string& target = installed.value;

    const std::string linkPath = path::join({homeFolder, "Desktop", "Tavrin Ruziz.app"});
    if (Error linkErr = makeSymlink(target, linkPath)) {
        // A link left by an earlier launch that names the same copy is what
        // this step would have made; anything else there is the user's and
        // stays as it is.
        auto existing = readSymlink(linkPath);
        if (existing.error || existing.value != target)
            return Error::wrap(
                "Tavrin is in Applications. The Desktop shortcut could not be created: " +
                    linkErr.text(),
                linkErr);
    }
    return writeWholeFile(choicePath, "installed", 0600);
}

} // namespace tavrin
