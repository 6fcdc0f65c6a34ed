// Watches and disturbs the pair test from outside the library: this test program defines its own
// kill, raise, sem_init, sem_post, fork and sigaction, which the statically linked engine calls
// instead of the C library's. They record every signal and post into memory shared by all processes of a run, and
// on request damage the shared buffer just before a chosen signal goes out.
#ifndef COHPROBE_TESTS_ENGINE_PROBE_H
#define COHPROBE_TESTS_ENGINE_PROBE_H

#include "cohprobe.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace engine_probe {

// signal of an event that is a post of the engine's semaphore.
constexpr int kPost = 0;

struct event {
    pid_t sender;
    pid_t target;
    int signal;
    // First byte of the shared buffer when the event happened (0 without a buffer).
    uint8_t first_byte;
    // Every byte of the buffer equalled first_byte (false without a buffer).
    bool uniform;
};

struct damage {
    size_t offset;
    uint8_t value;
};

// Per process; set in a run's main process before cci_main, inherited by its sub process.
struct config {
    bool record = false;
    // Do not really send what kill is asked to send (direct handler calls in the test process).
    bool dry_kills = false;
    int damage_signal = 0; // 0: no damage
    int damage_occurrence = 1;
    std::vector<damage> damages;
    // Standard output of the sub process, set up in the fork's child branch.
    int sub_stdout_fd = -1;
    bool sub_ignores_sigquit = false;
    // Installing a handler for this signal fails with EINVAL (0: every installation works), in the
    // sub process when failing_registration_in_sub is set, else in the main process.
    int failing_registration = 0;
    bool failing_registration_in_sub = false;
    // The new sub process sends itself SIGQUIT before it has run anything of the engine.
    bool sub_quits_at_once = false;
    // Take a copy of /proc/sysvipc/shm when the first SIG_SUB_STEP_TWO goes out.
    bool list_segments_in_first_cycle = false;
    // The run process sets SIGCHLD to be ignored before cci_main, so its children are reaped by the
    // kernel as soon as they end, as in a host that does so.
    bool host_ignores_sigchld = false;
    // timer_create fails with this errno (0: it works).
    int timer_create_errno = 0;
    // kill of this signal fails with failing_kill_errno, sending nothing (0: every kill works).
    int failing_kill_signal = 0;
    int failing_kill_errno = 0;

    // ---- set-up failures and the pinning actually in force ----
    // sem_init fails with this errno (0: it works).
    int sem_init_errno = 0;
    // fork fails with this errno in the run process (0: it works).
    int fork_errno = 0;
    // Each side takes a copy of its /proc/self/status in the first cycle: the main process when it
    // sends SIG_SUB_STEP_TWO, the sub process when it sends SIG_MAIN_STEP_TWO_OK.
    bool note_status_in_first_cycle = false;
};

config &current();

constexpr size_t kMaxEvents = 8192;
constexpr size_t kListingBytes = 8192;

struct shared_state {
    std::atomic<uint32_t> event_count;
    std::atomic<uint32_t> posts;
    std::atomic<pid_t> sub_pid;
    event events[kMaxEvents];
    // Filled by the run's main process after its runs.
    int32_t result;
    int32_t stats_result;
    cci_stats stats;
    int32_t figures_result;
    cci_pair_figures figures;
    bool children_left;
    int32_t shmid;
    uint32_t listing_bytes;
    char listing[kListingBytes];
    uint32_t after_listing_bytes;
    char after_listing[kListingBytes];
    int32_t extra[16];
    // Copies of /proc/self/status (note_status_in_first_cycle).
    uint32_t main_status_bytes;
    char main_status[kListingBytes];
    uint32_t sub_status_bytes;
    char sub_status[kListingBytes];
};

// Memory shared with every process forked after the first call.
shared_state &shared();
void reset_shared();
std::vector<event> events();
// First byte of the buffer each time the given signal went out, one entry per cycle.
std::vector<uint8_t> bytes_at(const std::vector<event> &events, int sig);

// Reads a whole small file with plain system calls (usable from a signal handler).
size_t read_small_file(const char *path, char *out, size_t size);

struct segment {
    long key;
    long shmid;
    unsigned mode;
    long size;
    pid_t cpid; // the creating process
    long nattch;
};
std::vector<segment> parse_segments(const std::string &listing);

struct child_result {
    pid_t pid = 0;
    bool exited = false;
    int exit_status = -1;
    int term_signal = 0;
    bool overran = false;
    double seconds = 0;
    std::string main_output;
    std::string sub_output;
};

// Forks a run process with standard output going to a file of its own (and the sub process's to
// another), runs body there and exits with its result. watch is called in this process every few
// milliseconds while the run is going. A run longer than limit_s is killed and marked overran.
child_result run_child(const std::function<int()> &body, double limit_s, const config &probe,
                       const std::function<void(pid_t run)> &watch = nullptr);

// cci_main once in a run process, after before (if any) in that process; result, statistics,
// figures and leftover children land in shared().
child_result run_cci_main(int32_t cpux, int32_t cpuy, uint32_t runtime, const config &probe, double limit_s = 120,
                          const std::function<void(pid_t run)> &watch = nullptr,
                          const std::function<void()> &before = nullptr);

// True when this process has no child, living or dead (orphans come here: we are a subreaper).
bool no_child_left();

// The value of one "Name:\tvalue" line of a /proc/PID/status text ("" when there is none).
std::string status_field(const std::string &status, const std::string &name);

// Two CPUs this process may run on (the same one twice when only one is allowed).
std::pair<int, int> cpu_pair();

} // namespace engine_probe

#endif
