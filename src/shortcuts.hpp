// The once-only shortcut question and the Desktop link.
#pragma once

#include <string>
#include <vector>

#include "error.hpp"
#include "invocation.hpp"

namespace tavrin {

// Asks once whether to add the app to Applications and the Desktop, and
// remembers the answer in the choice file; "--create-shortcuts" as the one
// argument takes the add road without asking.
Error configureShortcuts(const std::string& bundleFolder, const std::string& homeFolder,
                         const std::string& dataFolder, const std::vector<std::string>& args,
                         const ToolPaths& tools);

} // namespace tavrin
