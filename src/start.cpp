#include "start.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "desktop.hpp"
#include "paths.hpp"
#include "process.hpp"
#include "retry_after_signal.hpp"
#include "shortcuts.hpp"
#include "text.hpp"

namespace tavrin {

namespace {

constexpr std::string_view kCreateShortcuts = "--create-shortcuts";

constexpr std::string_view kAlertScript =
    "on run argv\n"
    "display alert (item 1 of argv) message (item 2 of argv)\n"
    "end run";

// The end of a cut message: room for its last lines, the "Log: PATH" line
// with the longest path included.
constexpr std::size_t kAlertTailMax = 16 * 1024;

} // namespace

std::string alertMessage(std::string_view text)
{
    return cutMiddle(text, kAlertMessageMax, kAlertTailMax);
}

Invocation processInvocation(int argc, char** argv, std::string executablePath, ToolPaths tools)
{
    const char* home = std::getenv("HOME");
    // A working folder that cannot be read matters only when the executable
    // path is relative, which the start sequence finds out: kept as it is.
    auto workingFolder = startupWorkingFolder();
    return Invocation{
        .createShortcuts = argc == 2 && argv[1] == kCreateShortcuts,
        .executablePath = std::move(executablePath),
        .workingFolder = workingFolder ? workingFolder.value() : std::string(),
        .workingFolderError = workingFolder ? Error() : workingFolder.error(),
        .home = home != nullptr ? home : "",
        .tools = std::move(tools),
    };
}

Result<std::string> startupWorkingFolder()
{
    const char* pwd = ::getenv("PWD");
    if (pwd != nullptr && pwd[0] == '/') {
        struct stat dot, named;
        if (::stat(".", &dot) != 0)
            return Error::message("stat .: " + systemReason(errno));
        if (::stat(pwd, &named) == 0 && dot.st_dev == named.st_dev && dot.st_ino == named.st_ino)
            return std::string(pwd);
    }
    std::string buf(1024, '\0');
    for (;;) {
        if (retryAfterSignal(nullptr, ::getcwd, buf.data(), buf.size()) != nullptr) {
            buf.resize(std::char_traits<char>::length(buf.c_str()));
            return buf;
        }
        if (errno != ERANGE)
            return Error::message("getwd: " + systemReason(errno));
        buf.resize(buf.size() * 2);
    }
}

Result<std::string> bundleFolderOf(const std::string& executablePath,
                                   const std::string& workingFolder,
                                   const Error& workingFolderError)
{
    if (executablePath.empty())
        return Error::message("cannot find executable path");
    std::string exe = executablePath;
    if (exe.front() != '/') {
        if (workingFolderError)
            return workingFolderError;
        exe = workingFolder + "/" + exe;
    }
    return path::parent(path::parent(path::parent(exe)));
}

Error start(const Invocation& invocation)
{
    auto bundle = bundleFolderOf(invocation.executablePath, invocation.workingFolder,
                                 invocation.workingFolderError);
    if (!bundle)
        return bundle.error();
    if (invocation.home.empty())
        return Error::message("$HOME is not defined");
    const std::string& home = invocation.home;
    const std::string dataFolder = path::join({home, "Library", "Application Support", "Tavrin"});

    if (Error err = configureShortcuts(bundle.value(), home, dataFolder, invocation.createShortcuts,
                                       invocation.tools))
        launcherAlert(invocation.tools.scriptRunner, "Tavrin shortcuts", err);

    // The application starts from the bundle that was opened, also when the
    // shortcut step has just copied it elsewhere.
    const std::string resources = path::join({bundle.value(), "Contents", "Resources"});
    ProcessAttributes attributes;
    attributes.newSession = true;
    return launchDesktop(path::join({resources, "runtime", "node"}),
                         path::join({resources, "lib", "desktop.js"}), dataFolder, attributes);
}

void launcherAlert(const std::string& scriptRunner, std::string_view title, const Error& error)
{
    SpawnRequest request;
    request.program = scriptRunner;
    request.args = {scriptRunner, "-e", std::string(kAlertScript), std::string(title),
                    alertMessage(error.text())};
    auto pid = spawnProcess(request);
    if (pid)
        (void)waitProcess(pid.value());
}

int launcherMain(const Invocation& invocation)
{
    if (Error err = start(invocation)) {
        launcherAlert(invocation.tools.scriptRunner, "Tavrin could not start", err);
        return 1;
    }
    return 0;
}

} // namespace tavrin
