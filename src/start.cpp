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

constexpr std::string_view kCreateShortcuts = "--create-shortcuts";

constexpr std::string_view kAlertScript =
    "on run argv\n"
    "display alert (item 1 of argv) message (item 2 of argv)\n"
    "end run";

// The end of a cut message: room for its last lines, the "Log: PATH" line
// with the longest path included.
constexpr std::size_t kAlertTailMax = 16 * 1024;

// The line that stands where a message was cut, around the number of bytes
// left out; room is kept for a number of 20 digits.
constexpr std::string_view kCutBefore = "\n\n[\xE2\x80\xA6 ";
constexpr std::string_view kCutAfter = " bytes left out \xE2\x80\xA6]\n\n";
constexpr std::size_t kCutMax = kCutBefore.size() + 20 + kCutAfter.size();

bool continuationByte(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The number of bytes of the UTF-8 character that `c` begins; 1 for a byte
// that begins none.
std::size_t characterLength(char c)
{
    const auto b = static_cast<unsigned char>(c);
    if ((b & 0xE0) == 0xC0)
        return 2;
    if ((b & 0xF0) == 0xE0)
        return 3;
    if ((b & 0xF8) == 0xF0)
        return 4;
    return 1;
}

// The end of a start of `s` no longer than `at` bytes that ends with a whole
// character: before the character that `at` would split.
std::size_t startEnd(std::string_view s, std::size_t at)
{
    for (std::size_t back = 1; back <= 3 && back <= at; ++back) {
        const char c = s[at - back];
        if (!continuationByte(c))
            return characterLength(c) > back ? at - back : at;
    }
    return at; // no character begins near: not UTF-8 here, any cut will do
}

// The beginning of an end of `s` no longer than `s.size() - at` bytes that
// begins with a whole character: after the character that `at` would split.
std::size_t endBegin(std::string_view s, std::size_t at)
{
    for (int n = 0; n < 3 && at < s.size() && continuationByte(s[at]); ++n)
        ++at;
    return at;
}

} // namespace

std::string alertMessage(std::string_view text)
{
    if (text.size() <= kAlertMessageMax)
        return std::string(text);
    const std::size_t headEnd = startEnd(text, kAlertMessageMax - kAlertTailMax - kCutMax);
    const std::size_t tailBegin = endBegin(text, text.size() - kAlertTailMax);
    std::string message(text.substr(0, headEnd));
    message.append(kCutBefore)
        .append(std::to_string(tailBegin - headEnd))
        .append(kCutAfter)
        .append(text.substr(tailBegin));
    return message;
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
