// What the driver tests share: the boards they run on, the probe's record of where the pair
// processes pinned themselves, readings of the write journal and of a run's output, and the
// fixture that starts every test on a known device and ends it with no process left behind.
#ifndef COHPROBE_TESTS_DRIVER_DRIVER_SUPPORT_H
#define COHPROBE_TESTS_DRIVER_DRIVER_SUPPORT_H

#include "common/child_process.h"
#include "common/journal_queries.h"
#include "common/monotonic_clock.h"
#include "common/stdout_capture.h"
#include "rig/rig_client.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace driver_test {

using cohprobe_test::child_process;
using cohprobe_test::child_result;

// Generous limits: a run of N seconds needs N plus its sweep pass and its teardown.
constexpr int kShortRunLimit = 90;

// The first 20 blank-separated words of a file (a node read past the rig, from the fixture as loaded).
std::vector<std::string> words_of(const std::string &path);

// A board as the tests need it: its CPUs and, per cluster, the first CPU (the one whose cpufreq
// node a cluster is driven through).
struct board {
    const char *name;
    int cpus;
    std::vector<int> cluster_first_cpus;
};

inline const board kPhone = {"phone_4_3_1", 8, {0, 4, 7}};
inline const board kFourFour = {"board_4_4", 8, {0, 4}};
// The phone as kernels since 6.0 lay it out: one package, its clusters in cluster_id.
inline const board kPhoneClusters = {"phone_4_3_1_clusters", 8, {0, 4, 7}};
// Two sockets of two clusters each, one cpufreq policy per socket.
inline const board kSocketsClusters = {"board_2_sockets_2_clusters", 8, {0, 4}};

struct frequency_range {
    std::string lowest;
    std::string highest;
};

// The first and last frequency a cluster's cpufreq policy lists, reached through one of its CPUs.
frequency_range cpufreq_range(int cpu);

// The first and last frequency a devfreq device lists.
frequency_range devfreq_range(int device);

// Where the pair processes of a run pinned themselves, from the probe's log: (main CPU, sub CPU)
// for every main process that runner forked directly.
struct pin {
    pid_t pid;
    pid_t parent;
    int cpu;
};

std::vector<pin> pins_of(const std::string &log_path);

// A single-pair run: the runner pins itself to cpux, its sub process to cpuy.
std::pair<int, int> pair_pinned_in(const std::vector<pin> &pins, pid_t runner);

// A pressure run: (main CPU, sub CPU) of every pair whose main process the runner forked.
std::multiset<std::pair<int, int>> pairs_pinned_by(const std::vector<pin> &pins, pid_t runner);

// Every pair any process started, from the probe's log: (main CPU, sub CPU) of each process
// whose child pinned itself.
std::set<std::pair<int, int>> every_pair_pinned(const std::vector<pin> &pins);

using cohprobe_test::last_write;
using cohprobe_test::writes_to;

// After a pressure run, finished or interrupted: every idle state 0-2 of every CPU was forbidden
// during the run and is allowed again, and afterwards every cluster got its full range back.
void expect_device_put_back(const std::vector<rig::JournalEntry> &journal, const board &b);

// One full pass of the sweep per cluster: locks at the lowest, highest, highest and lowest value.
void expect_swept(const std::vector<rig::JournalEntry> &journal, const board &b);

// The cpufreq policies ("policy0" ...) that a journal shows written.
std::set<std::string> policies_written(const std::vector<rig::JournalEntry> &journal);

using cohprobe_test::monotonic_ns;

// Frequency writes made after since_ns and before the idle states were allowed again: what the
// sweep still did once it had been asked to stop. A lock already begun finishes (three writes);
// a new one must not start.
size_t locks_written_after(const std::vector<rig::JournalEntry> &journal, int64_t since_ns);

// True once the sweep has written the minimum of the board's first cluster.
bool sweep_under_way(const board &b);

// The lines discovery prints on the 4 + 3 + 1 phone, source lines as '#'.
std::string discovery_lines_4_3_1();

using cohprobe_test::lines_with;

// The lines of output that are not discovery's record. A pinning warning stays: under the rig every
// CPU of the board can be pinned, whatever the machine's count (the rig puts the board's CPUs onto
// the machine's), so a warning is a failure that a test either means or has to see.
std::vector<std::string> run_lines(const std::string &output);

// The lines of a run that name one of the steps (as "[step]") or start with one of the prefixes, in
// order. Unlike lines_with, it takes lines already split and matches whole step names.
std::vector<std::string> lines_by_step_or_prefix(const std::vector<std::string> &lines,
                                                 std::initializer_list<const char *> steps,
                                                 std::initializer_list<const char *> prefixes = {});

// A line of NAME=VALUE words as the host program prints figures, from where words stand on.
using fields = std::map<std::string, long long>;
fields words_to_fields(std::istringstream &words);

// The host program's figures: by each line's first word ("run", "pair", ...), the fields of every
// line that begins with it, in order.
std::map<std::string, std::vector<fields>> printed_fields(const std::string &output);

// Where a pair's main process first and last handed its buffer over, from the probe's cycle log
// (COHPROBE_PROBE_CYCLES), on CLOCK_MONOTONIC as the journal stamps writes; by the process's pid.
struct cycle_span {
    pid_t parent = 0;
    int64_t first_ns = -1;
    int64_t last_ns = -1;
};
std::map<pid_t, cycle_span> cycle_spans_of(const std::string &log_path);

// True when the child ended by itself with exit status code.
bool exited_with(const child_result &result, int code);

// True when the child ended by signal_number.
bool killed_by(const child_result &result, int signal_number);

// Every driver test starts on the 4 + 3 + 1 phone with no faults, an empty journal and log, and a
// fresh probe log; it ends by reaping every process the run left behind, which fails the test.
class DriverTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Loads another board, with an empty journal and log.
    void use_board(const board &b);

    // The environment that preloads the probe, plus extra "NAME=value" entries.
    std::vector<std::string> probe_env(const std::vector<std::string> &extra = {}) const;

    // The cohprobe command and the host program, started with the probe preloaded.
    child_process command(const std::vector<std::string> &args, const std::vector<std::string> &extra_env = {});
    child_process host(const std::vector<std::string> &args, const std::vector<std::string> &extra_env = {});

    std::vector<pin> pins() const { return pins_of(pin_log_); }

    // A one-second pressure run of the command on board b: it passes, prints the discovery lines
    // of the board's .discovery file, pins exactly pairs, sweeps every cluster once and puts the
    // device back. Gives the run's journal, for a test's own checks.
    std::vector<rig::JournalEntry> expect_board_pressure_run(const board &b,
                                                             const std::multiset<std::pair<int, int>> &pairs);

    // The probe's environment, with the clock probe beside it: every process of the run sees its
    // monotonic clock step forward by step_s seconds 1.5 s after the start, so that a run time of
    // step_s + kTimeLeftAfterStepS ends that many seconds after the start, by itself, while a
    // shorter one ends at the step and a longer one goes on. Timers and sleeps are left alone.
    static constexpr long long kTimeLeftAfterStepS = 3;
    // Long enough for such a run on a loaded machine; a run given more time is still going then.
    static constexpr int kMonotonicStepLimitS = 40;
    std::vector<std::string> monotonic_step_env(long long step_s) const;

    // Where the clock probe notes each process that ends through _exit, and what it noted:
    // milliseconds from the command's start to the end of each, by pid.
    std::string ends_log() const { return pin_log_ + "-ends"; }
    std::map<pid_t, int64_t> ends() const;
    // Expects each process that runner started and that pinned itself (a multi-pair run's pair
    // processes, a single pair's sub process) to have ended through _exit no sooner than ms after
    // the start; how many there were.
    size_t expect_pinned_children_ended_after(pid_t runner, int64_t ms) const;

    // Pids of every process of the run: the runner and all that pinned themselves.
    std::set<pid_t> run_pids(pid_t runner) const;

    void expect_no_segment_of(pid_t runner) const;

    std::string pin_log_;
};

} // namespace driver_test

#endif
