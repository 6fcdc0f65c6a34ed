/*
 * Usage: cohprobe_host_calls CALL [ARGUMENTS]   (on the arm64 test machine)
 * Makes one exported host call of libcohprobe, after the topology discovery as a host program
 * would, so that kernel-check can read what the call left in the kernel's own nodes:
 *   power-cycle CLUSTER     cpu_cluster_power_ctrl(CLUSTER, 0), then, after a line on standard
 *                           input, cpu_cluster_power_ctrl(CLUSTER, 1)
 *   dvfs SECONDS            dvfs_process_ap(ALL_CLUSTER, SECONDS): idle states 0-2 off, the sweep,
 *                           the idle states on and every cluster's range back
 *   lock-highest            lock_highest_freq
 *   restore                 restore_freq
 * Exit status 0 when the call returned 0, 1 when it returned anything else, 2 on a usage error.
 */
#include <cohprobe.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s power-cycle CLUSTER | dvfs SECONDS | lock-highest | restore\n", argv[0]);
        return 2;
    }
    if (update_topo_config() != 0) {
        fprintf(stderr, "host-calls: topology discovery failed\n");
    }
    int32_t result;
    if (strcmp(argv[1], "power-cycle") == 0 && argc == 3) {
        uint32_t cluster = (uint32_t)strtoul(argv[2], NULL, 10);
        result = cpu_cluster_power_ctrl(cluster, 0);
        printf("host-calls: cluster %u down returned %d\n", (unsigned)cluster, (int)result);
        fflush(stdout);
        char line[16];
        if (fgets(line, sizeof(line), stdin) == NULL) {
            fprintf(stderr, "host-calls: no line on standard input, bringing the cluster up\n");
        }
        if (cpu_cluster_power_ctrl(cluster, 1) != 0) {
            result = -1;
        }
    } else if (strcmp(argv[1], "dvfs") == 0 && argc == 3) {
        result = dvfs_process_ap(ALL_CLUSTER, atoi(argv[2]));
    } else if (strcmp(argv[1], "lock-highest") == 0 && argc == 2) {
        result = lock_highest_freq();
    } else if (strcmp(argv[1], "restore") == 0 && argc == 2) {
        result = restore_freq();
    } else {
        fprintf(stderr, "host-calls: unknown call or wrong arguments: %s\n", argv[1]);
        return 2;
    }
    printf("host-calls: %s returned %d\n", argv[1], (int)result);
    return result == 0 ? 0 : 1;
}
