// The pair coherency engine: two processes pinned to two CPUs hand a 1024-byte System V buffer to
// each other with real-time signals, each filling it with a pattern and checking what the other
// side wrote. All the work of a cycle runs in the two processes' signal handlers.
#include "engine/cohprobe_process.h"

#include "base/local_time.h"
#include "base/signal_hold.h"
#include "cohprobe.h"
#include "cohprobe_log.h"
#include "engine/cycle_wait_bound.h"
#include "engine/pair_report.h"
#include "engine/pair_test.h"
#include "securec.h"

#include <cerrno>
#include <csignal>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// The segment calls are made by number so that the library imports no System V symbol: the
// target's C library does not have to provide them.
#if defined(__aarch64__)
static_assert(SYS_shmget == 194 && SYS_shmctl == 195 && SYS_shmat == 196 && SYS_shmdt == 197,
              "AArch64 System V shared-memory call numbers");
#endif

namespace cohprobe {

cci_info g_info = {
    {0x5A, 0xA5, 0x3C, 0x0F, 0x00, 0x00, 0x00, 0x00}, nullptr, 0, 0, 0, 0, 0, 0, {},
};
handshake_marks *g_marks = nullptr;

} // namespace cohprobe

namespace {

using namespace cohprobe;

constexpr const auto &log_unit = kEngineLogUnit;

constexpr uint32_t kCpuSetBits = 1024;
static_assert(sizeof(cpu_set_t) * 8 == kCpuSetBits, "the pinning set is 1024 bits (128 bytes)");
constexpr size_t kRandomEntries = kPatternCount / 2;
constexpr int kSegmentMode = 0644;
// Time the sub process gets to pin itself before the first cycle.
constexpr useconds_t kSettleUs = 300000;
// The run time is looked at after every 10th cycle only, so the clock costs nothing per cycle.
constexpr uint32_t kCyclesPerTimeCheck = 10;
constexpr unsigned int kSubSleepSec = 100;
constexpr int kTeardownPolls = 100;
constexpr useconds_t kTeardownPollUs = 200000;

constexpr int kMainSignals[] = {SIG_MAIN_START, SIG_MAIN_STEP_TWO_OK, SIG_MAIN_STEP_TWO_FAIL, SIG_MAIN_STEP_FOUR_OK,
                                SIG_MAIN_STEP_FOUR_FAIL};
constexpr int kSubSignals[] = {SIG_SUB_STEP_TWO, SIG_SUB_STEP_FOUR, SIGQUIT};
// Each side also takes the other side's signals, so that one sent to the wrong process is dropped
// and counted instead of ending it by its default action.
constexpr int kSubStepSignals[] = {SIG_SUB_STEP_TWO, SIG_SUB_STEP_FOUR};
constexpr int kSubHeldSignals[] = {SIG_SUB_STEP_TWO,      SIG_SUB_STEP_FOUR,      SIGQUIT,
                                   SIG_MAIN_START,        SIG_MAIN_STEP_TWO_OK,   SIG_MAIN_STEP_TWO_FAIL,
                                   SIG_MAIN_STEP_FOUR_OK, SIG_MAIN_STEP_FOUR_FAIL};

// Figures of the last cci_main, for get_cci_last_stats.
struct last_run {
    bool valid;
    cci_stats stats;
};
last_run g_last_run = {};

// Protocol signals of this process's pair test that came from outside the pair and were dropped,
// one count per signal: a handler is never interrupted by its own signal, so each count has one
// writer at a time and needs no read-modify-write atomics (on AArch64 those call into a C library
// function that musl does not have).
// SIGQUIT has the slot after the seven real-time signals.
constexpr int kLowestProtocolSignal = SIG_SUB_STEP_FOUR;
constexpr int kHighestProtocolSignal = SIG_MAIN_START;
constexpr size_t kCountSlots = kHighestProtocolSignal - kLowestProtocolSignal + 2;
volatile sig_atomic_t g_foreign_counts[kCountSlots] = {};
volatile sig_atomic_t g_first_foreign_sender = 0;
// Signals that came without a sender, and those of them that were the partner's step.
volatile sig_atomic_t g_anonymous_counts[kCountSlots] = {};
volatile sig_atomic_t g_anonymous_taken_counts[kCountSlots] = {};

// A send of the handshake that the kernel refused, noted by the main process's handler for its
// cycle loop (0: none).
volatile sig_atomic_t g_failed_send_signal = 0;
volatile sig_atomic_t g_failed_send_pid = 0;
volatile sig_atomic_t g_failed_send_errno = 0;

sigset_t protocol_signals()
{
    sigset_t set = signal_set(kMainSignals);
    (void)sigaddset(&set, SIG_SUB_STEP_TWO);
    (void)sigaddset(&set, SIG_SUB_STEP_FOUR);
    return set;
}

// A CPU number outside the set leaves it empty, so the kernel refuses it. So it does for a CPU
// that is absent, offline or outside the process's cpuset (EINVAL): a side that is not where the
// pair names it tests nothing of that pair, so the caller warns and the pair test fails.
int pin_to_cpu(pid_t pid, int32_t cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (static_cast<uint32_t>(cpu) < kCpuSetBits) {
        CPU_SET(static_cast<uint32_t>(cpu), &set);
    }
    return sched_setaffinity(pid, sizeof(set), &set);
}

// Handlers interrupt code that may be about to read errno.
class errno_keeper {
public:
    errno_keeper() : saved_(errno) {}
    ~errno_keeper() { errno = saved_; }
    errno_keeper(const errno_keeper &) = delete;
    errno_keeper &operator=(const errno_keeper &) = delete;

private:
    int saved_;
};

uint8_t current_pattern()
{
    return g_info.pattern[g_info.pattern_index];
}

void advance_pattern()
{
    g_info.pattern_index = (g_info.pattern_index + 1) % static_cast<int32_t>(kPatternCount);
}

// Offset of the first byte that is not expected, or kSharedMemSize when there is none. Single
// bytes, lowest offset first, so that a failing cycle stops at its first bad byte.
size_t first_mismatch(uint8_t expected)
{
    const uint8_t *mem = g_info.global_mem;
    for (size_t offset = 0; offset < kSharedMemSize; ++offset) {
        if (mem[offset] != expected) {
            return offset;
        }
    }
    return kSharedMemSize;
}

bool compare_buffer(const char *tag, uint8_t expected)
{
    size_t offset = first_mismatch(expected);
    if (offset == kSharedMemSize) {
        return true;
    }
    unsigned int found = g_info.global_mem[offset];
    pair_report_mismatch(static_cast<uint32_t>(offset), expected, static_cast<uint8_t>(found));
    COHPROBE_REPORT(tag, "error. expect:0x%2x, ectually:0x%2x\n", static_cast<unsigned int>(expected), found);
    return false;
}

void fill_buffer(uint8_t value)
{
    (void)memset_s(g_info.global_mem, kSharedMemSize, value, kSharedMemSize);
}

// The outcome reaches the cycle loop through the semaphore; cycle_done and fail_step are written
// first, so the loop reads them only after they are final.
void finish_cycle(int32_t fail_step)
{
    g_info.cycle_done = 1;
    g_info.fail_step = fail_step;
    (void)sem_post(&g_info.sem);
}

// A real-time signal needs a slot of its receiver's user's queue (RLIMIT_SIGPENDING, for root
// one queue for every root process). When it is full, kill still delivers the signal but without
// its sender, while raise and every other send fail with EAGAIN.
void report_send_failure(const char *tag, int sig, pid_t pid, int send_errno)
{
    if (send_errno == EAGAIN) {
        COHPROBE_REPORT(tag, "signal %d to pid %d not sent, errno: %d (the queue of pending signals is full)\n", sig,
                        static_cast<int>(pid), send_errno);
    } else {
        COHPROBE_REPORT(tag, "signal %d to pid %d not sent, errno: %d\n", sig, static_cast<int>(pid), send_errno);
    }
}

// The mark goes in before the signal: the receiver may take the signal before kill returns, and
// must find the mark that vouches for it.
int send_step(volatile sig_atomic_t *mark, pid_t pid, int sig)
{
    if (mark != nullptr) {
        *mark = sig;
    }
    return kill(pid, sig);
}

volatile sig_atomic_t *main_mark()
{
    return g_marks != nullptr ? &g_marks->by_main : nullptr;
}

volatile sig_atomic_t *sub_mark()
{
    return g_marks != nullptr ? &g_marks->by_sub : nullptr;
}

// The main process cannot go on with a cycle whose step did not reach the sub: its loop is told
// through the semaphore and ends the test.
void main_send(int sig)
{
    if (send_step(main_mark(), g_info.sub_pid, sig) != 0) {
        g_failed_send_errno = errno;
        g_failed_send_pid = g_info.sub_pid;
        g_failed_send_signal = sig;
        finish_cycle(kCycleRunning);
    }
}

// Nobody would ever answer the sub process again: it says so and ends, which its main process
// notices within a second.
void sub_send(int sig)
{
    if (send_step(sub_mark(), g_info.main_pid, sig) != 0) {
        int send_errno = errno;
        report_send_failure("cci_process_sub_sign", sig, g_info.main_pid, send_errno);
        _exit(-1);
    }
}

// Every step sends its signal as its very last action: the reply's handler may run nested as soon
// as it is sent, and must find this step's work done.
void main_step_one()
{
    fullfill_global_mem(current_pattern());
    main_send(SIG_SUB_STEP_TWO);
}

void main_step_three()
{
    if (!cmp_global_mem_reverse(current_pattern())) {
        finish_cycle(3);
        return;
    }
    fullfill_global_mem(current_pattern());
    main_send(SIG_SUB_STEP_FOUR);
}

void sub_step_two()
{
    advance_pattern();
    if (!cmp_global_mem(current_pattern())) {
        sub_send(SIG_MAIN_STEP_TWO_FAIL);
        return;
    }
    fullfill_global_mem_reverse(current_pattern());
    sub_send(SIG_MAIN_STEP_TWO_OK);
}

void sub_step_four()
{
    if (!cmp_global_mem(current_pattern())) {
        sub_send(SIG_MAIN_STEP_FOUR_FAIL);
        return;
    }
    sub_send(SIG_MAIN_STEP_FOUR_OK);
}

// One line per signal, so that each format stays a literal; tag is the installing step.
void report_reg_failed(const char *tag, int sig)
{
    switch (sig) {
    case SIG_MAIN_START:
        COHPROBE_REPORT(tag, "sign SIG_MAIN_START reg failed\n");
        break;
    case SIG_MAIN_STEP_TWO_OK:
        COHPROBE_REPORT(tag, "sign SIG_MAIN_STEP_TWO_OK reg failed\n");
        break;
    case SIG_MAIN_STEP_TWO_FAIL:
        COHPROBE_REPORT(tag, "sign SIG_MAIN_STEP_TWO_FAIL reg failed\n");
        break;
    case SIG_MAIN_STEP_FOUR_OK:
        COHPROBE_REPORT(tag, "sign SIG_MAIN_STEP_FOUR_OK reg failed\n");
        break;
    case SIG_MAIN_STEP_FOUR_FAIL:
        COHPROBE_REPORT(tag, "sign SIG_MAIN_STEP_FOUR_FAIL reg failed\n");
        break;
    case SIG_SUB_STEP_TWO:
        COHPROBE_REPORT(tag, "sign SIG_SUB_STEP_TWO reg failed\n");
        break;
    case SIG_SUB_STEP_FOUR:
        COHPROBE_REPORT(tag, "sign SIG_SUB_STEP_FOUR reg failed\n");
        break;
    default:
        COHPROBE_REPORT(tag, "sign SIGQUIT reg failed\n");
        break;
    }
}

// What signal gives on both C libraries, plus the sender: interrupted calls restart, and while a
// handler runs only its own signal is held back (glibc's signal adds it to the mask, musl's leaves
// the mask empty; without SA_NODEFER the kernel holds it back either way).
template <size_t N>
bool install_handlers(const int (&numbers)[N], void (*handler)(int, siginfo_t *, void *), const char *tag)
{
    struct sigaction action = {};
    action.sa_sigaction = handler;
    (void)sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    for (int number : numbers) {
        if (sigaction(number, &action, nullptr) != 0) {
            report_reg_failed(tag, number);
            return false;
        }
    }
    return true;
}

// The kernel writes the sender's pid itself only for kill (SI_USER) and tkill or tgkill (SI_TKILL,
// which raise uses). Through rt_sigqueueinfo any process of the user may claim any pid, under any
// code below 0 but SI_TKILL, so those codes prove nothing.
bool sent_by(const siginfo_t *info, pid_t pid)
{
    return (info->si_code == SI_USER || info->si_code == SI_TKILL) && info->si_pid == pid;
}

// With a full queue the kernel still delivers a signal sent with kill, but drops its sender: the
// receiver sees SI_USER from pid 0.
bool sender_dropped(const siginfo_t *info)
{
    return info->si_code == SI_USER && info->si_pid == 0;
}

size_t count_slot(int sig)
{
    if (sig == SIGQUIT) {
        return kCountSlots - 1;
    }
    if (sig < kLowestProtocolSignal || sig > kHighestProtocolSignal) {
        return kCountSlots;
    }
    return static_cast<size_t>(sig - kLowestProtocolSignal);
}

void add_one(volatile sig_atomic_t (&counts)[kCountSlots], int sig)
{
    size_t slot = count_slot(sig);
    if (slot < kCountSlots) {
        counts[slot] = counts[slot] + 1;
    }
}

// The sender goes in before the count, so that a report made in between names no pid 0. A signal
// without a sender is counted apart.
void note_foreign_signal(int sig, const siginfo_t *info)
{
    if (count_slot(sig) == kCountSlots) {
        return;
    }
    if (sender_dropped(info)) {
        add_one(g_anonymous_counts, sig);
        return;
    }
    if (g_first_foreign_sender == 0) {
        g_first_foreign_sender = info->si_pid;
    }
    add_one(g_foreign_counts, sig);
}

// A step signal from the partner counts only when the partner's mark says it sent just that
// signal; the mark is used up, so a copy (a third process's signal that came in between, taken
// in the partner's stead) cannot make the step twice. A signal whose sender the kernel dropped is
// taken on the mark alone: a third process can only send what the partner has already sent, and
// its copy is then the partner's step.
bool partner_step(int sig, const siginfo_t *info, pid_t partner, volatile sig_atomic_t *mark)
{
    bool anonymous = sender_dropped(info);
    if (!anonymous && !sent_by(info, partner)) {
        return false;
    }
    if (mark == nullptr) {
        return !anonymous;
    }
    if (*mark != sig) {
        return false;
    }
    *mark = 0;
    if (anonymous) {
        add_one(g_anonymous_counts, sig);
        add_one(g_anonymous_taken_counts, sig);
    }
    return true;
}

uint32_t total(const volatile sig_atomic_t (&counts)[kCountSlots])
{
    uint32_t sum = 0;
    for (sig_atomic_t count : counts) {
        sum += static_cast<uint32_t>(count);
    }
    return sum;
}

// Once per process and test, never per signal: a flood from outside must not become a flood of
// lines, nor slow the cycles down.
void report_foreign_signals(const char *tag)
{
    foreign_signals seen = foreign_signals_seen();
    if (seen.count != 0) {
        COHPROBE_REPORT(tag, "ignored %u protocol signal(s) from outside the pair, first from pid %d\n",
                        static_cast<unsigned int>(seen.count), static_cast<int>(seen.first_sender));
    }
    if (seen.anonymous != 0) {
        COHPROBE_REPORT(tag, "%u protocol signal(s) came without a sender (a full signal queue), %u taken as steps\n",
                        static_cast<unsigned int>(seen.anonymous), static_cast<unsigned int>(seen.anonymous_taken));
    }
}

// ---- shared buffer ------------------------------------------------------------------------------

long request_segment()
{
    return syscall(SYS_shmget, IPC_PRIVATE, kSharedMemSize, kSegmentMode);
}

// A segment marked for removal lives on until its last process detaches or ends, so marking it at
// once leaves nothing behind whatever way the test ends.
void remove_segment(int32_t shmid)
{
    (void)syscall(SYS_shmctl, shmid, IPC_RMID, nullptr);
}

int32_t create_segment()
{
    long id = request_segment();
    int request_errno = errno;
    g_info.shmid = static_cast<int32_t>(id);
    if (id < 0) {
        COHPROBE_REPORT("_prepare_cohprobe", "create share memory error. shmid: %d, errno: %d\n", g_info.shmid,
                        request_errno);
        return -1;
    }
    if (id == 0) {
        // Identifier 0 is never the test's segment. It is removed only after the second request,
        // so that the kernel cannot hand the same identifier out again.
        id = request_segment();
        request_errno = errno;
        g_info.shmid = static_cast<int32_t>(id);
        remove_segment(0);
        if (id <= 0) {
            COHPROBE_REPORT("_prepare_cohprobe", "create share memory error. shmid: %d, errno: %d\n", g_info.shmid,
                            request_errno);
            return -1;
        }
    }
    return 0;
}

int32_t attach_segment()
{
    long address = syscall(SYS_shmat, g_info.shmid, nullptr, 0);
    // Marked whether the attach worked or not: a segment that could not be attached would
    // otherwise be left behind with nobody to remove it.
    remove_segment(g_info.shmid);
    if (address == -1) {
        COHPROBE_REPORT("_prepare_cohprobe", "attch share memory error\n");
        return -1;
    }
    // The fork comes later, so the sub process finds the buffer at this same address.
    g_info.global_mem = reinterpret_cast<uint8_t *>(address);
    return 0;
}

// Made before the fork, so that both processes see the same page; a page of its own, since the
// segment is the buffer under test and nothing else.
int32_t map_marks()
{
    void *page = mmap(nullptr, sizeof(handshake_marks), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        int map_errno = errno;
        COHPROBE_REPORT("_prepare_cohprobe", "no memory for the handshake marks, errno: %d\n", map_errno);
        return -1;
    }
    g_marks = static_cast<handshake_marks *>(page);
    return 0;
}

// A late or stray protocol signal must find either the whole buffer or none: the handlers test
// global_mem and return when it is null.
void release_shared_buffer()
{
    sigset_t protocol = protocol_signals();
    sigset_t previous;
    hold_signals(protocol, &previous);
    uint8_t *mem = g_info.global_mem;
    g_info.global_mem = nullptr;
    if (mem != nullptr) {
        (void)syscall(SYS_shmdt, mem);
    }
    handshake_marks *marks = g_marks;
    g_marks = nullptr;
    if (marks != nullptr) {
        (void)munmap(marks, sizeof(handshake_marks));
    }
    restore_signal_mask(&previous);
}

// ---- sub process --------------------------------------------------------------------------------

// The sub process must never outlive the main one: it would sit pinned to its CPU for ever. The
// parent may have died before the death signal was asked for, hence the check after it.
bool bind_sub_to_main()
{
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    return getppid() == g_info.main_pid;
}

void release_sub_signals()
{
    sigset_t sub = signal_set(kSubHeldSignals);
    (void)sigprocmask(SIG_UNBLOCK, &sub, nullptr);
}

void stop_sub_process(bool send_quit, int32_t cpux, int32_t cpuy)
{
    if (send_quit && kill(g_info.sub_pid, SIGQUIT) != 0) {
        int send_errno = errno;
        report_send_failure("cci_main", SIGQUIT, g_info.sub_pid, send_errno);
    }
    for (int poll = 0; poll < kTeardownPolls; ++poll) {
        (void)usleep(kTeardownPollUs);
        if (waitpid(g_info.sub_pid, nullptr, WNOHANG) != 0) {
            return;
        }
    }
    // Left running, the sub process would keep its CPU pinned for ever.
    COHPROBE_REPORT_SUB_PROCESS(g_info.sub_pid, cpux, cpuy, "did not end on SIGQUIT, killed\n");
    (void)kill(g_info.sub_pid, SIGKILL);
    while (waitpid(g_info.sub_pid, nullptr, 0) == -1 && errno == EINTR) {
    }
}

// ---- cycle loop ---------------------------------------------------------------------------------

struct pair_run {
    int32_t cpux;
    int32_t cpuy;
    uint32_t runtime;
    // Monotonic: a step of the wall clock must neither cut the run short nor stretch it.
    int64_t start_usec;
    uint64_t cycles;
    bool sub_lost;
    bool reaped_elsewhere;
    bool send_failed;
    int32_t fail_step;
};

// A handler that does not post (step three runs in one while this wait is pending) only
// interrupts the wait; it goes on until the post has really happened. False when the bound gave
// the sub process up.
bool wait_cycle_outcome(cycle_wait_bound &bound, pair_run &run)
{
    while (wait_for_cycle_post(bound, &g_info.sem) != 0) {
        interrupted_wait look = look_after_interrupted_wait(bound, run.cycles);
        if (look != interrupted_wait::keep_waiting) {
            run.reaped_elsewhere = look == interrupted_wait::sub_reaped_elsewhere;
            return false;
        }
    }
    return true;
}

void run_cycles(pair_run &run)
{
    cycle_wait_bound bound;
    arm_cycle_wait_bound(bound, {g_info.sub_pid, run.cpux, run.cpuy}, signal_set(kMainSignals));
    run.start_usec = monotonic_usec();
    pair_report_started(run.start_usec);
    for (uint32_t since_check = 1;; ++since_check) {
        _prepare_next_test_cycle();
        ++run.cycles;
        if (raise(SIG_MAIN_START) != 0) {
            int send_errno = errno;
            report_send_failure("cci_main", SIG_MAIN_START, g_info.main_pid, send_errno);
            run.send_failed = true;
            break;
        }
        if (!wait_cycle_outcome(bound, run)) {
            run.sub_lost = true;
            break;
        }
        if (g_failed_send_signal != 0) {
            report_send_failure("cci_main", g_failed_send_signal, g_failed_send_pid, g_failed_send_errno);
            run.send_failed = true;
            break;
        }
        if (g_info.fail_step > 0) {
            break;
        }
        if (since_check == kCyclesPerTimeCheck) {
            since_check = 0;
            pair_report_cycles(run.cycles);
            if (monotonic_expired(run.start_usec, run.runtime)) {
                break;
            }
        }
    }
    // Read before the teardown: a sub process that wakes up late may still send an outcome.
    run.fail_step = g_info.fail_step;
    disarm_cycle_wait_bound(bound);
}

bool run_failed(const pair_run &run)
{
    return run.sub_lost || run.send_failed || run.fail_step > 0;
}

void report_failed_run(const pair_run &run, int64_t elapsed_usec)
{
    elapsed_parts elapsed = split_elapsed_usec(elapsed_usec);
    COHPROBE_REPORT("cci_main", "CCI single test FAILED. actually: %lld sec %lld usec. cpu_pair:%d,%d. Fail step:%d.\n",
                    static_cast<long long>(elapsed.sec), static_cast<long long>(elapsed.usec), run.cpux, run.cpuy,
                    run.fail_step);
}

} // namespace

namespace cohprobe {

void fullfill_global_mem(uint8_t pattern)
{
    fill_buffer(pattern);
}

void fullfill_global_mem_reverse(uint8_t pattern)
{
    fill_buffer(static_cast<uint8_t>(pattern ^ 0xFF));
}

bool cmp_global_mem(uint8_t pattern)
{
    return compare_buffer("cmp_global_mem", pattern);
}

bool cmp_global_mem_reverse(uint8_t pattern)
{
    return compare_buffer("cmp_global_mem_reverse", static_cast<uint8_t>(pattern ^ 0xFF));
}

void cci_process_main_sign(int sig)
{
    if (g_info.global_mem == nullptr) {
        return;
    }
    errno_keeper keep;
    switch (sig) {
    case SIG_MAIN_START:
        main_step_one();
        break;
    case SIG_MAIN_STEP_TWO_OK:
        main_step_three();
        break;
    case SIG_MAIN_STEP_TWO_FAIL:
        finish_cycle(2);
        break;
    case SIG_MAIN_STEP_FOUR_OK:
        finish_cycle(kCyclePassed);
        break;
    case SIG_MAIN_STEP_FOUR_FAIL:
        finish_cycle(4);
        break;
    default:
        break;
    }
}

void cci_process_sub_sign(int sig)
{
    if (sig == SIGQUIT) {
        // The sub process prints only in its handlers and in its set-up, during which SIGQUIT is
        // held back; its handlers print before their last send, and the main process stops it
        // only after that send's outcome or once the sub has gone quiet, so this report does not
        // cut into another line.
        report_foreign_signals("cci_process_sub_sign");
        _exit(0);
    }
    if (g_info.global_mem == nullptr) {
        return;
    }
    errno_keeper keep;
    switch (sig) {
    case SIG_SUB_STEP_TWO:
        sub_step_two();
        break;
    case SIG_SUB_STEP_FOUR:
        sub_step_four();
        break;
    default:
        break;
    }
}

bool is_main_signal(int sig)
{
    return sig >= SIG_MAIN_STEP_FOUR_FAIL && sig <= SIG_MAIN_START;
}

bool is_sub_step_signal(int sig)
{
    return sig == SIG_SUB_STEP_TWO || sig == SIG_SUB_STEP_FOUR;
}

// Any process of the user may send these signals: only the partner's and this process's own are
// steps of the test, and only the signals of this side. The sub process's own pid is asked for
// only on that rare path.
// The sub process never sends the start signal.
void cci_main_signal_entry(int sig, siginfo_t *info, void *)
{
    bool step = is_main_signal(sig) && (sent_by(info, g_info.main_pid) ||
                                        (sig != SIG_MAIN_START && partner_step(sig, info, g_info.sub_pid, sub_mark())));
    if (!step) {
        note_foreign_signal(sig, info);
        return;
    }
    cci_process_main_sign(sig);
}

// SIGQUIT is the main process's stop request, nobody else's.
void cci_sub_signal_entry(int sig, siginfo_t *info, void *)
{
    bool step = sig == SIGQUIT ? sent_by(info, g_info.main_pid)
                               : is_sub_step_signal(sig) &&
                                     (partner_step(sig, info, g_info.main_pid, main_mark()) || sent_by(info, getpid()));
    if (!step) {
        note_foreign_signal(sig, info);
        return;
    }
    cci_process_sub_sign(sig);
}

foreign_signals foreign_signals_seen()
{
    return {total(g_foreign_counts), static_cast<pid_t>(g_first_foreign_sender), total(g_anonymous_counts),
            total(g_anonymous_taken_counts)};
}

void forget_foreign_signals()
{
    for (size_t slot = 0; slot < kCountSlots; ++slot) {
        g_foreign_counts[slot] = 0;
        g_anonymous_counts[slot] = 0;
        g_anonymous_taken_counts[slot] = 0;
    }
    g_first_foreign_sender = 0;
    g_failed_send_signal = 0;
    g_failed_send_pid = 0;
    g_failed_send_errno = 0;
}

void cci_process_sub(int32_t cpuy)
{
    // Ending here is what tells the main process: its cycle-wait bound finds this process gone.
    if (pin_to_cpu(getpid(), cpuy) == -1) {
        COHPROBE_REPORT("cci_process_sub", "WARNING: Could not set CPU Affinity, continuing...\n");
        return;
    }
    if (!install_handlers(kSubSignals, cci_sub_signal_entry, "cci_process_sub") ||
        !install_handlers(kMainSignals, cci_sub_signal_entry, "cci_process_sub")) {
        return;
    }
    // Held back since the fork: a step signal that came early waits for the handler instead of
    // ending the process by its default action.
    release_sub_signals();
    for (;;) {
        (void)sleep(kSubSleepSec);
    }
}

int32_t _prepare_cohprobe()
{
    uint32_t random_entries[kRandomEntries] = {};
    if (sem_init(&g_info.sem, 0, 0) == -1) {
        COHPROBE_REPORT("_prepare_cohprobe", "sem_init fail\n");
        return -1;
    }
    g_info.pattern_index = -1;
    g_info.cycle_done = 0;
    g_info.fail_step = kCycleRunning;
    if (map_marks() != 0) {
        return -1;
    }
    if (get_random_pattern(random_entries, kRandomEntries) == -1) {
        COHPROBE_REPORT("_prepare_cohprobe", "get_random_pattern fail!\n");
    }
    for (size_t i = 0; i < kRandomEntries; ++i) {
        g_info.pattern[kRandomEntries + i] = static_cast<uint8_t>(random_entries[i] & 0xFFu);
    }
    // A segment lives on after its creator unless it is marked for removal, which is possible
    // only once it is attached. Every signal that can be held waits over that window, so a stop
    // request cannot end the process in between; SIGKILL alone still can.
    sigset_t previous;
    hold_every_signal(&previous);
    bool made = create_segment() == 0 && attach_segment() == 0;
    restore_signal_mask(&previous);
    if (!made) {
        return -1;
    }
    (void)memset_s(g_info.global_mem, kSharedMemSize, 0, kSharedMemSize);
    return 0;
}

void _prepare_next_test_cycle()
{
    (void)memset_s(g_info.global_mem, kSharedMemSize, 0, kSharedMemSize);
    advance_pattern();
    g_info.cycle_done = 0;
    g_info.fail_step = kCycleRunning;
}

int32_t initialize_cci_main(int32_t cpux, int32_t cpuy)
{
    g_info.main_pid = getpid();
    forget_foreign_signals();
    if (pin_to_cpu(g_info.main_pid, cpux) == -1) {
        COHPROBE_REPORT("initialize_cci_main", "WARNING: Could not set CPU Affinity, continuing...\n");
        return -1;
    }
    if (_prepare_cohprobe() != 0) {
        return -1;
    }
    sigset_t sub = signal_set(kSubHeldSignals);
    sigset_t previous;
    hold_signals(sub, &previous);
    g_info.sub_pid = fork();
    if (g_info.sub_pid == 0) {
        if (bind_sub_to_main()) {
            cci_process_sub(cpuy);
        }
        _exit(-1);
    }
    if (g_info.sub_pid == -1) {
        restore_signal_mask(&previous);
        COHPROBE_REPORT("initialize_cci_main", "create child process failed\n");
        return -1;
    }
    // Installed while the signals are still held: one sent from outside as soon as the sub exists
    // waits for the handler instead of ending this process by its default action.
    bool installed = install_handlers(kMainSignals, cci_main_signal_entry, "initialize_cci_main") &&
                     install_handlers(kSubStepSignals, cci_main_signal_entry, "initialize_cci_main");
    restore_signal_mask(&previous);
    if (!installed) {
        stop_sub_process(true, cpux, cpuy);
        return -1;
    }
    return 0;
}

int32_t run_pair_test(int32_t cpux, int32_t cpuy, uint32_t runtime)
{
    g_last_run = {true, {}};
    pair_run run = {};
    run.cpux = cpux;
    run.cpuy = cpuy;
    run.runtime = runtime;
    // Both sides on one CPU pass their bytes through that CPU's own cache: no coherency between
    // two CPUs is tested.
    if (cpux == cpuy) {
        COHPROBE_REPORT("cci_main", "cpu_pair:%d,%d names one CPU twice: a pair test needs two CPUs\n", cpux, cpuy);
        return -1;
    }
    pair_report_open(cpux, cpuy);
    if (initialize_cci_main(cpux, cpuy) != 0) {
        release_shared_buffer();
        pair_report_close(0, 0, kCycleRunning, false);
        return -1;
    }
    (void)usleep(kSettleUs);
    run_cycles(run);
    int64_t elapsed_usec = monotonic_usec() - run.start_usec;
    report_foreign_signals("cci_main");
    if (run_failed(run)) {
        report_failed_run(run, elapsed_usec);
    }
    stop_sub_process(!run.reaped_elsewhere, cpux, cpuy);
    release_shared_buffer();
    g_last_run.stats = {run.cycles, elapsed_usec, run.fail_step};
    pair_report_close(run.cycles, elapsed_usec, run.fail_step, !run_failed(run));
    return run_failed(run) ? -1 : 0;
}

} // namespace cohprobe

extern "C" int32_t cci_main(int32_t cpux, int32_t cpuy, uint32_t runtime)
{
    return cohprobe::run_pair_test(cpux, cpuy, runtime);
}

// Asking before any run of this process is an answer ("nothing yet"), not a fault of the caller,
// so it is not reported; a null record is.
extern "C" int32_t get_cci_last_stats(cci_stats *stats)
{
    if (stats == nullptr) {
        COHPROBE_REPORT("get_cci_last_stats", "invalid param\n");
        return -1;
    }
    if (!g_last_run.valid) {
        return -1;
    }
    *stats = g_last_run.stats;
    return 0;
}
