// The storm's pace on the emulated storm board, under the rig:
//   - per policy, the steps made per second against 1 / dwell, at the dwells given (10 ms first);
//   - per policy, the kernel's transitions per second (stats/total_trans) in a storm at the
//     policies' own dwell, against the same in the default sweep (dvfs_process_ap) of the same
//     length;
//   - the cycle rate of one pair test (CPUs 0 and 4) with a storm beside it, against the same
//     pair alone;
//   - the pairs' cycle rate in a pressure run with the storm (cci_pressure_storm), against the
//     same run's pairs with nothing beside them and with the default sweep (cci_pressure).
// It prints figures and asserts nothing.
//
//     rig --fixture tests/fixtures/board_storm -- storm_bench [seconds, default 5] [dwell_us...]
#include "cohprobe.h"
#include "driver/cohprobe_pressure.h"
#include "rig/rig_client.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int kPolicyCpus[] = {0, 4};

uint64_t total_trans(int cpu)
{
    std::string text =
        rig::read_node("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpufreq/stats/total_trans");
    return text.empty() ? 0 : std::strtoull(text.c_str(), nullptr, 10);
}

void storm_at(uint32_t seconds, uint32_t dwell_usec)
{
    int32_t result = dvfs_storm_ap(seconds, dwell_usec);
    dvfs_storm_figures figures = {};
    if (get_dvfs_storm_figures(&figures) != 0) {
        std::printf("no figures\n");
        return;
    }
    double elapsed = static_cast<double>(figures.elapsed_usec) / 1e6;
    std::printf("storm %u s, dwell %s: result %d, %.3f s\n", seconds,
                dwell_usec == 0 ? "each policy's own" : (std::to_string(dwell_usec) + " us").c_str(), result, elapsed);
    for (uint32_t i = 0; i < figures.policy_count; ++i) {
        const dvfs_storm_policy_figures &policy = figures.policies[i];
        double steps_per_s = static_cast<double>(policy.steps_made) / elapsed;
        double asked_per_s = 1e6 / policy.dwell_usec;
        std::printf("  policy of cpu%d: %u points, dwell %u us, %llu steps made (%.1f/s) against %.1f/s = %.3f; "
                    "kernel %llu transitions (%.1f/s); pairs %u of %u; refused %llu\n",
                    policy.first_cpu, policy.points, policy.dwell_usec,
                    static_cast<unsigned long long>(policy.steps_made), steps_per_s, asked_per_s,
                    steps_per_s / asked_per_s, static_cast<unsigned long long>(policy.kernel_transitions),
                    static_cast<double>(policy.kernel_transitions) / elapsed, policy.pairs_crossed, policy.pairs_total,
                    static_cast<unsigned long long>(policy.refused_writes));
    }
}

void sweep_for(uint32_t seconds)
{
    uint64_t before[2] = {total_trans(kPolicyCpus[0]), total_trans(kPolicyCpus[1])};
    int32_t result = dvfs_process_ap(ALL_CLUSTER, static_cast<int>(seconds));
    std::printf("default sweep %u s: result %d\n", seconds, result);
    for (int i = 0; i < 2; ++i) {
        uint64_t made = total_trans(kPolicyCpus[i]) - before[i];
        std::printf("  policy of cpu%d: kernel %llu transitions (%.1f/s)\n", kPolicyCpus[i],
                    static_cast<unsigned long long>(made), static_cast<double>(made) / seconds);
    }
}

// What measure() gives, measured in a child of its own (a run takes the stop signals, the
// device and the figures of the process for itself).
template <typename Measure> double in_child(Measure measure)
{
    int channel[2];
    if (pipe(channel) != 0) {
        return 0;
    }
    pid_t child = fork();
    if (child == 0) {
        (void)close(channel[0]);
        double rate = measure();
        (void)!write(channel[1], &rate, sizeof(rate));
        _exit(0);
    }
    (void)close(channel[1]);
    double rate = 0;
    if (read(channel[0], &rate, sizeof(rate)) != sizeof(rate)) {
        rate = 0;
    }
    (void)close(channel[0]);
    (void)waitpid(child, nullptr, 0);
    return rate;
}

// Cycles per second of the pair test on CPUs 0 and 4.
double pair_rate(uint32_t seconds)
{
    return in_child([seconds] {
        (void)cci_main(0, 4, seconds);
        cci_stats stats = {};
        return get_cci_last_stats(&stats) == 0 && stats.elapsed_usec > 0
                   ? static_cast<double>(stats.cycles) * 1e6 / static_cast<double>(stats.elapsed_usec)
                   : 0;
    });
}

double pair_rate_beside_storm(uint32_t seconds)
{
    pid_t storm = fork();
    if (storm == 0) {
        // A second longer than the pair, so that the pair's whole run falls inside the storm.
        _exit(dvfs_storm_ap(seconds + 1, 0) == 0 ? 0 : 1);
    }
    double rate = pair_rate(seconds);
    (void)waitpid(storm, nullptr, 0);
    return rate;
}

enum class beside_pairs { nothing, sweep, storm };

// Cycles per second of a pressure run's pairs, summed over them.
double pressure_pairs_rate(uint32_t seconds, beside_pairs beside)
{
    return in_child([seconds, beside] {
        int32_t result = beside == beside_pairs::storm   ? cci_pressure_storm(seconds, 0)
                         : beside == beside_pairs::sweep ? cci_pressure(seconds)
                                                         : cohprobe::cci_inner(false, seconds);
        cci_pressure_figures figures = {};
        double rate = 0;
        if (result == 0 && get_cci_pressure_figures(&figures) == 0) {
            for (uint32_t i = figures.first_pair; i < figures.pair_end && i < COHPROBE_PAIR_SLOTS; ++i) {
                const cci_pair_figures &pair = figures.pairs[i];
                rate += pair.elapsed_usec > 0 ? static_cast<double>(pair.cycles) * 1e6 / pair.elapsed_usec : 0;
            }
        }
        return rate;
    });
}

} // namespace

int main(int argc, char **argv)
{
    (void)rig::require_inside_or_die();
    uint32_t seconds = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 5;
    std::vector<uint32_t> dwells;
    for (int i = 2; i < argc; ++i) {
        dwells.push_back(static_cast<uint32_t>(std::atoi(argv[i])));
    }
    if (dwells.empty()) {
        dwells = {10000, 2000, 1000};
    }
    (void)update_topo_config();
    for (uint32_t dwell : dwells) {
        storm_at(seconds, dwell);
    }
    storm_at(seconds, 0);
    sweep_for(seconds);
    double alone = pair_rate(seconds);
    double beside = pair_rate_beside_storm(seconds);
    std::printf("pair (0, 4): %.0f cycles/s alone, %.0f beside the storm at each policy's own dwell = %.3f\n", alone,
                beside, alone > 0 ? beside / alone : 0);
    double nothing = pressure_pairs_rate(seconds, beside_pairs::nothing);
    double swept = pressure_pairs_rate(seconds, beside_pairs::sweep);
    double stormed = pressure_pairs_rate(seconds, beside_pairs::storm);
    std::printf("pressure run's pairs, %u s: %.0f cycles/s with nothing beside them, %.0f with the default sweep, "
                "%.0f with the storm: storm / nothing = %.3f, storm / sweep = %.3f\n",
                seconds, nothing, swept, stormed, nothing > 0 ? stormed / nothing : 0, swept > 0 ? stormed / swept : 0);
    return 0;
}
