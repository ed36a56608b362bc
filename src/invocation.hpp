// What the system hands the launcher when it starts, and the outside
// programs it was built to run. Plain data, shared by the start sequence and
// the steps it calls.
#pragma once

#include <string>

#include "error.hpp"

namespace tavrin {

// The outside programs the launcher runs, fixed when it is built.
struct ToolPaths {
    std::string scriptRunner; // osascript
    std::string copyTool;     // ditto
};

// What the system hands the launcher when it starts, read once.
struct Invocation {
    bool createShortcuts = false; // "--create-shortcuts" was the one argument
    std::string executablePath;   // as the system handed it over; may be relative
    std::string workingFolder;    // the start-up working folder; empty when unreadable
    Error workingFolderError;     // why it could not be read; needed only for a relative path
    std::string home;             // HOME; empty when unset or empty
    ToolPaths tools;
};

} // namespace tavrin
