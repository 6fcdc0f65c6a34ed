// The handshake of the pair test: the steps each side takes in its handlers, the sends between the
// two processes, and the installation of the handlers that take them.
#include "engine/handshake.h"

#include "cohprobe.h"
#include "cohprobe_log.h"
#include "engine/foreign_signals.h"
#include "engine/pair_buffer.h"
#include "engine/pair_protocol.h"
#include "engine/pair_report.h"
#include "engine/pair_state.h"
#include "engine/self_check.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace {

using namespace cohprobe;

constexpr const auto &log_unit = kEngineLogUnit;

// The sub process's own signals. Each side also takes the other side's signals, so that one sent
// to the wrong process is dropped and counted instead of ending it by its default action.
constexpr int kSubSignals[] = {SIG_SUB_STEP_TWO, SIG_SUB_STEP_FOUR, SIGQUIT};

// A send of the handshake that the kernel refused, noted by the main process's handler for its
// cycle loop (0: none).
volatile sig_atomic_t g_failed_send_signal = 0;
volatile sig_atomic_t g_failed_send_pid = 0;
volatile sig_atomic_t g_failed_send_errno = 0;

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

// The outcome reaches the cycle loop through the semaphore; cycle_done and fail_step are written
// first, so the loop reads them only after they are final.
void finish_cycle(int32_t fail_step)
{
    g_info.cycle_done = 1;
    g_info.fail_step = fail_step;
    (void)sem_post(&g_info.sem);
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
        pair_report_sub_failed(CCI_PAIR_CATEGORY_SEND_REFUSED);
        _exit(-1);
    }
}

// Every step sends its signal as its very last action: the reply's handler may run nested as soon
// as it is sent, and must find this step's work done.
void main_step_one()
{
    fullfill_global_mem(current_pattern());
    self_check_before_handover(2);
    main_send(SIG_SUB_STEP_TWO);
}

void main_step_three()
{
    if (!cmp_global_mem_reverse(current_pattern())) {
        finish_cycle(3);
        return;
    }
    fullfill_global_mem(current_pattern());
    self_check_before_handover(4);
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
    self_check_before_handover(3);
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

bool is_main_signal(int sig)
{
    return sig >= SIG_MAIN_STEP_FOUR_FAIL && sig <= SIG_MAIN_START;
}

bool is_sub_step_signal(int sig)
{
    return sig == SIG_SUB_STEP_TWO || sig == SIG_SUB_STEP_FOUR;
}

} // namespace

namespace cohprobe {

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

bool install_main_handlers()
{
    return install_handlers(kMainSignals, cci_main_signal_entry, "initialize_cci_main") &&
           install_handlers(kSubStepSignals, cci_main_signal_entry, "initialize_cci_main");
}

bool install_sub_handlers()
{
    return install_handlers(kSubSignals, cci_sub_signal_entry, "cci_process_sub") &&
           install_handlers(kMainSignals, cci_sub_signal_entry, "cci_process_sub");
}

refused_send refused_main_send()
{
    return {static_cast<int>(g_failed_send_signal), static_cast<pid_t>(g_failed_send_pid),
            static_cast<int>(g_failed_send_errno)};
}

void forget_refused_send()
{
    g_failed_send_signal = 0;
    g_failed_send_pid = 0;
    g_failed_send_errno = 0;
}

} // namespace cohprobe
