// Cycles per second of the pair test on one CPU pair, beside two references run on the same pair in
// the same session, taking turns:
//   (a) the same handshake written minimally: handlers installed with signal, raise, the semaphore,
//       the same fills and compares, none of the engine's bookkeeping;
//   (b) the bare bound: two pinned processes handing the turn over with sigwaitinfo and doing the
//       same buffer work, no handlers at all.
// Each measurement runs in a process of its own and reports its cycles and loop time through a pipe.
//
//     engine_bench [seconds per measurement, default 1] [rounds, default 15] [only: engine|minimal|bare]
// With a third argument only that kind runs (for profiling one of them).
#include "cohprobe.h"
#include "engine/pair_protocol.h"
#include "securec.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sched.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The references use the engine's own signal numbers and buffer size, so that they measure the
// same handshake.
using namespace cohprobe;
constexpr size_t kBufferSize = kSharedMemSize;
// Nothing tells the parent that its forked child has pinned itself and set up its signals, so this
// pause of 0.3 s stands in for such a message. Both references take their start stamp after it,
// which keeps it out of the cycle rate.
constexpr useconds_t kSettleUs = 300000;

// Crosses the pipe in measure as raw bytes, so it must stay free of pointers and owning members.
// All zeros stand for a measurement that gave no result.
struct figures {
    uint64_t cycles;
    int64_t elapsed_usec;
    // CPU time of both processes of the measurement, set-up and teardown included.
    int64_t cpu_usec;
};

// Acts on the calling process alone. A forked child inherits its parent's CPU mask, so each second
// process has to call this again for its own CPU.
void pin(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<unsigned>(cpu), &set);
    (void)sched_setaffinity(0, sizeof(set), &set);
}

// The microsecond part may be negative and is made up for by the seconds: from 10 s 900000 us to
// 12 s 100000 us gives 2 * 1000000 - 800000 = 1200000.
int64_t usec_since(const struct timeval &start)
{
    struct timeval now = {};
    (void)gettimeofday(&now, nullptr);
    return (static_cast<int64_t>(now.tv_sec) - start.tv_sec) * 1000000 + (now.tv_usec - start.tv_usec);
}

// ---- the work both references share with the engine ------------------------------------------------

uint8_t *g_buffer = nullptr;
// The two processes never send each other an index. Each steps its own modulo 8, and the handshake
// keeps them on the same entry.
const uint8_t kPatterns[8] = {0x5A, 0xA5, 0x3C, 0x0F, 0x11, 0x22, 0x33, 0x44};

void fill(uint8_t value)
{
    (void)memset_s(g_buffer, kBufferSize, value, kBufferSize);
}

// Stops at the first differing byte, so only a passing compare reads the whole buffer.
bool same(uint8_t expected)
{
    for (size_t offset = 0; offset < kBufferSize; ++offset) {
        if (g_buffer[offset] != expected) {
            return false;
        }
    }
    return true;
}

// Has to be called before the fork: the child then inherits the shared mapping and both processes
// see the same pages. The mapping is left to end with the measuring process. An abort here closes
// the pipe unwritten, which measure turns into zero figures.
uint8_t *shared_buffer()
{
    void *mem = mmap(nullptr, kBufferSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        std::abort();
    }
    return static_cast<uint8_t *>(mem);
}

// ---- (a) the handshake, minimally ----------------------------------------------------------------

namespace minimal {

pid_t sub_pid;
pid_t main_pid;
// After the fork each process has its own copy: the loop in run advances the main one, sub_handler
// the other. Both start from -1, so the first cycle uses entry 0 on both sides.
int index;
// 0 while a cycle is under way, -1 once it has passed, otherwise the number of the step that
// failed (2, 3 or 4). Volatile because a handler writes it and the interrupted loop reads it.
volatile int fail_step;
// Private to the main process: its handler posts and its own loop waits.
sem_t sem;

uint8_t pattern()
{
    return kPatterns[index];
}

// The outcome is stored before the post, so the loop finds it set once sem_wait returns.
void done(int step)
{
    fail_step = step;
    (void)sem_post(&sem);
}

// The main side of one cycle, each signal starting the next step. With pattern 0x5A: main fills
// 0x5A, the sub process checks it and fills 0xA5, main checks 0xA5 and fills 0x5A again, and the
// sub process checks that. Every way a cycle can end goes through done, which wakes the loop in
// run.
void main_handler(int sig)
{
    switch (sig) {
    case SIG_MAIN_START:
        fill(pattern());
        (void)kill(sub_pid, SIG_SUB_STEP_TWO);
        break;
    case SIG_MAIN_STEP_TWO_OK:
        if (!same(static_cast<uint8_t>(pattern() ^ 0xFF))) {
            done(3);
            break;
        }
        fill(pattern());
        (void)kill(sub_pid, SIG_SUB_STEP_FOUR);
        break;
    case SIG_MAIN_STEP_TWO_FAIL:
        done(2);
        break;
    case SIG_MAIN_STEP_FOUR_OK:
        done(-1);
        break;
    case SIG_MAIN_STEP_FOUR_FAIL:
        done(4);
        break;
    default:
        break;
    }
}

// The sub process does all its work in here. Step two advances the index and step four reuses it,
// so both steps of a cycle compare against the same pattern.
void sub_handler(int sig)
{
    switch (sig) {
    case SIG_SUB_STEP_TWO:
        index = (index + 1) % 8;
        if (!same(pattern())) {
            (void)kill(main_pid, SIG_MAIN_STEP_TWO_FAIL);
            break;
        }
        fill(static_cast<uint8_t>(pattern() ^ 0xFF));
        (void)kill(main_pid, SIG_MAIN_STEP_TWO_OK);
        break;
    case SIG_SUB_STEP_FOUR:
        (void)kill(main_pid, same(pattern()) ? SIG_MAIN_STEP_FOUR_OK : SIG_MAIN_STEP_FOUR_FAIL);
        break;
    case SIGQUIT:
        // _exit may be called from a handler, unlike exit, and it does not flush stdio buffers
        // copied from the parent.
        _exit(0);
    default:
        break;
    }
}

// Drives the cycles from an ordinary loop while the handlers do the buffer work. The buffer, index
// and main_pid must be set before the fork, since the child gets them only by inheriting them.
figures run(int cpux, int cpuy, uint32_t seconds)
{
    pin(cpux);
    g_buffer = shared_buffer();
    (void)sem_init(&sem, 0, 0);
    index = -1;
    main_pid = getpid();
    sub_pid = fork();
    if (sub_pid == 0) {
        pin(cpuy);
        (void)signal(SIG_SUB_STEP_TWO, sub_handler);
        (void)signal(SIG_SUB_STEP_FOUR, sub_handler);
        (void)signal(SIGQUIT, sub_handler);
        // A handled signal cuts the sleep short, so the loop goes back to it until SIGQUIT ends
        // the process.
        for (;;) {
            (void)sleep(100);
        }
    }
    // Installed after the fork, so the sub process does not inherit them, and before the first
    // raise.
    for (int sig : kMainSignals) {
        (void)signal(sig, main_handler);
    }
    (void)usleep(kSettleUs);
    struct timeval start = {};
    (void)gettimeofday(&start, nullptr);
    figures result = {};
    for (;;) {
        // Wipes what the last cycle left, so the sub process's first compare can pass only on a
        // fresh fill.
        fill(0);
        index = (index + 1) % 8;
        fail_step = 0;
        ++result.cycles;
        (void)raise(SIG_MAIN_START);
        // A handler that interrupts the wait can make sem_wait fail, and the step two reply
        // normally comes without a post. Only a return of 0 means that the cycle is over.
        while (sem_wait(&sem) != 0) {
        }
        // The clock is read on every tenth cycle only, to keep its cost out of the rate. A run
        // that ends on time therefore has a cycle count divisible by 10, and a limit of 0 seconds
        // still runs 10 cycles. A failed cycle ends the run at once and is counted.
        if (fail_step > 0 || (result.cycles % 10 == 0 && usec_since(start) >= seconds * 1000000LL)) {
            break;
        }
    }
    // Taken before the sub process is stopped, so teardown is not in the loop time. The waitpid
    // that follows also matters for the figures: it adds the sub process's CPU time to what
    // measure gets from wait4.
    result.elapsed_usec = usec_since(start);
    (void)kill(sub_pid, SIGQUIT);
    (void)waitpid(sub_pid, nullptr, 0);
    return result;
}

} // namespace minimal

// ---- (b) the bare bound: no handlers, the turn handed over with sigwaitinfo ----------------------

namespace bare {

// The signals in set must already be blocked in the caller; otherwise they could take their normal
// action instead of waiting to be collected. An interrupted wait returns -1 and is repeated.
int wait_for(const sigset_t &set)
{
    for (;;) {
        int sig = sigwaitinfo(&set, nullptr);
        if (sig > 0) {
            return sig;
        }
    }
}

// Relies on the signal mask inherited from run, and has no handlers to install.
[[noreturn]] void sub_body(int cpuy, pid_t main_pid)
{
    pin(cpuy);
    sigset_t set;
    (void)sigemptyset(&set);
    for (int sig : {SIG_SUB_STEP_TWO, SIG_SUB_STEP_FOUR, SIGQUIT}) {
        (void)sigaddset(&set, sig);
    }
    int index = -1;
    for (;;) {
        int sig = wait_for(set);
        // SIGQUIT is blocked here, so it arrives as a plain value and its default action does not
        // run.
        if (sig == SIGQUIT) {
            _exit(0);
        }
        if (sig == SIG_SUB_STEP_TWO) {
            index = (index + 1) % 8;
            if (!same(kPatterns[index])) {
                (void)kill(main_pid, SIG_MAIN_STEP_TWO_FAIL);
                // Goes back to waiting after a mismatch; the main side ends its loop on the
                // failure reply and then sends SIGQUIT.
                continue;
            }
            fill(static_cast<uint8_t>(kPatterns[index] ^ 0xFF));
            (void)kill(main_pid, SIG_MAIN_STEP_TWO_OK);
        } else {
            (void)kill(main_pid, same(kPatterns[index]) ? SIG_MAIN_STEP_FOUR_OK : SIG_MAIN_STEP_FOUR_FAIL);
        }
    }
}

figures run(int cpux, int cpuy, uint32_t seconds)
{
    pin(cpux);
    g_buffer = shared_buffer();
    // Holds the signals of both directions and is blocked before the fork, so the child starts
    // with the same mask. A signal sent before its receiver waits then stays pending and is not
    // lost.
    sigset_t all;
    (void)sigemptyset(&all);
    for (int sig : {SIG_MAIN_STEP_TWO_OK, SIG_MAIN_STEP_TWO_FAIL, SIG_MAIN_STEP_FOUR_OK, SIG_MAIN_STEP_FOUR_FAIL,
                    SIG_SUB_STEP_TWO, SIG_SUB_STEP_FOUR, SIGQUIT}) {
        (void)sigaddset(&all, sig);
    }
    (void)sigprocmask(SIG_BLOCK, &all, nullptr);
    pid_t main_pid = getpid();
    pid_t sub_pid = fork();
    if (sub_pid == 0) {
        sub_body(cpuy, main_pid);
    }
    // Only the answers of the sub process; the main side never waits for the signals it sends.
    sigset_t replies;
    (void)sigemptyset(&replies);
    for (int sig : {SIG_MAIN_STEP_TWO_OK, SIG_MAIN_STEP_TWO_FAIL, SIG_MAIN_STEP_FOUR_OK, SIG_MAIN_STEP_FOUR_FAIL}) {
        (void)sigaddset(&replies, sig);
    }
    (void)usleep(kSettleUs);
    struct timeval start = {};
    (void)gettimeofday(&start, nullptr);
    figures result = {};
    int index = -1;
    for (;;) {
        fill(0);
        index = (index + 1) % 8;
        ++result.cycles;
        fill(kPatterns[index]);
        (void)kill(sub_pid, SIG_SUB_STEP_TWO);
        // Stays true on a failure reply or a wrong buffer at step two, and is cleared only when
        // step four is confirmed.
        bool failed = true;
        if (wait_for(replies) == SIG_MAIN_STEP_TWO_OK && same(static_cast<uint8_t>(kPatterns[index] ^ 0xFF))) {
            fill(kPatterns[index]);
            (void)kill(sub_pid, SIG_SUB_STEP_FOUR);
            failed = wait_for(replies) != SIG_MAIN_STEP_FOUR_OK;
        }
        if (failed || (result.cycles % 10 == 0 && usec_since(start) >= seconds * 1000000LL)) {
            break;
        }
    }
    result.elapsed_usec = usec_since(start);
    (void)kill(sub_pid, SIGQUIT);
    (void)waitpid(sub_pid, nullptr, 0);
    return result;
}

} // namespace bare

// ---- the engine itself ---------------------------------------------------------------------------

figures run_engine(int cpux, int cpuy, uint32_t seconds)
{
    // cci_main prints nothing on success; a failure shows as no figures.
    if (cci_main(cpux, cpuy, seconds) != 0) {
        // Zero figures give a rate of 0 in the report.
        return {};
    }
    cci_stats stats = {};
    if (get_cci_last_stats(&stats) != 0) {
        return {};
    }
    // The CPU time is left at 0 here because measure fills it in for every kind.
    return {stats.cycles, stats.elapsed_usec, 0};
}

// ---- measuring -------------------------------------------------------------------------------------

enum kind { kEngine, kMinimal, kBare, kKinds };
const char *const kKindNames[kKinds] = {"cci_main", "(a) minimal handshake", "(b) sigwaitinfo bound"};

// The child takes its CPU mask, handlers, blocked signals and globals with it when it ends, so the
// next measurement starts clean. Output is flushed before the fork to keep buffered text from
// being printed twice.
figures measure(kind which, int cpux, int cpuy, uint32_t seconds)
{
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        std::abort();
    }
    (void)fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        (void)close(pipe_fds[0]);
        figures result = which == kEngine    ? run_engine(cpux, cpuy, seconds)
                         : which == kMinimal ? minimal::run(cpux, cpuy, seconds)
                                             : bare::run(cpux, cpuy, seconds);
        (void)!write(pipe_fds[1], &result, sizeof(result));
        _exit(0);
    }
    (void)close(pipe_fds[1]);
    figures result = {};
    // Blocks until the child has written or ended. Because the parent has closed its own write
    // end, a child that dies early gives end of file and not an endless wait, and the figures are
    // set back to zero.
    if (read(pipe_fds[0], &result, sizeof(result)) != static_cast<ssize_t>(sizeof(result))) {
        result = {};
    }
    (void)close(pipe_fds[0]);
    struct rusage usage = {};
    (void)wait4(child, nullptr, 0, &usage);
    // User and system time together: 1.2 s and 0.3 s give 1 * 1000000 + 200000 + 300000 = 1500000
    // us. This replaces whatever the child sent.
    result.cpu_usec =
        (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL + usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
    return result;
}

// 30000 cycles in 1500000 us give 20000 per second. A measurement without a result gives 0 and no
// division by zero.
double rate(const figures &f)
{
    return f.elapsed_usec > 0 ? static_cast<double>(f.cycles) * 1e6 / static_cast<double>(f.elapsed_usec) : 0.0;
}

// Takes the first two CPUs this process may run on, so an affinity set from outside is respected:
// 2, 5 and 7 allowed gives 2 and 5. With a single CPU allowed, front and back are the same and
// both processes share it.
std::pair<int, int> cpu_pair()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    (void)sched_getaffinity(0, sizeof(allowed), &allowed);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            cpus.push_back(cpu);
        }
    }
    return {cpus.front(), cpus.back()};
}

} // namespace

int main(int argc, char **argv)
{
    uint32_t seconds = argc > 1 ? static_cast<uint32_t>(strtoul(argv[1], nullptr, 10)) : 1;
    int rounds = argc > 2 ? atoi(argv[2]) : 15;
    int only = -1;
    if (argc > 3) {
        // Any word other than engine or minimal selects the bare bound.
        only = strcmp(argv[3], "engine") == 0 ? kEngine : strcmp(argv[3], "minimal") == 0 ? kMinimal : kBare;
    }
    auto [cpux, cpuy] = cpu_pair();
    printf("cpu pair %d,%d; %u s per measurement, %d rounds, taking turns\n", cpux, cpuy, seconds, rounds);

    figures total[kKinds] = {};
    // One ratio per round, from measurements taken close together, so a slow change of the
    // machine's speed affects both sides of a ratio alike.
    std::vector<double> engine_over_minimal;
    for (int round = 0; round < rounds; ++round) {
        figures got[kKinds] = {};
        // With round at 1, the turns 0, 1 and 2 run kinds 1, 2 and 0.
        for (int turn = 0; turn < kKinds; ++turn) {
            // The order rotates each round, so that no kind always runs first or last.
            kind which = static_cast<kind>((round + turn) % kKinds);
            // A kind left out keeps its zero figures and shows as 0/s in the round's line.
            if (only >= 0 && which != only) {
                continue;
            }
            got[which] = measure(which, cpux, cpuy, seconds);
            total[which].cycles += got[which].cycles;
            total[which].elapsed_usec += got[which].elapsed_usec;
            total[which].cpu_usec += got[which].cpu_usec;
        }
        printf("round %d: cci_main %.0f/s, (a) %.0f/s, (b) %.0f/s\n", round + 1, rate(got[kEngine]),
               rate(got[kMinimal]), rate(got[kBare]));
        // A round without a minimal result has nothing to divide by and is left out; a failed
        // engine run still counts, as a ratio of 0.
        if (rate(got[kMinimal]) > 0) {
            engine_over_minimal.push_back(rate(got[kEngine]) / rate(got[kMinimal]));
        }
    }

    printf("\n");
    for (int which = 0; which < kKinds; ++which) {
        double cpu_per_cycle = total[which].cycles > 0 ? static_cast<double>(total[which].cpu_usec) /
                                                             static_cast<double>(total[which].cycles)
                                                       : 0.0;
        printf("%-24s %10.0f cycles/s (%llu cycles, %.1f us CPU per cycle)\n", kKindNames[which], rate(total[which]),
               static_cast<unsigned long long>(total[which].cycles), cpu_per_cycle);
    }
    // The ratios below need all three kinds.
    if (only >= 0) {
        return 0;
    }
    double engine = rate(total[kEngine]);
    double reference = rate(total[kMinimal]);
    double bound = rate(total[kBare]);
    std::sort(engine_over_minimal.begin(), engine_over_minimal.end());
    // The middle element of the sorted ratios: index 7 of 15. For an even count it is the upper of
    // the two middle ones, index 2 of 4.
    double median = engine_over_minimal.empty() ? 0.0 : engine_over_minimal[engine_over_minimal.size() / 2];
    // The first figure divides rates taken over the summed cycles and times of all rounds, so one
    // disturbed round can shift it more than it shifts the median.
    printf("cci_main / (a)           %10.3f (median of rounds %.3f; goal >= 0.95)\n",
           reference > 0 ? engine / reference : 0.0, median);
    printf("(a) / (b)                %10.3f (what the handler-based design costs)\n",
           bound > 0 ? reference / bound : 0.0);

    struct rusage self = {};
    // Covers only children already waited for, which measure has done by now. For children
    // ru_maxrss is the largest single process, not a sum.
    struct rusage children = {};
    (void)getrusage(RUSAGE_SELF, &self);
    (void)getrusage(RUSAGE_CHILDREN, &children);
    printf("peak resident memory     %ld kB this process, %ld kB largest measuring process\n", self.ru_maxrss,
           children.ru_maxrss);
    return 0;
}
