// The DVFS run over a backend: the passes of its sweep, the hold of the big cluster where the DVFS
// flag asks for it, the run's end, the plan of that end for its guardian, and the device lock and
// stop guard around all of it.
#ifndef COHPROBE_DVFS_DVFS_RUN_H
#define COHPROBE_DVFS_DVFS_RUN_H

#include <stdint.h>

namespace cohprobe {

struct dvfs_backend;

// The DVFS run: takes the device and the stop guard, then sweeps and ends as below.
int32_t dvfs_process(const dvfs_backend &backend, int cluster, uint32_t seconds);
// What the multi-pair run does between its sweep's last window and the run's end: the pairs stop
// there, so that every window falls inside their traffic and the device is put back after them.
struct sweep_end_hook {
    void (*call)(void *context);
    void *context;
};
// The sweep and its end for a caller that holds the device and its stop guard already (the
// multi-pair run): a stop ends it within one settle time and fails it, and the caller lets the
// signal through once its own processes are done. before_end, when given, is called once the
// passes are over (or the first lock was refused), before anything is put back.
int32_t sweep_held_device(const dvfs_backend &backend, int cluster, uint32_t seconds, sweep_end_hook before_end = {});

} // namespace cohprobe

#endif
