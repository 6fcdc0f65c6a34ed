// The handshake of a pair test: the four steps of a cycle, the sends between the two processes and
// the handlers that take the steps. All the work of a cycle runs in the two processes' signal
// handlers; the buffer work of the steps is pair_buffer's, the sub process's life sub_process's.
// Private to the engine and its tests.
#ifndef COHPROBE_ENGINE_HANDSHAKE_H
#define COHPROBE_ENGINE_HANDSHAKE_H

#include <signal.h>
#include <sys/types.h>

namespace cohprobe {

// The steps of the handshake, by signal number.
void cci_process_main_sign(int sig);
void cci_process_sub_sign(int sig);
// The handlers as installed, each for all seven protocol signals (the sub's also for SIGQUIT):
// they take a step only for a signal of their own side that the partner or the process itself
// sent (SIGQUIT: the main process only), and count any other (kept from the set-up of cci_main
// on, inherited by the sub).
void cci_main_signal_entry(int sig, siginfo_t *info, void *context);
void cci_sub_signal_entry(int sig, siginfo_t *info, void *context);
// Each side's handler for all seven (the sub's also for SIGQUIT); false once an installation
// failed (reported).
bool install_main_handlers();
bool install_sub_handlers();

// A send of the main side's steps that the kernel refused, noted by its handler for the cycle
// loop (sig 0: none since the last forget).
struct refused_send {
    int sig;
    pid_t pid;
    int send_errno;
};
refused_send refused_main_send();
void forget_refused_send();
// The line of a send that the kernel refused; tag is the sending step.
void report_send_failure(const char *tag, int sig, pid_t pid, int send_errno);

} // namespace cohprobe

#endif
