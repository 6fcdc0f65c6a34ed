// Who sent a protocol signal, and the account of those that came from outside the pair: any
// process of the user may send the handshake's signals, and only the partner's and the process's
// own are steps. Everything here but the report and the reading is async-signal-safe, for the
// handlers. Private to the engine and its tests.
#ifndef COHPROBE_ENGINE_FOREIGN_SIGNALS_H
#define COHPROBE_ENGINE_FOREIGN_SIGNALS_H

#include <signal.h>
#include <stdint.h>
#include <sys/types.h>

namespace cohprobe {

// True when the kernel itself vouches that pid sent the signal.
bool sent_by(const siginfo_t *info, pid_t pid);
// True when a step signal is the partner's: sent by it, or come without a sender while mark (the
// partner's last send, null outside a test) names it. The mark is used up.
bool partner_step(int sig, const siginfo_t *info, pid_t partner, volatile sig_atomic_t *mark);
// Counts a protocol signal (or SIGQUIT) that is no step of this side and is dropped.
void note_foreign_signal(int sig, const siginfo_t *info);

struct foreign_signals {
    uint32_t count;
    pid_t first_sender;
    // Signals that came without a sender (a full signal queue), and those of them taken as steps;
    // not in count.
    uint32_t anonymous;
    uint32_t anonymous_taken;
};
foreign_signals foreign_signals_seen();
// Starts the count afresh; done at every set-up.
void forget_foreign_signals();
// The lines of a process's count, if any; tag is the reporting step.
void report_foreign_signals(const char *tag);

} // namespace cohprobe

#endif
