#include "start.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "desktop.hpp"
#include "paths.hpp"
#include "process.hpp"
#include "shortcuts.hpp"

namespace tavrin {

namespace {

constexpr std::string_view kAlertScript = "on run argv\n"
                                          "display alert (item 1 of argv) message (item 2 of argv)\n"
                                          "end run";

} // namespace

Invocation processInvocation(int argc, char** argv, std::string executablePath, ToolPaths tools)
{
    const char* home = std::getenv("HOME");
    Invocation invocation{
        .args = std::vector<std::string>(argv, argv + argc),
        .executablePath = std::move(executablePath),
        .workingFolder = startupWorkingFolder(),
        .home = home != nullptr ? home : "",
        .tools = std::move(tools),
    };
    // Asked for only when the executable path is relative.
    invocation.workingFolder.allowUnchecked();
    return invocation;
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
        if (::getcwd(buf.data(), buf.size()) != nullptr) {
            buf.resize(std::char_traits<char>::length(buf.c_str()));
            return buf;
        }
        if (errno == ERANGE)
            buf.resize(buf.size() * 2);
        else if (errno != EINTR)
            return Error::message("getwd: " + systemReason(errno));
    }
}

Result<std::string> bundleFolderOf(const std::string& executablePath,
                                   const Result<std::string>& workingFolder)
{
    if (executablePath.empty())
        return Error::message("cannot find executable path");
    std::string exe = executablePath;
    if (exe.front() != '/') {
        if (!workingFolder)
            return workingFolder.error();
        exe = workingFolder.value() + "/" + exe;
    }
    return path::parent(path::parent(path::parent(exe)));
}

Error start(const Invocation& invocation)
{
    auto bundle = bundleFolderOf(invocation.executablePath, invocation.workingFolder);
    if (!bundle)
        return bundle.error();
    if (invocation.home.empty())
        return Error::message("$HOME is not defined");
    const std::string& home = invocation.home;
    const std::string dataFolder = path::join({home, "Library", "Application Support", "Tavrin"});

    if (Error err =
            configureShortcuts(bundle.value(), home, dataFolder, invocation.args, invocation.tools))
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
    request.args = {scriptRunner, "-e", std::string(kAlertScript), std::string(title), error.text()};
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
