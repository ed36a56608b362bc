// What the system hands the launcher when it starts, and the outside
// programs it was built to run. Plain data, shared by the start sequence and
// the steps it calls.
#pragma once

#include <string>
#include <vector>

#include "error.hpp"

namespace tavrin {

// The outside programs the launcher runs, fixed when it is built.
struct ToolPaths {
    std::string scriptRunner; // osascript
    std::string copyTool;     // ditto
};

// What the system hands the launcher when it starts.
struct Invocation {
    std::vector<std::string> args;     // the argument list, program path first
    std::string executablePath;        // as the system handed it over; may be relative
    Result<std::string> workingFolder; // the start-up working folder, or why there is none
    std::string home;                  // HOME; empty when unset or empty
    ToolPaths tools;
};

} // namespace tavrin
