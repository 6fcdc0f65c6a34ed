// The DVFS storm and its steppers.
//
// Each stepper holds its policy's two limit nodes open for the whole storm: a node write through
// the path (canonicalise, open, write, close) costs a dozen calls, and on a fast policy those
// calls, not the kernel, would set the pace. Everything the storm needs of a node is read, and
// every limit node opened, before the first write, so that a storm refused for a missing or
// unreadable node has changed nothing.
#include "dvfs/freq_storm.h"

#include "base/local_time.h"
#include "base/node.h"
#include "base/path_size.h"
#include "base/run_lock.h"
#include "base/stop_request.h"
#include "cohprobe.h"
#include "cohprobe_log.h"
#include "dvfs/change_record.h"
#include "dvfs/end_guardian.h"
#include "dvfs/end_plan.h"
#include "dvfs/freq_backend.h"
#include "dvfs/freq_storm_dwell.h"
#include "dvfs/freq_storm_stats.h"
#include "dvfs/freq_storm_walk.h"
#include "dvfs/freq_text.h"
#include "dvfs/idle_switch.h"
#include "securec.h"
#include "thermal/thermal.h"

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char log_unit[] = "cpu_dvfs";

} // namespace

namespace cohprobe {
namespace {

constexpr char kStormTag[] = "dvfs_storm_ap";
// A stepper looks at the storm's end at least this often, whatever its dwell, so that a stop is
// answered within this time.
constexpr int64_t kStopSliceUsec = 50000;
// A page: the kernel prints no sysfs attribute longer than this.
constexpr size_t kStatsTextSize = 4096;

static_assert(sizeof(dvfs_storm_policy_figures) == 72, "the layout the header gives");
static_assert(offsetof(dvfs_storm_policy_figures, first_cpu) == 32, "the layout the header gives");
static_assert(offsetof(dvfs_storm_policy_figures, result) == 68, "the layout the header gives");
static_assert(sizeof(dvfs_storm_figures) == 608, "the layout the header gives");
static_assert(offsetof(dvfs_storm_figures, temp_known) == 600, "the layout the header gives");
static_assert(offsetof(dvfs_storm_figures, policies) == 24, "the layout the header gives");
static_assert(kStormPoints == kFreqListSlots, "a policy walks what a list keeps");

struct storm_policy {
    char dir[kKeptPathSize]; // the policy's directory, links resolved
    int first_cpu;
    size_t points;
    uint32_t freq[kStormPoints];
    freq_text text[kStormPoints];
    uint32_t found_min;
    freq_text found_min_text;
    freq_text found_max_text;
    storm_dwell dwell;
    storm_walk walk;
    int min_fd;
    int max_fd;
    bool started; // its thread runs (or ran) and must be joined
    pthread_t thread;
    // Written by the stepper alone until it is joined.
    bool crossed[kStormPoints][kStormPoints];
    bool counted;
    uint64_t total_before;
    bool table_before;
    trans_counts before;
    dvfs_storm_policy_figures *figures;
};

struct storm_run {
    storm_policy policy[COHPROBE_STORM_POLICY_SLOTS];
    size_t count;
    bool over; // read and written through the atomic builtins
    int64_t start_usec;
    int64_t end_usec;
};

// One storm at a time holds the device, so one record serves it; the figures outlive it.
storm_run g_run;
dvfs_storm_figures g_figures;
bool g_figures_started = false;

void add(uint64_t &field, uint64_t value)
{
    (void)__atomic_fetch_add(&field, value, __ATOMIC_RELAXED);
}

uint64_t load(uint64_t &field)
{
    return __atomic_load_n(&field, __ATOMIC_RELAXED);
}

void set_state(int32_t state)
{
    __atomic_store_n(&g_figures.state, state, __ATOMIC_RELEASE);
}

// An optional node (the latency, the statistics), read without a report when it is not there:
// the kernel leaves them out freely. The length read, or -1.
ssize_t read_optional(const char *path, char *text, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return -1;
    }
    ssize_t got = read(fd, text, size - 1);
    (void)close(fd);
    if (got >= 0) {
        text[got] = '\0';
    }
    return got;
}

bool format_policy_node(const storm_policy &policy, const char *node, path_buffer &path)
{
    int ret = snprintf_s(path, sizeof(path), sizeof(path) - 1, "%s/%s", policy.dir, node);
    if (ret < 0) {
        COHPROBE_REPORT(kStormTag, "snprintf err = %d\n", ret);
        return false;
    }
    return true;
}

// ---- finding the policies -------------------------------------------------------------------------

// Adds the policy of cpu, when it has one. 0, or -1 (reported) when it does not fit.
int32_t note_policy_of(storm_run &run, int cpu)
{
    path_buffer path = {};
    int ret = snprintf_s(path, sizeof(path), sizeof(path) - 1, "/sys/devices/system/cpu/cpu%d/cpufreq", cpu);
    if (ret < 0) {
        COHPROBE_REPORT(kStormTag, "snprintf err = %d\n", ret);
        return -1;
    }
    char canonical[kNodePathSize] = {};
    // A CPU without cpufreq has no policy to step.
    if (access(path, F_OK) != 0 || realpath(path, canonical) == nullptr) {
        return 0;
    }
    for (size_t i = 0; i < run.count; ++i) {
        if (strcmp(run.policy[i].dir, canonical) == 0) {
            if (cpu < run.policy[i].first_cpu) {
                run.policy[i].first_cpu = cpu;
            }
            return 0;
        }
    }
    if (run.count == COHPROBE_STORM_POLICY_SLOTS) {
        COHPROBE_REPORT(kStormTag, "more than %u cpufreq policies, storm refused\n",
                        static_cast<unsigned>(COHPROBE_STORM_POLICY_SLOTS));
        return -1;
    }
    storm_policy &policy = run.policy[run.count];
    if (strnlen(canonical, sizeof(policy.dir)) == sizeof(policy.dir)) {
        COHPROBE_REPORT(kStormTag, "policy directory %s too long, storm refused\n", canonical);
        return -1;
    }
    (void)memcpy(policy.dir, canonical, strlen(canonical) + 1);
    policy.first_cpu = cpu;
    ++run.count;
    return 0;
}

// Every policy of the CPUs of the present clusters, by first CPU. 0, or -1 after a report.
int32_t find_policies(storm_run &run)
{
    for (int i = 0; i < COHPROBE_CLUSTER_SLOTS; ++i) {
        if (g_cpu_topo_config.has_cluster[i] == 0) {
            continue;
        }
        uint32_t first = g_cpu_topo_config.coreid_start[i];
        for (uint32_t cpu = first; cpu < first + g_cpu_topo_config.core_num[i] && cpu <= INT_MAX; ++cpu) {
            if (note_policy_of(run, static_cast<int>(cpu)) != 0) {
                return -1;
            }
        }
    }
    for (size_t i = 1; i < run.count; ++i) {
        for (size_t j = i; j > 0 && run.policy[j].first_cpu < run.policy[j - 1].first_cpu; --j) {
            storm_policy moved = run.policy[j];
            run.policy[j] = run.policy[j - 1];
            run.policy[j - 1] = moved;
        }
    }
    return 0;
}

// ---- what a policy is found with ----------------------------------------------------------------

bool read_limit(const storm_policy &policy, const char *node, uint32_t &value, freq_text &text)
{
    path_buffer path = {};
    if (!format_policy_node(policy, node, path)) {
        return false;
    }
    char read_text[kFreqTextSize] = {};
    int32_t bytes = -1;
    uint64_t number = 0;
    if (read_node_error(path, read_text, sizeof(read_text) - 1, bytes) != 0 ||
        !parse_printed_number(read_text, number) || number > UINT32_MAX) {
        COHPROBE_REPORT(kStormTag, "node %s holds no frequency, storm refused\n", path);
        return false;
    }
    value = static_cast<uint32_t>(number);
    return format_freq(text, value) >= 0;
}

int open_limit(const storm_policy &policy, const char *node)
{
    path_buffer path = {};
    if (!format_policy_node(policy, node, path)) {
        return -1;
    }
    // The directory is canonical already; the node itself must be the attribute, not a link.
    int fd = open(path, O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        COHPROBE_REPORT(kStormTag, "node %s open fail errno %d, storm refused\n", path, errno);
    }
    return fd;
}

storm_dwell dwell_of(const storm_policy &policy, uint32_t dwell_usec)
{
    path_buffer path = {};
    char text[kFreqTextSize] = {};
    bool read = dwell_usec == 0 && format_policy_node(policy, "cpuinfo_transition_latency", path) &&
                read_optional(path, text, sizeof(text)) >= 0;
    return choose_storm_dwell(dwell_usec, read ? text : nullptr);
}

// The list, the limits found, the dwell and the open limit nodes of a policy. 0, or -1 after a
// report: the storm is refused before it writes.
int32_t prepare_policy(storm_policy &policy, uint32_t dwell_usec)
{
    uint32_t row[COHPROBE_FREQ_SLOTS] = {};
    int32_t count = get_available_freq(cpufreq_backend, policy.first_cpu, row);
    if (count < 1) {
        COHPROBE_REPORT(kStormTag, "%s has no usable frequency list, storm refused\n", policy.dir);
        return -1;
    }
    policy.points = static_cast<size_t>(count);
    for (size_t i = 0; i < policy.points; ++i) {
        policy.freq[i] = row[i];
        if (format_freq(policy.text[i], row[i]) < 0) {
            return -1;
        }
    }
    uint32_t found_max = 0;
    if (!read_limit(policy, "scaling_min_freq", policy.found_min, policy.found_min_text) ||
        !read_limit(policy, "scaling_max_freq", found_max, policy.found_max_text)) {
        return -1;
    }
    policy.dwell = dwell_of(policy, dwell_usec);
    make_storm_walk(policy.points, policy.walk);
    if (policy.walk.steps == 0) {
        // One operating point has no transition to make: the policy is left as it is.
        return 0;
    }
    policy.min_fd = open_limit(policy, "scaling_min_freq");
    policy.max_fd = policy.min_fd < 0 ? -1 : open_limit(policy, "scaling_max_freq");
    return policy.max_fd < 0 ? -1 : 0;
}

bool is_stepped(const storm_policy &policy)
{
    return policy.walk.steps != 0;
}

void close_limits(storm_run &run)
{
    for (size_t i = 0; i < run.count; ++i) {
        int *const fds[] = {&run.policy[i].min_fd, &run.policy[i].max_fd};
        for (int *fd : fds) {
            if (*fd >= 0) {
                (void)close(*fd);
                *fd = -1;
            }
        }
    }
}

// ---- the kernel's own counts --------------------------------------------------------------------

bool read_total_trans(const storm_policy &policy, uint64_t &total)
{
    path_buffer path = {};
    char text[kFreqTextSize] = {};
    return format_policy_node(policy, "stats/total_trans", path) && read_optional(path, text, sizeof(text)) >= 0 &&
           parse_printed_number(text, total);
}

bool read_trans_table(const storm_policy &policy, trans_counts &counts)
{
    path_buffer path = {};
    char text[kStatsTextSize] = {};
    if (!format_policy_node(policy, "stats/trans_table", path)) {
        return false;
    }
    ssize_t got = read_optional(path, text, sizeof(text));
    return got > 0 && parse_trans_table(text, static_cast<size_t>(got), policy.freq, policy.points, counts);
}

void read_stats_before(storm_policy &policy)
{
    policy.counted = read_total_trans(policy, policy.total_before);
    policy.table_before = read_trans_table(policy, policy.before);
}

uint32_t pairs_stepped(const storm_policy &policy)
{
    uint32_t crossed = 0;
    for (size_t i = 0; i < policy.points; ++i) {
        for (size_t j = 0; j < policy.points; ++j) {
            crossed += policy.crossed[i][j] ? 1 : 0;
        }
    }
    return crossed;
}

// The kernel's counts since the storm began, as they stand now. A host (the runner's timeline)
// reads them while the storm runs, so they are stored one field at a time, the source last: a
// reader that sees the source sees the count it belongs to. Gives whether the table was read.
bool publish_kernel_counts(const storm_policy &policy)
{
    dvfs_storm_policy_figures &figures = *policy.figures;
    uint64_t total_now = 0;
    if (policy.counted && read_total_trans(policy, total_now) && total_now >= policy.total_before) {
        __atomic_store_n(&figures.kernel_transitions, total_now - policy.total_before, __ATOMIC_RELAXED);
        __atomic_store_n(&figures.kernel_counted, 1, __ATOMIC_RELEASE);
    }
    trans_counts now = {};
    if (!policy.table_before || !read_trans_table(policy, now)) {
        return false;
    }
    __atomic_store_n(&figures.pairs_crossed, pairs_crossed_between(policy.before, now, policy.points),
                     __ATOMIC_RELAXED);
    __atomic_store_n(&figures.pairs_source, static_cast<int32_t>(DVFS_STORM_PAIRS_TRANS_TABLE), __ATOMIC_RELEASE);
    return true;
}

void count_after(storm_policy &policy)
{
    if (!publish_kernel_counts(policy)) {
        // No table to read: the steps the storm made stand for it. The steppers have ended, so
        // their marks are settled.
        dvfs_storm_policy_figures &figures = *policy.figures;
        __atomic_store_n(&figures.pairs_crossed, pairs_stepped(policy), __ATOMIC_RELAXED);
        __atomic_store_n(&figures.pairs_source, static_cast<int32_t>(DVFS_STORM_PAIRS_STEPS), __ATOMIC_RELEASE);
    }
}

// ---- the stepper --------------------------------------------------------------------------------

bool storm_over()
{
    return __atomic_load_n(&g_run.over, __ATOMIC_ACQUIRE) || monotonic_usec() >= g_run.end_usec;
}

// Sleeps the dwell, in slices short enough to see the storm's end; false once it is over.
bool hold(uint32_t usec)
{
    const int64_t until = monotonic_usec() + usec;
    while (!storm_over()) {
        int64_t left = until - monotonic_usec();
        if (left <= 0) {
            return true;
        }
        left = left < kStopSliceUsec ? left : kStopSliceUsec;
        struct timespec pause = {static_cast<time_t>(left / kUsecPerSec),
                                 static_cast<long>(left % kUsecPerSec) * 1000L};
        (void)nanosleep(&pause, nullptr);
    }
    return false;
}

// One write to a limit node held open: a sysfs store takes each write whole, whatever the offset.
int write_limit(int fd, const freq_text &text)
{
    size_t length = strlen(text);
    ssize_t written = pwrite(fd, text, length, 0);
    if (written < 0) {
        return errno;
    }
    return static_cast<size_t>(written) == length ? 0 : EIO;
}

// Both limits to point to, in the order that never leaves the minimum above the maximum. The
// number of its writes that were taken.
unsigned make_step(storm_policy &policy, uint32_t &current_min, size_t to)
{
    dvfs_storm_policy_figures &figures = *policy.figures;
    add(figures.steps_asked, 1);
    const uint32_t target = policy.freq[to];
    const bool max_first = storm_limit_order(current_min, target) == limit_order::max_first;
    const bool writes_max[] = {max_first, !max_first};
    unsigned taken = 0;
    for (bool maximum : writes_max) {
        int error = write_limit(maximum ? policy.max_fd : policy.min_fd, policy.text[to]);
        if (error != 0) {
            add(figures.refused_writes, 1);
            int32_t none = 0;
            (void)__atomic_compare_exchange_n(&figures.first_refused_errno, &none, error, false, __ATOMIC_SEQ_CST,
                                              __ATOMIC_SEQ_CST);
            continue;
        }
        ++taken;
        // A maximum below the minimum brings the minimum down with it where the kernel takes it.
        if (!maximum || target < current_min) {
            current_min = target;
        }
    }
    if (taken == 2) {
        add(figures.steps_made, 1);
    }
    return taken;
}

void *run_stepper(void *argument)
{
    storm_policy &policy = *static_cast<storm_policy *>(argument);
    uint32_t current_min = policy.found_min;
    // The first step leaves the limits found for the walk's start. A policy that takes none of
    // its writes refuses the storm: stepping it on would only repeat the refusal.
    if (make_step(policy, current_min, policy.walk.point[0]) == 0) {
        policy.figures->result = -1;
        return nullptr;
    }
    size_t at = 0;
    while (hold(policy.dwell.usec)) {
        const size_t from = policy.walk.point[at];
        const size_t to = policy.walk.point[at + 1];
        if (make_step(policy, current_min, to) == 2) {
            policy.crossed[from][to] = true;
        }
        at = at + 1 == policy.walk.steps ? 0 : at + 1;
    }
    return nullptr;
}

// Starts a thread per stepped policy, the stop signals held back so that they reach the run's
// own thread. 0, or -1 after a report (the threads started are stopped again by the caller).
int32_t start_steppers(storm_run &run)
{
    sigset_t previous;
    stop_request_hold(&previous);
    int32_t result = 0;
    for (size_t i = 0; i < run.count && result == 0; ++i) {
        storm_policy &policy = run.policy[i];
        if (!is_stepped(policy)) {
            continue;
        }
        int error = pthread_create(&policy.thread, nullptr, run_stepper, &policy);
        if (error != 0) {
            COHPROBE_REPORT(kStormTag, "stepper of %s not started, errno %d\n", policy.dir, error);
            result = -1;
            continue;
        }
        policy.started = true;
    }
    stop_request_release(&previous);
    return result;
}

void stop_steppers(storm_run &run)
{
    __atomic_store_n(&run.over, true, __ATOMIC_RELEASE);
    for (size_t i = 0; i < run.count; ++i) {
        if (run.policy[i].started) {
            (void)pthread_join(run.policy[i].thread, nullptr);
            run.policy[i].started = false;
        }
    }
}

// Until the time is up or a stop is asked for; the steppers see the end in their own holds.
// The storm heats the device: its highest reading goes into the figures. A zone that gives no
// reading reports each time it is asked, so once one fails the storm asks no more until its end.
bool note_temperature()
{
    int32_t reading = 0;
    if (highest_temp_as_recorded(&reading) != 0) {
        return false;
    }
    if (g_figures.temp_known == 0 || reading > g_figures.temp_highest) {
        __atomic_store_n(&g_figures.temp_highest, reading, __ATOMIC_RELAXED);
    }
    __atomic_store_n(&g_figures.temp_known, 1, __ATOMIC_RELAXED);
    return true;
}

// The kernel's counts so far, once a second beside the temperature: a host that follows the storm
// sees the transitions the kernel made, not only the ones asked.
void count_so_far(const storm_run &run)
{
    for (size_t i = 0; i < run.count; ++i) {
        if (is_stepped(run.policy[i])) {
            (void)publish_kernel_counts(run.policy[i]);
        }
    }
}

void wait_out(const storm_run &run)
{
    bool readable = note_temperature();
    int64_t next_reading = monotonic_usec() + kUsecPerSec;
    while (!stop_requested()) {
        int64_t now = monotonic_usec();
        if (now >= next_reading) {
            if (readable) {
                readable = note_temperature();
            }
            count_so_far(run);
            next_reading = now + kUsecPerSec;
        }
        int64_t left = run.end_usec - now;
        if (left <= 0) {
            return;
        }
        left = left < kStopSliceUsec ? left : kStopSliceUsec;
        struct timespec pause = {0, static_cast<long>(left) * 1000L};
        (void)nanosleep(&pause, nullptr);
    }
}

// ---- the run ------------------------------------------------------------------------------------

// The idle states allowed again, then every stepped policy's limits as they were found. Into a
// plan, the writes go there and the device is left alone.
int32_t end_storm(const storm_run &run, node_writer writer)
{
    int32_t result = switch_cpuidle(0, writer) != 0 ? -1 : 0;
    for (size_t i = 0; i < run.count; ++i) {
        const storm_policy &policy = run.policy[i];
        if (!is_stepped(policy)) {
            continue;
        }
        window_outcome outcome = {};
        if (set_freq_window(cpufreq_backend, policy.first_cpu, policy.found_min_text, policy.found_max_text, writer,
                            refusal_report::run_end, &outcome) != 0 ||
            outcome.refused != 0) {
            result = -1;
        }
    }
    return result;
}

// One line per policy whose writes were refused; -1 when there was any.
int32_t report_refusals(const storm_run &run)
{
    int32_t result = 0;
    for (size_t i = 0; i < run.count; ++i) {
        const dvfs_storm_policy_figures &figures = *run.policy[i].figures;
        if (figures.result != 0) {
            COHPROBE_REPORT(kStormTag, "%s took none of the storm's writes (errno %d), stepped no further\n",
                            run.policy[i].dir, figures.first_refused_errno);
            result = -1;
        } else if (figures.refused_writes != 0) {
            COHPROBE_REPORT(kStormTag, "%s: %llu writes of the storm refused, the first with errno %d\n",
                            run.policy[i].dir, static_cast<unsigned long long>(figures.refused_writes),
                            figures.first_refused_errno);
            result = -1;
        }
    }
    return result;
}

void reset_run(storm_run &run)
{
    for (storm_policy &policy : run.policy) {
        policy = {};
        policy.min_fd = -1;
        policy.max_fd = -1;
    }
    run.count = 0;
    __atomic_store_n(&run.over, false, __ATOMIC_RELAXED);
    __atomic_store_n(&run.start_usec, static_cast<int64_t>(0), __ATOMIC_SEQ_CST);
    g_figures = {};
    g_figures.version = COHPROBE_STORM_FIGURES_VERSION;
    g_figures.result = -1;
    set_state(DVFS_STORM_RUNNING);
    g_figures_started = true;
}

// The figures of each policy as found, before a stepper counts into them.
void describe_policies(storm_run &run)
{
    g_figures.policy_count = static_cast<uint32_t>(run.count);
    for (size_t i = 0; i < run.count; ++i) {
        storm_policy &policy = run.policy[i];
        policy.figures = &g_figures.policies[i];
        dvfs_storm_policy_figures &figures = *policy.figures;
        figures.first_cpu = policy.first_cpu;
        figures.points = static_cast<uint32_t>(policy.points);
        figures.dwell_usec = policy.dwell.usec;
        figures.dwell_source = policy.dwell.source;
        figures.pairs_total = static_cast<uint32_t>(policy.walk.steps);
    }
}

// The storm from its first write to its end, once its end is guarded. put_back says whether the
// device took every write that puts back what the storm changed.
int32_t storm_and_end(storm_run &run, uint32_t seconds, bool &put_back)
{
    // A forbidding pass that is refused allows again what it had forbidden.
    if (forbid_idle_states_for_run() != 0) {
        put_back = false;
        return -1;
    }
    for (size_t i = 0; i < run.count; ++i) {
        if (is_stepped(run.policy[i])) {
            read_stats_before(run.policy[i]);
        }
    }
    __atomic_store_n(&run.start_usec, monotonic_usec(), __ATOMIC_SEQ_CST);
    run.end_usec = __atomic_load_n(&run.start_usec, __ATOMIC_SEQ_CST) + static_cast<int64_t>(seconds) * kUsecPerSec;
    int32_t started = start_steppers(run);
    if (started == 0) {
        wait_out(run);
    }
    stop_steppers(run);
    __atomic_store_n(&g_figures.elapsed_usec, monotonic_usec() - run.start_usec, __ATOMIC_SEQ_CST);
    if (g_figures.temp_known != 0) {
        (void)note_temperature();
    }
    close_limits(run);
    for (size_t i = 0; i < run.count; ++i) {
        if (is_stepped(run.policy[i])) {
            count_after(run.policy[i]);
        }
    }
    int32_t refusals = report_refusals(run);
    int32_t end = end_storm(run, node_writer::device());
    put_back = end == 0;
    return started != 0 || refusals != 0 || end != 0 ? -1 : 0;
}

bool any_stepped(const storm_run &run)
{
    for (size_t i = 0; i < run.count; ++i) {
        if (is_stepped(run.policy[i])) {
            return true;
        }
    }
    return false;
}

// With the device and the stop guard held. The state it ends in goes into the figures.
int32_t run_storm(storm_run &run, uint32_t seconds, uint32_t dwell_usec, int32_t &state)
{
    state = DVFS_STORM_REFUSED;
    // Under the device lock, so that a record found is no live run's: a run that died with its
    // guardian left it, and the limits found below must be the device's own, not that run's.
    if (put_back_change_record(log_unit) == found_record::unreadable) {
        return -1;
    }
    if (find_policies(run) != 0) {
        return -1;
    }
    for (size_t i = 0; i < run.count; ++i) {
        if (prepare_policy(run.policy[i], dwell_usec) != 0) {
            close_limits(run);
            return -1;
        }
    }
    describe_policies(run);
    if (!any_stepped(run)) {
        state = DVFS_STORM_NO_CPUFREQ;
        idle_figures_no_cpufreq();
        // Nothing to step; the storm still takes its time, as the sweep does, for the pairs beside it.
        (void)sleep(seconds);
        return 0;
    }
    if (stop_requested()) {
        close_limits(run);
        return -1;
    }
    note_idle_states_before_run();
    write_plan plan = {};
    (void)end_storm(run, node_writer::into(plan));
    if (plan.overflow) {
        COHPROBE_REPORT(kStormTag, "the storm's end does not fit its guardian's %u steps, storm refused\n",
                        static_cast<unsigned>(kPlanSteps));
        close_limits(run);
        return -1;
    }
    // Written down before the first write: should the storm die together with its guardian, the
    // next run or the repair puts the device back from it.
    const char *record = nullptr;
    if (plan.count != 0) {
        if (write_change_record(log_unit, plan) != 0) {
            close_limits(run);
            return -1;
        }
        record = change_record_path();
    }
    end_guardian guardian;
    if (start_end_guardian(log_unit, plan, record, guardian) != 0) {
        if (record != nullptr) {
            remove_change_record();
        }
        close_limits(run);
        return -1;
    }
    state = DVFS_STORM_DONE;
    bool put_back = false;
    int32_t result = storm_and_end(run, seconds, put_back);
    // An end the device did not take whole leaves the record for the next run to try again.
    if (record != nullptr && put_back) {
        remove_change_record();
    }
    dismiss_end_guardian(guardian);
    return result;
}

} // namespace

int32_t storm_held_device(uint32_t seconds, uint32_t dwell_usec)
{
    reset_run(g_run);
    int32_t state = DVFS_STORM_REFUSED;
    int32_t result = run_storm(g_run, seconds, dwell_usec, state);
    forget_idle_states_before_run();
    if (stop_requested()) {
        result = -1;
        state = state == DVFS_STORM_DONE ? DVFS_STORM_STOPPED : state;
    }
    g_figures.result = result;
    set_state(state);
    return result;
}

int32_t dvfs_storm(uint32_t seconds, uint32_t dwell_usec)
{
    if (run_lock_acquire(log_unit, kStormTag) != 0) {
        reset_run(g_run);
        set_state(DVFS_STORM_REFUSED);
        return -1;
    }
    stop_request_install();
    int32_t result = storm_held_device(seconds, dwell_usec);
    run_lock_release();
    stop_request_finish();
    return result;
}

bool read_storm_figures(dvfs_storm_figures &figures)
{
    if (!g_figures_started) {
        return false;
    }
    int32_t state = __atomic_load_n(&g_figures.state, __ATOMIC_ACQUIRE);
    figures = {};
    figures.version = g_figures.version;
    figures.state = state;
    figures.result = state == DVFS_STORM_RUNNING ? -1 : g_figures.result;
    figures.policy_count = g_figures.policy_count;
    int64_t start_usec = __atomic_load_n(&g_run.start_usec, __ATOMIC_SEQ_CST);
    figures.elapsed_usec = state == DVFS_STORM_RUNNING && start_usec != 0
                               ? monotonic_usec() - start_usec
                               : __atomic_load_n(&g_figures.elapsed_usec, __ATOMIC_SEQ_CST);
    for (size_t i = 0; i < COHPROBE_STORM_POLICY_SLOTS; ++i) {
        dvfs_storm_policy_figures &to = figures.policies[i];
        dvfs_storm_policy_figures &from = g_figures.policies[i];
        to = {};
        to.steps_asked = load(from.steps_asked);
        to.steps_made = load(from.steps_made);
        to.refused_writes = load(from.refused_writes);
        to.first_refused_errno = __atomic_load_n(&from.first_refused_errno, __ATOMIC_RELAXED);
        // The kernel's counts so far, each with its mark read first: a mark seen set has its
        // count stored before it.
        to.kernel_counted = __atomic_load_n(&from.kernel_counted, __ATOMIC_ACQUIRE);
        to.kernel_transitions = load(from.kernel_transitions);
        to.pairs_source = __atomic_load_n(&from.pairs_source, __ATOMIC_ACQUIRE);
        to.pairs_crossed = __atomic_load_n(&from.pairs_crossed, __ATOMIC_RELAXED);
        // The description is written before the steppers start; the result after they end.
        to.first_cpu = from.first_cpu;
        to.points = from.points;
        to.dwell_usec = from.dwell_usec;
        to.dwell_source = from.dwell_source;
        to.pairs_total = from.pairs_total;
        if (state != DVFS_STORM_RUNNING) {
            to.result = from.result;
        }
    }
    figures.temp_known = __atomic_load_n(&g_figures.temp_known, __ATOMIC_RELAXED);
    figures.temp_highest = __atomic_load_n(&g_figures.temp_highest, __ATOMIC_RELAXED);
    return true;
}

} // namespace cohprobe

extern "C" int32_t dvfs_storm_ap(uint32_t seconds, uint32_t dwell_usec)
{
    return cohprobe::dvfs_storm(seconds, dwell_usec);
}

extern "C" int32_t get_dvfs_storm_figures(dvfs_storm_figures *figures)
{
    if (figures == nullptr) {
        COHPROBE_REPORT("get_dvfs_storm_figures", "invalid param\n");
        return -1;
    }
    return cohprobe::read_storm_figures(*figures) ? 0 : -1;
}
