// The multi-pair run with the DVFS storm beside its pairs in place of the sweep: the same pair
// processes, bounded wait, stop and verdicts as the pressure run, and the storm's own end.
#include "base/run_lock.h"
#include "base/stop_request.h"
#include "cohprobe.h"
#include "cohprobe_log.h"
#include "driver/cohprobe_pressure.h"
#include "driver/pair_processes.h"
#include "driver/pressure_figures.h"
#include "dvfs/freq_storm.h"
#include "platform/cluster_index.h"
#include "platform/topology_discovery.h"

namespace {

constexpr char log_unit[] = "cohprobe_pressure";
constexpr char kStormRunTag[] = "cci_pressure_storm";

} // namespace

namespace cohprobe {

int32_t cci_storm_inner(uint32_t runtime, uint32_t dwell_usec)
{
    pair_processes run;
    const discovery_result discovery = discover_topology();
    const uint32_t pair_num = g_cpu_topo_config.cci_pair_num;
    set_index_flag();
    if (pair_num > kPairSlots) {
        pressure_figures_begin(beside_pairs::storm, 0, 0);
        pressure_figures_end(CCI_RUN_REFUSED, -1, 0);
        COHPROBE_REPORT(kStormRunTag, "cci_pair_num %u exceeds the %u pairs a run can hold\n", pair_num, kPairSlots);
        return -1;
    }
    const auto first = static_cast<uint32_t>(g_index);
    pressure_figures_begin(beside_pairs::storm, first, pair_num);
    // After the figures' beginning, which makes the pairs' slots.
    plan_topology_pairs(run, first, pair_num);
    // The storm changes the device as the sweep does: refused alike, before any pair starts.
    if (pressure_refused_without_pairs(discovery, run) || run_lock_acquire(log_unit, kStormRunTag) != 0) {
        pressure_figures_end(CCI_RUN_REFUSED, -1, 0);
        return -1;
    }
    if (!hold_pairs(run)) {
        pressure_figures_end(CCI_RUN_REFUSED, -1, 0);
        run_lock_release();
        return -1;
    }
    stop_request_install();
    launch_pairs(run, runtime);
    // Every step of the storm falls inside the pairs' traffic: it begins once they cycle, and
    // they cycle on past their run time until it has ended.
    int32_t result = -1;
    if (!stop_requested()) {
        wait_pairs_cycling(run);
        if (!stop_requested()) {
            domain_figures_storm_begins();
            result = storm_held_device(runtime, dwell_usec);
        }
    }
    release_pairs(run);
    bool completed = !stop_requested() && wait_child_process(run);
    if (!completed) {
        stop_pairs(run, run.first, run.end);
        COHPROBE_REPORT(kStormRunTag, "stopped, pair processes ended\n");
    }
    record_pair_figures(run, completed);
    if (!completed || result != 0 || any_pair_failed(run)) {
        COHPROBE_REPORT(kStormRunTag, "CCI pressure test with the storm FAIL\n");
        result = -1;
    }
    pressure_figures_end(completed ? CCI_RUN_COMPLETED : CCI_RUN_STOPPED, result,
                         completed ? 0 : stop_request_signal());
    run_lock_release();
    // Only now, with the device put back and every process reaped, may the signal take its course.
    stop_request_finish();
    return result;
}

} // namespace cohprobe

extern "C" int32_t cci_pressure_storm(uint32_t runtime, uint32_t dwell_usec)
{
    return cohprobe::cci_storm_inner(runtime, dwell_usec);
}
