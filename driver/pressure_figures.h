// The figures of this process's last multi-pair run, pair by pair, with its sweep's: kept while
// the run goes (the pair processes write theirs into memory shared with the run) and after it,
// for get_cci_pressure_figures.
#ifndef COHPROBE_DRIVER_PRESSURE_FIGURES_H
#define COHPROBE_DRIVER_PRESSURE_FIGURES_H

#include "cohprobe.h"
#include "driver/domain_figures.h"
#include "engine/pair_report.h"

#include <stdint.h>

namespace cohprobe {

// A new run over pairs first to end - 1, with what runs beside them; what it stresses is kept
// beside its figures (driver/domain_figures.h).
void pressure_figures_begin(beside_pairs beside, uint32_t first, uint32_t end);
// Where pair process i reports; null when no shared memory could be had (the run then knows only
// each pair's verdict).
pair_report *pressure_figures_slot(uint32_t i);
// Whether pair i's own record says its pair test ended (by itself, with its verdict).
bool pressure_figures_pair_ended_itself(uint32_t i);
// The run's verdict on pair i (CCI_PAIR_...), with the pair's figures as they stand now.
void pressure_figures_pair_done(uint32_t i, int32_t outcome, int wait_status);
// The run's end: CCI_RUN_COMPLETED, CCI_RUN_STOPPED or CCI_RUN_REFUSED.
void pressure_figures_end(int32_t state, int32_t result, int stop_signal);

} // namespace cohprobe

#endif
