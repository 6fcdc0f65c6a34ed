/* The runner's helper threads (progress, the library's lines, the pair child's figures). */
#ifndef COHPROBE_RUNNER_QUIET_THREAD_H
#define COHPROBE_RUNNER_QUIET_THREAD_H

#include <pthread.h>

/* Starts a thread that holds every signal: the stop signals belong to the main thread, and so
 * do the pair test's own signals, which the library sends to the process. 0 or pthread_create's
 * error. */
int start_quiet_thread(pthread_t *thread, void *(*main)(void *));

#endif
