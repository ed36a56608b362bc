// The once-only shortcut question and the Desktop link.
#pragma once

#include <string>

#include "error.hpp"
#include "invocation.hpp"

namespace tavrin {

// Asks once whether to add the app to Applications and the Desktop, and
// remembers the answer in the choice file; `createShortcuts` (the launcher
// was opened with "--create-shortcuts") takes the add road without asking.
Error configureShortcuts(const std::string& bundleFolder, const std::string& homeFolder,
                         const std::string& dataFolder, bool createShortcuts,
                         const ToolPaths& tools);

} // namespace tavrin
