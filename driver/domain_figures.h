// What this process's last multi-pair run stressed: the rule that gave its clusters, each cluster's
// cpufreq policies with the windows the sweep (or the storm) made on them, and the idle states.
// Kept beside the run's own figures (driver/pressure_figures.h), whose beginning and end frame it,
// for get_cci_domain_figures.
#ifndef COHPROBE_DRIVER_DOMAIN_FIGURES_H
#define COHPROBE_DRIVER_DOMAIN_FIGURES_H

#include "cohprobe.h"

#include <stdint.h>

namespace cohprobe {

// What runs beside a run's pairs, and so where its policies' figures come from.
enum class beside_pairs {
    nothing, // rt_cohprobe: no policy is touched
    sweep,
    storm,
};

// A new run, once discovery has given the record its clusters.
void domain_figures_begin(beside_pairs beside);
// The storm beside the pairs is about to begin: its figures are this run's from now on.
void domain_figures_storm_begins();
// The figures as they stand now, the run's state given.
void domain_figures_read(int32_t state, cci_domain_figures &figures);
// The run's end: the figures are kept as they stand.
void domain_figures_end(int32_t state);
// The figures kept at the last run's end.
const cci_domain_figures &domain_figures_kept();

} // namespace cohprobe

#endif
