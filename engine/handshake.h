// The handshake of a pair test: the four steps of a cycle, the sends between the two processes,
// the handlers that take the steps, and the life of the sub process. All the work of a cycle runs
// in the two processes' signal handlers. Private to the engine and its tests.
#ifndef COHPROBE_ENGINE_HANDSHAKE_H
#define COHPROBE_ENGINE_HANDSHAKE_H

#include <signal.h>
#include <stdint.h>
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
// The main side's handler for all seven; false once an installation failed (reported).
bool install_main_handlers();

void fullfill_global_mem(uint8_t pattern);
void fullfill_global_mem_reverse(uint8_t pattern);
// True when all bytes hold pattern; otherwise the first differing byte is reported.
bool cmp_global_mem(uint8_t pattern);
bool cmp_global_mem_reverse(uint8_t pattern);
// Moves this side to its next pattern.
void advance_pattern();

// Pins pid to cpu alone; sched_setaffinity's result.
int pin_to_cpu(pid_t pid, int32_t cpu);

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

// The signals the sub process takes, held from before the fork until its handlers are in.
sigset_t sub_held_signals();
// In the new sub process: true when its death follows its main process's.
bool bind_sub_to_main();
// Body of the sub process; returns only when it cannot pin itself or install a handler.
void cci_process_sub(int32_t cpuy);
// Ends the sub process and reaps it: SIGQUIT (unless send_quit is false), then SIGKILL once the
// polls are over.
void stop_sub_process(bool send_quit, int32_t cpux, int32_t cpuy);

} // namespace cohprobe

#endif
