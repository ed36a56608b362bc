// The launcher's start sequence and its failure alert.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "error.hpp"
#include "invocation.hpp"

namespace tavrin {

// The invocation of this process: whether its one argument is
// "--create-shortcuts", its working folder and HOME, with the executable path
// that the entry point got from the system.
Invocation processInvocation(int argc, char** argv, std::string executablePath, ToolPaths tools);

// The working folder at process start: PWD when it names the current folder
// (it may pass through symbolic links), else the system's report. Failures
// read "stat .: REASON" or "getwd: REASON".
Result<std::string> startupWorkingFolder();

// The bundle folder: three folders above the launcher's executable. A
// relative path is taken from `workingFolder`, or fails with
// `workingFolderError`.
Result<std::string> bundleFolderOf(const std::string& executablePath,
                                   const std::string& workingFolder,
                                   const Error& workingFolderError);

// The start sequence: folders, the shortcut step, the desktop launch. No
// error means the desktop application is up and reported ready.
Error start(const Invocation& invocation);

// The most bytes of a failure's text that the alert passes to the script
// runner: well below what a program's start takes on either system (one
// argument of at most 128 KiB on Linux; all arguments and the environment
// together 1 MiB on macOS), so that a report of any size shows the alert.
inline constexpr std::size_t kAlertMessageMax = 64 * 1024;

// The message of the alert for a failure's text: the text itself when it
// has at most kAlertMessageMax bytes; otherwise its start and its end (where
// the "Log: PATH" line of a desktop failure stands), each cut at the edge of
// a UTF-8 character, and between them a line that says how many bytes were
// left out, kAlertMessageMax bytes in all at most.
std::string alertMessage(std::string_view text);

// Shows a failure as a modal alert and returns once it is dismissed. Every
// outcome of the script runner is ignored: there is no one else to tell.
void launcherAlert(const std::string& scriptRunner, std::string_view title, const Error& error);

// The body of main(): the start sequence, the alert on failure, the exit
// status.
int launcherMain(const Invocation& invocation);

} // namespace tavrin
