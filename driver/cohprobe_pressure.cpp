// The multi-pair run: one pair process per CCI pair (pair_processes.cpp), the DVFS sweep beside
// them in the calling process, a bounded wait and one verdict; and the exported entries over it and
// the command line.
#include "driver/cohprobe_pressure.h"

#include "base/run_lock.h"
#include "base/stop_request.h"
#include "cohprobe.h"
#include "cohprobe_log.h"
#include "driver/command_line.h"
#include "driver/pair_processes.h"
#include "driver/pair_rotation.h"
#include "driver/pressure_figures.h"
#include "dvfs/dvfs_run.h"
#include "dvfs/freq_backend.h"
#include "dvfs/idle_switch.h"
#include "dvfs/sweep_figures.h"
#include "platform/cci_pairs.h"
#include "platform/cluster_index.h"
#include "platform/topology_discovery.h"

namespace {

constexpr char log_unit[] = "cohprobe_pressure";
// rt_cohprobe's fixed run time.
constexpr uint32_t kRtRuntime = 60;

using cohprobe::pair_processes;

// A sweep beside no pair test would pass with nothing tested, and one beside pairs that discovery
// never derived would test CPUs picked at random: the run is refused before it starts anything.
// An offline CPU is the usual cause, since the kernel removes its topology directory.
bool refused_without_pairs(const cohprobe::discovery_result &discovery, const pair_processes &run)
{
    if (discovery.status != 0) {
        const int32_t cpu = discovery.failed_cpu;
        if (discovery.cpu_offline) {
            COHPROBE_REPORT("cci_inner", "cpu%d is offline, not started\n", static_cast<int>(cpu));
        } else {
            COHPROBE_REPORT("cci_inner", "topology discovery failed at cpu%d, not started\n", static_cast<int>(cpu));
        }
        return true;
    }
    if (run.first >= run.end) {
        COHPROBE_REPORT("cci_inner", "no cci pair to run (g_index %d, cci_pair_num %u), not started\n",
                        static_cast<int>(run.first), run.end);
        return true;
    }
    return false;
}

// A pass does not show by itself what the device let the run stress: without cpufreq only the pairs
// ran, and without idle states 0 to 2 none was forbidden. Said last, before the verdict. A sweep
// that failed has said why already, and so has the switch that g_index 1 skips.
void say_what_was_not_stressed()
{
    cci_sweep_figures sweep = {};
    cohprobe::sweep_figures_read(sweep);
    if (sweep.state == CCI_SWEEP_NO_CPUFREQ) {
        COHPROBE_REPORT("cci_inner", "no frequency swept and no idle state switched: cpufreq is not enabled, only the "
                                     "pairs ran\n");
    } else if (sweep.state == CCI_SWEEP_RAN && sweep.result == 0 && g_index != 1 &&
               cohprobe::idle_states_forbidden_last() == 0) {
        COHPROBE_REPORT("cci_inner", "no idle state switched: no CPU has idle states 0 to 2 to forbid, the frequencies "
                                     "were swept with idle left to the kernel\n");
    }
}

// Between the sweep's last window and the run's end. A stop in this wait leaves the pairs to the
// stop that follows the end.
void end_pairs_before_restore(void *context)
{
    pair_processes &run = *static_cast<pair_processes *>(context);
    cohprobe::release_pairs(run);
    (void)cohprobe::wait_child_process(run);
}

} // namespace

namespace cohprobe {

bool pressure_refused_without_pairs(const discovery_result &discovery, const pair_processes &run)
{
    return refused_without_pairs(discovery, run);
}

int32_t cci_inner(bool dvfs, uint32_t runtime, bool every_cpu)
{
    pair_processes run;
    // What the run launches and waits for: the pairs themselves, or the rotator that starts them.
    pair_processes rotator;
    pair_processes &launched = every_cpu ? rotator : run;
    const cohprobe::discovery_result discovery = cohprobe::discover_topology();
    const uint32_t pair_num = g_cpu_topo_config.cci_pair_num;
    set_index_flag();
    // Only a host writing the record can get here; the bookkeeping holds three pairs.
    if (pair_num > kPairSlots) {
        pressure_figures_begin(dvfs ? beside_pairs::sweep : beside_pairs::nothing, 0, 0);
        pressure_figures_end(CCI_RUN_REFUSED, -1, 0);
        COHPROBE_REPORT("cci_inner", "cci_pair_num %u exceeds the %u pairs a run can hold\n", pair_num, kPairSlots);
        return -1;
    }
    // Compared unsigned: a negative g_index selects no pair.
    const auto first = static_cast<uint32_t>(g_index);
    // A rotating run's pairs are in the rotation's figures: none of the record's pair indices is its.
    pressure_figures_begin(dvfs ? beside_pairs::sweep : beside_pairs::nothing, first, every_cpu ? first : pair_num);
    // After the figures' beginning, which makes the pairs' slots.
    plan_topology_pairs(run, first, pair_num);
    // Without the sweep (rt_cohprobe) a run changes nothing and keeps its contract of passing
    // when it has no pair.
    if (dvfs && refused_without_pairs(discovery, run)) {
        pressure_figures_end(CCI_RUN_REFUSED, -1, 0);
        return -1;
    }
    // The sweep changes the device: one such run at a time, refused before any pair starts.
    // Without it (rt_cohprobe) the pair tests change nothing and need no lock.
    if (dvfs && run_lock_acquire(log_unit, "cci_inner") != 0) {
        pressure_figures_end(CCI_RUN_REFUSED, -1, 0);
        return -1;
    }
    if ((every_cpu && !plan_rotation(rotator, run)) || (dvfs && !hold_pairs(launched))) {
        pressure_figures_end(CCI_RUN_REFUSED, -1, 0);
        if (every_cpu) {
            rotation_figures_end(CCI_RUN_REFUSED, -1);
        }
        run_lock_release();
        return -1;
    }

    if (run.first < run.end && record_has_one_cluster()) {
        COHPROBE_REPORT("cci_inner", "cci pair (%u, %u) does not cross clusters: the cpus are one cluster\n",
                        g_cpu_topo_config.cci_pair_x[run.first], g_cpu_topo_config.cci_pair_y[run.first]);
    }
    stop_request_install();
    launch_pairs(launched, runtime, every_cpu ? run_rotation : run_planned_pair);
    int32_t result = 0;
    if (dvfs && !stop_requested()) {
        // Every window of the sweep falls inside the pairs' traffic: the sweep begins once they
        // cycle, and they cycle on past their run time until it has made its last window; only
        // then are they stopped and the device put back.
        wait_pairs_cycling(launched);
        if (!stop_requested()) {
            result = sweep_held_device(cpufreq_backend, ALL_CLUSTER, runtime, {end_pairs_before_restore, &launched});
        }
    }
    // A sweep without a last window (no cpufreq, a refused start) still leaves the pairs their
    // run time.
    release_pairs(launched);
    bool completed = !stop_requested() && wait_child_process(launched);
    if (!completed) {
        // After a stop request: no pair process of the run may outlive it.
        stop_pairs(launched, launched.first, launched.end);
        if (stop_request_signal() != 0) {
            COHPROBE_REPORT("cci_inner", "stopped by signal %d, pair processes ended\n", stop_request_signal());
        } else {
            COHPROBE_REPORT("cci_inner", "stopped as its guardian ended, pair processes ended\n");
        }
    }
    if (!every_cpu) {
        record_pair_figures(run, completed);
    }
    if (dvfs) {
        say_what_was_not_stressed();
    }
    if (!completed || result != 0 || any_pair_failed(launched)) {
        COHPROBE_REPORT("cci_inner", "CCI pressure test FAIL\n");
        result = -1;
    }
    if (every_cpu) {
        rotation_figures_end(completed ? CCI_RUN_COMPLETED : CCI_RUN_STOPPED, result);
    }
    pressure_figures_end(completed ? CCI_RUN_COMPLETED : CCI_RUN_STOPPED, result,
                         completed ? 0 : stop_request_signal());
    if (dvfs) {
        run_lock_release();
    }
    // Only now, with the device put back and every process reaped, may the signal take its course.
    stop_request_finish();
    return result;
}

int32_t cci_inner_every_cpu(uint32_t runtime)
{
    return cci_inner(true, runtime, true);
}

} // namespace cohprobe

#ifndef COHPROBE_OMIT_MAIN_EXPORT
// Exported on purpose: the cohprobe command takes its main from here, and hosts may call it.
extern "C" COHPROBE_API int main(int argc, char *argv[])
{
    return cohprobe::run_command_line(argc, argv);
}
#endif

extern "C" int32_t cci_pressure(uint32_t runtime)
{
    return cohprobe::cci_inner(true, runtime);
}

extern "C" int32_t cci_pressure_every_cpu(uint32_t runtime)
{
    return cohprobe::cci_inner_every_cpu(runtime);
}

extern "C" int32_t rt_cohprobe(void)
{
    if (cohprobe::cci_inner(false, kRtRuntime) == 0) {
        return 0;
    }
    COHPROBE_REPORT("rt_cohprobe", "cci pressure test fail!\n");
    return -1;
}

// The devfreq platform's entry: that platform has no multi-pair run of its own in this build.
extern "C" int32_t kel_rt_cohprobe(void)
{
    return 0;
}
