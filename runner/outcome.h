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
    int64_t elapsed_usec;
    int have_temp_start;
    int32_t temp_start;
    int have_temp_end;
    int32_t temp_end;
    /* The pair mode's one pair; in the pressure mode the run's own figures. */
    int pair_known;
    cci_pair_figures pair;
    cci_pressure_figures pressure;
};

#endif
