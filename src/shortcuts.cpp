#include "shortcuts.hpp"

#include <cerrno>
#include <string_view>

#include "durable.hpp"
#include "files.hpp"
#include "install.hpp"
#include "paths.hpp"
#include "process.hpp"
#include "text.hpp"

namespace tavrin {

namespace {

constexpr std::string_view kAddButton = "Add Shortcuts";

// One line: osascript runs it as given and prints the pressed button's name.
constexpr std::string_view kDialogScript =
    "button returned of (display dialog \"Add Tavrin Ruziz to Applications and create a "
    "Desktop shortcut?\" buttons {\"Skip\", \"Add Shortcuts\"} default button \"Skip\" "
    "with title \"Tavrin Ruziz\")";

// Asks the user. The runner's standard error is read only so that it cannot
// block; it belongs in no message.
Result<bool> askToAdd(const std::string& scriptRunner)
{
    Captured run = runCapturing(scriptRunner, {scriptRunner, "-e", std::string(kDialogScript)},
                                /*mergeErrors=*/false);
    if (run.error)
        return run.error;
    return trimWhiteSpace(run.output) == kAddButton;
}

// Writes the choice file, then makes it and its entry durable: it may stand
// on disk only with everything it records.
Error writeChoice(const std::string& choicePath, std::string_view choice)
{
    if (Error err = writeWholeFile(choicePath, choice, 0600))
        return err;
    if (Error err = flushPath(choicePath, Flush::Ordered))
        return err;
    return flushPath(path::parent(choicePath), Flush::ToMedium);
}

} // namespace

Error configureShortcuts(const std::string& bundleFolder, const std::string& homeFolder,
                         const std::string& dataFolder, bool createShortcuts,
                         const ToolPaths& tools)
{
    const std::string choicePath = path::join({dataFolder, "shortcuts-choice.txt"});

    bool add = createShortcuts;
    if (!add) {
        // Any item there, whatever its content or kind, means the question
        // was answered; only its absence lets the dialog come.
        Error seen = statPath(choicePath);
        if (!seen)
            return {};
        if (seen.errnum() != ENOENT)
            return seen;
        auto answer = askToAdd(tools.scriptRunner);
        if (!answer)
            return answer.error();
        add = answer.value();
    }

    if (Error err = makeFolders(dataFolder, 0700))
        return err;
    if (!add)
        return writeChoice(choicePath, "skip");

    auto installed = installInApplications(bundleFolder, homeFolder, tools.copyTool);
    if (!installed)
        return installed.error();
    const std::string& target = installed.value();

    const std::string linkPath = path::join({homeFolder, "Desktop", "Tavrin Ruziz.app"});
    if (Error linkErr = makeSymlink(target, linkPath)) {
        // A link left by an earlier launch that names the same copy is what
        // this step would have made; anything else there is the user's and
        // stays as it is.
        auto existing = readSymlink(linkPath);
        if (!existing || existing.value() != target)
            return Error::wrap(
                "Tavrin is in Applications. The Desktop shortcut could not be created: " +
                    linkErr.text(),
                linkErr);
    }
    // The link is durable before the choice file that records it is written.
    if (Error err = flushPath(path::parent(linkPath), Flush::Ordered))
        return err;
    return writeChoice(choicePath, "installed");
}

} // namespace tavrin
