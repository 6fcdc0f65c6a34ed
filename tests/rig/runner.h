// Runs one command inside the rig and supervises it and everything it starts.
#ifndef RIG_RUNNER_H
#define RIG_RUNNER_H

#include <string>
#include <vector>

namespace rig {

// Exit statuses of the rig itself, as timeout(1) and env(1) use them.
constexpr int kExitTimedOut = 124;
constexpr int kExitRigFailure = 125;
constexpr int kExitCannotExecute = 126;
constexpr int kExitNotFound = 127;

struct RunOptions {
    std::string fixture;
    std::string fixtures_root;  // empty: the fixture's parent directory
    std::string journal;        // empty: a file in a fresh temporary directory
    std::string log;            // likewise
    double timeout_seconds = 0; // 0: no limit
    double leftover_seconds = 30;
    bool keep_files = false; // keep the temporary directory (and say where it is)
    // The preloaded probe that puts the board's CPUs onto the machine's for CPU affinity; empty:
    // none (programs the machine cannot load it into, such as an emulator's guests).
    std::string cpu_map_probe;
    std::vector<std::string> command;
};

// Returns the status the rig exits with: the command's own, 128 + signal when a signal ended
// it, or one of the statuses above. Throws std::runtime_error for a failure of the rig itself
// (the command is then not started, or its result is not to be trusted); the caller reports it
// and exits with kExitRigFailure.
int run_rig(const RunOptions &options);

} // namespace rig

#endif
