/* What a run gives back, whichever mode ran: the figures the record of the run is built from. */
#ifndef COHPROBE_RUNNER_OUTCOME_H
#define COHPROBE_RUNNER_OUTCOME_H

#include "cohprobe.h"

#include <stdint.h>

struct outcome {
    int passed;
    int stopped;
    int stop_signal;
    int skipped;
    char skip_reason[256];
    /* Nothing ran: the device check could not read what it needed (check_error), the stop came
     * before the run began (stopped_early), or the library refused the pressure run. */
    int check_error;
    char error_reason[256];
    int stopped_early;
    int refused;
    int discovery_failed; /* the topology is not the device's */
    int64_t elapsed_usec;
    int have_temp_start;
    int32_t temp_start;
    int have_temp_end;
    int32_t temp_end;
    /* The pair mode's one pair (pair_known: its figures came back, at its end or as they stood when
     * it was stopped); in the pressure mode the run's own figures. */
    int pair_known;
    cci_pair_figures pair;
    cci_pressure_figures pressure;
    /* With --storm: the storm's figures (storm_known: the library gave them). */
    int storm_known;
    dvfs_storm_figures storm;
    /* With --every-cpu: the rotation's figures (rotation_known: the library gave them). */
    int rotation_known;
    cci_rotation_figures rotation;
    /* In the pressure mode: what the run stressed (domains_known: the library gave it). */
    int domains_known;
    cci_domain_figures domains;
};

#endif
