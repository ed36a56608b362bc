// Starting other programs: posix_spawn by absolute path, never a shell and
// never a search along PATH.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "error.hpp"

namespace tavrin {

// The settings for starting a child process beyond its program, arguments,
// environment, folder and streams.
struct ProcessAttributes {
    // The child leads a new session of its own: it has no controlling
    // terminal and outlives the launcher's session.
    bool newSession = false;
};

struct SpawnRequest {
    std::string program;                                   // absolute path, used as it is
    std::vector<std::string> args;                         // argument 0 first
    const std::vector<std::string>* environment = nullptr; // null: the launcher's own
    std::string workingFolder;                             // empty: the launcher's own
    // Descriptors to place at 0, 1 and 2 in the child; -1 means the null
    // device. Nothing else reaches the child.
    int input = -1;
    int output = -1;
    int errors = -1;
    ProcessAttributes attributes;
};

// Starts the program. Failure: "fork/exec PROGRAM: REASON".
Result<pid_t> spawnProcess(const SpawnRequest& request);

// Waits for the child to end and reports how: no error for exit status 0,
// otherwise "exit status N" or "signal: NAME" (" (core dumped)" after it).
Error waitProcess(pid_t pid);

// The text of a wait status as waitProcess() reports it.
Error exitOutcome(int waitStatus);

// The description of a signal in lower case: "killed", "terminated",
// "abort trap" and "segmentation fault" on every system, the system's own
// words for the others.
std::string signalDescription(int signal);

// Output of a program run to its end.
struct Captured {
    Error error;        // start failure or exit outcome
    std::string output; // standard output (and standard error when merged)
    std::string errors; // standard error, when kept apart
};

// Runs the program with the null device as standard input and the launcher's
// environment and folder, reads its output to the end and waits for it. With
// `mergeErrors` both output streams go into `output` in the order written;
// otherwise standard error is collected apart. Both are drained together, so
// a program that writes much to either never blocks.
Captured runCapturing(const std::string& program, const std::vector<std::string>& args,
                      bool mergeErrors);

// The launcher's environment with `extra` appended; where a name occurs more
// than once only its last occurrence stays, at that place. Empty entries are
// dropped; an entry without "=" passes unchanged.
std::vector<std::string> environmentWith(const std::vector<std::string>& base,
                                         const std::vector<std::string>& extra);

// The launcher's own environment, in order.
std::vector<std::string> currentEnvironment();

} // namespace tavrin
