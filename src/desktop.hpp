// Starting the desktop application and waiting for its start-up report.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "error.hpp"
#include "process.hpp"

namespace tavrin {

// Picks one of `count` (two or more) events that are ready at the same
// moment; returns an index below `count`.
using PickReady = std::function<std::size_t(std::size_t count)>;

struct LaunchTiming {
    std::chrono::nanoseconds pollInterval = std::chrono::milliseconds(50); // positive
    std::chrono::nanoseconds startDeadline = std::chrono::seconds(15);
    PickReady pickReady; // empty: a uniform random choice
};

// Starts `runtime` on `script` with the data folder as working folder, its
// output appended to the log file and the status file's path in
// TAVRIN_DESKTOP_READY_FILE, then waits for a ready or error report, the
// application's exit or the start deadline. No error means ready. The
// application is never stopped: it runs on after this returns.
Error launchDesktop(const std::string& runtime, const std::string& script,
                    const std::string& dataFolder, const ProcessAttributes& attributes,
                    const LaunchTiming& timing = {});

} // namespace tavrin
