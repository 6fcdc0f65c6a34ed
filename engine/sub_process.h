// The life of a pair test's sub process: the pinning both sides use, the signals held over its
// fork, its binding to the main process, its body, and its end at the teardown. Private to the
// engine and its tests.
#ifndef COHPROBE_ENGINE_SUB_PROCESS_H
#define COHPROBE_ENGINE_SUB_PROCESS_H

#include <signal.h>
#include <stdint.h>
#include <sys/types.h>

namespace cohprobe {

// Pins pid to cpu alone; sched_setaffinity's result.
int pin_to_cpu(pid_t pid, int32_t cpu);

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
