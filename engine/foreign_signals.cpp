// The sender checks of the handshake's handlers, and the count of the protocol signals they drop.
#include "engine/foreign_signals.h"

#include "cohprobe_log.h"
#include "engine/pair_protocol.h"

#include <csignal>

namespace {

using namespace cohprobe;

constexpr const auto &log_unit = kEngineLogUnit;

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

uint32_t total(const volatile sig_atomic_t (&counts)[kCountSlots])
{
    uint32_t sum = 0;
    for (sig_atomic_t count : counts) {
        sum += static_cast<uint32_t>(count);
    }
    return sum;
}

} // namespace

namespace cohprobe {

// The kernel writes the sender's pid itself only for kill (SI_USER) and tkill or tgkill (SI_TKILL,
// which raise uses). Through rt_sigqueueinfo any process of the user may claim any pid, under any
// code below 0 but SI_TKILL, so those codes prove nothing.
bool sent_by(const siginfo_t *info, pid_t pid)
{
    return (info->si_code == SI_USER || info->si_code == SI_TKILL) && info->si_pid == pid;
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
}

} // namespace cohprobe
