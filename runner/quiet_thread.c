/* A thread that holds every signal from its first instruction on: the mask is set before it is
 * created, since a thread inherits its creator's. */
#define _GNU_SOURCE
#include "quiet_thread.h"

#include <signal.h>

int start_quiet_thread(pthread_t *thread, void *(*main)(void *))
{
    sigset_t all;
    sigset_t previous;
    (void)sigfillset(&all);
    (void)pthread_sigmask(SIG_BLOCK, &all, &previous);
    int result = pthread_create(thread, NULL, main, NULL);
    (void)pthread_sigmask(SIG_SETMASK, &previous, NULL);
    return result;
}
