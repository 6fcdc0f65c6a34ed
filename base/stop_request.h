// The interruption guard of the runs that change kernel settings (idle states off, clocks locked).
// A SIGINT, SIGTERM or SIGHUP that reaches the process while a guard is installed is only recorded;
// the run polls stop_requested(), puts the device back, stops its processes, and then has the
// signal delivered the way the host had asked for before the run began.
#ifndef COHPROBE_BASE_STOP_REQUEST_H
#define COHPROBE_BASE_STOP_REQUEST_H

#include <signal.h>

namespace cohprobe {

// Takes over SIGINT, SIGTERM and SIGHUP, saving the dispositions in force. A signal the host set
// to be ignored is left ignored. Calls do not nest: a run that installs the guard calls the
// internal sweep, not an entry that installs it again. A call while a guard is open is refused: it
// changes nothing (what stays saved is the host's, never the guard's own handler), and the first
// stop_request_finish ends the guard.
void stop_request_install();

// True once one of the three signals has reached the process under the guard. Safe to
// call without a guard (false then, unless a signal came since the last install).
bool stop_requested();

// The first signal recorded under the current guard, or 0 (also when the stop came from a watched
// descriptor).
int stop_request_signal();

// While fd is watched, its hang-up (its other end closed, by a process that ended) counts as a stop
// request as well, from the first stop_requested() that sees it to the end of the guard.
// stop_request_unwatch looks a last time, then stops watching.
void stop_request_watch(int fd);
void stop_request_unwatch();
// True once the watched descriptor's hang-up has been seen under the current guard.
bool stop_request_watch_ended();

// Ends the guard: puts the saved dispositions back and then delivers every recorded signal to
// them (ending the process when that is what they do). Without a guard open it does nothing.
void stop_request_finish();

// Holds back the three signals around a fork, so that a new process never runs the guard's
// handler; previous receives the mask to give back to stop_request_release.
void stop_request_hold(sigset_t *previous);
void stop_request_release(const sigset_t *previous);

// In a process just forked under a guard, before it runs anything else: the dispositions that the
// host had are back, nothing is recorded and no guard is open in this process.
void stop_request_reset_in_child();

} // namespace cohprobe

#endif
