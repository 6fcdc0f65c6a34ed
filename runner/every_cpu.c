/* The pressure run with rotating pairs: the library rotates them, this side reports each pair. */
#include "every_cpu.h"

#include <string.h>

int check_every_cpu_options(const struct options *options)
{
    if (options->every_cpu && options->mode != MODE_PRESSURE) {
        return usage_error("--every-cpu goes with --pressure");
    }
    if (options->every_cpu && options->storm) {
        return usage_error("--every-cpu and --storm exclude each other");
    }
    return 0;
}

void take_rotation_figures(struct outcome *outcome)
{
    outcome->rotation_known = get_cci_rotation_figures(&outcome->rotation) == 0;
    if (!outcome->rotation_known) {
        memset(&outcome->rotation, 0, sizeof(outcome->rotation));
    }
}

void add_rotation_points(struct run_record *record, const struct outcome *outcome)
{
    const cci_rotation_figures *rotation = &outcome->rotation;
    record->every_cpu = 1;
    record->rotation_known = outcome->rotation_known;
    record->rotation_rounds = rotation->rounds;
    record->rotation_rounds_to_cover = rotation->rounds_to_cover;
    record->rotation_pairs_not_kept = rotation->pairs_not_kept;
    uint32_t count =
        rotation->pair_count > COHPROBE_ROTATION_PAIR_SLOTS ? COHPROBE_ROTATION_PAIR_SLOTS : rotation->pair_count;
    for (uint32_t i = 0; i < count; ++i) {
        add_pair(record, &rotation->pairs[i], (int)i, 1, 0);
    }
    add_sweep_and_restore(record, &outcome->pressure.sweep);
}

void json_rotation(FILE *out, const struct run_record *record)
{
    if (!record->every_cpu || !record->rotation_known) {
        (void)fprintf(out, "null");
        return;
    }
    (void)fprintf(out, "{\"rounds\": %u, \"rounds_to_cover\": %u, \"pairs_not_kept\": %u}", record->rotation_rounds,
                  record->rotation_rounds_to_cover, record->rotation_pairs_not_kept);
}
