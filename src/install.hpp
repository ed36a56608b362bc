// Putting the running bundle into an Applications folder.
#pragma once

#include <string>

#include "error.hpp"

namespace tavrin {

// Makes sure a bundle of the running build sits in an Applications folder
// and returns its path: the running bundle itself when it already lies
// directly in one, an installed bundle with the same build stamp, or a fresh
// copy made with `copyTool` through a staging folder and an exclusive rename
// to ~/Applications/Tavrin Ruziz.app.
Result<std::string> installInApplications(const std::string& bundleFolder,
                                          const std::string& homeFolder,
                                          const std::string& copyTool);

} // namespace tavrin
