/* Progress on standard error once a second while a run goes on. */
#ifndef COHPROBE_RUNNER_PROGRESS_H
#define COHPROBE_RUNNER_PROGRESS_H

#include "options.h"

/* Starts the progress thread when the options ask for it or standard error is a terminal; 1 when
 * it runs. */
int start_progress(const struct options *options);
/* Ends the thread that start_progress started. */
void stop_progress(void);

#endif
