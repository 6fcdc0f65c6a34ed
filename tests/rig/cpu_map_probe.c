/*
 * Preloaded by the rig into the command it runs (and so into every process that command starts):
 * puts the emulated board's CPUs onto the machine's for CPU affinity. A board names CPUs 0-7 while
 * the machine running the tests may have two; without this, a pair on board CPUs 4 and 7 could not
 * be pinned at all there.
 *
 *   RIG_MACHINE_CPUS=LIST  the machine CPUs the board is put onto (set by the rig: the CPUs it may
 *                          run on). Board CPU n is the (n mod count)-th of them.
 *   RIG_CPUSET=LIST        optional: the board CPUs the process's cpuset allows (all by default).
 *
 * LIST is the kernel's list format ("0-3,5"). sched_setaffinity takes a set of board CPUs and
 * drops, as the kernel does, those that are not present, not online or outside the cpuset; when
 * none is left it fails with EINVAL, as the kernel does, and nothing changes. The board, present
 * and online, is what /sys says: inside the rig that is the emulated board (a directory
 * /sys/devices/system/cpu/cpuN, and its online node not reading 0). sched_getaffinity reads back,
 * in board numbers, the set this process (or the process it was forked from) last set; a process
 * that never set one, or a question about another process, gets every board CPU whose machine
 * CPU is in the kernel's set.
 * Affinity is never set from a signal handler, so nothing here needs to be async-signal-safe.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#define BOARD_CPUS CPU_SETSIZE

typedef int (*affinity_call)(pid_t, size_t, cpu_set_t *);
typedef int (*const_affinity_call)(pid_t, size_t, const cpu_set_t *);

static const_affinity_call real_set;
static affinity_call real_get;

/* The machine CPUs, in order, and how many. */
static int machine_cpus[CPU_SETSIZE];
static int machine_count;

/* This process's own board set, once it has set one; inherited over fork as the kernel's is. */
static cpu_set_t own_board_set;
static int own_board_set_known;

/* Parses LIST into set; 0 for an empty or malformed list. */
static int parse_list(const char *list, cpu_set_t *set)
{
    CPU_ZERO(set);
    int any = 0;
    for (const char *at = list; *at != '\0';) {
        char *end = NULL;
        long first = strtol(at, &end, 10);
        if (end == at || first < 0 || first >= CPU_SETSIZE) {
            return 0;
        }
        long last = first;
        if (*end == '-') {
            at = end + 1;
            last = strtol(at, &end, 10);
            if (end == at || last < first || last >= CPU_SETSIZE) {
                return 0;
            }
        }
        for (long cpu = first; cpu <= last; ++cpu) {
            CPU_SET((size_t)cpu, set);
            any = 1;
        }
        if (*end != ',' && *end != '\0' && *end != '\n') {
            return 0;
        }
        at = *end == ',' ? end + 1 : end + strlen(end);
    }
    return any;
}

__attribute__((constructor)) static void find_machine_cpus(void)
{
    real_set = (const_affinity_call)dlsym(RTLD_NEXT, "sched_setaffinity");
    real_get = (affinity_call)dlsym(RTLD_NEXT, "sched_getaffinity");
    cpu_set_t machine;
    const char *list = getenv("RIG_MACHINE_CPUS");
    /* Outside the rig: the CPUs this process may run on as it starts. */
    if (list == NULL || !parse_list(list, &machine)) {
        CPU_ZERO(&machine);
        if (real_get == NULL || real_get(0, sizeof(machine), &machine) != 0) {
            return;
        }
    }
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &machine)) {
            machine_cpus[machine_count++] = cpu;
        }
    }
}

static int board_cpu_online(int cpu)
{
    char path[64];
    (void)snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu%d", cpu);
    if (access(path, F_OK) != 0) {
        return 0;
    }
    (void)snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu%d/online", cpu);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        /* CPUs that cannot be taken offline (often cpu0) have no online node. */
        return 1;
    }
    char text[4] = {0};
    ssize_t got = read(fd, text, sizeof(text) - 1);
    (void)close(fd);
    return !(got > 0 && text[0] == '0');
}

/* Whether the board lets a process run on cpu: present, online and inside the cpuset. */
static int board_cpu_usable(int cpu)
{
    const char *cpuset = getenv("RIG_CPUSET");
    if (cpuset != NULL) {
        cpu_set_t allowed;
        if (!parse_list(cpuset, &allowed) || !CPU_ISSET((size_t)cpu, &allowed)) {
            return 0;
        }
    }
    return board_cpu_online(cpu);
}

static int machine_cpu_of(int board_cpu)
{
    return machine_cpus[board_cpu % machine_count];
}

static int is_own(pid_t pid)
{
    return pid == 0 || pid == (pid_t)syscall(SYS_getpid);
}

int sched_setaffinity(pid_t pid, size_t size, const cpu_set_t *set)
{
    if (real_set == NULL || machine_count == 0 || set == NULL) {
        errno = real_set == NULL ? ENOSYS : EINVAL;
        return -1;
    }
    cpu_set_t board;
    cpu_set_t machine;
    CPU_ZERO(&board);
    CPU_ZERO(&machine);
    for (size_t cpu = 0; cpu < size * 8 && cpu < BOARD_CPUS; ++cpu) {
        if (CPU_ISSET_S(cpu, size, set) && board_cpu_usable((int)cpu)) {
            CPU_SET(cpu, &board);
            CPU_SET((size_t)machine_cpu_of((int)cpu), &machine);
        }
    }
    if (CPU_COUNT(&board) == 0) {
        errno = EINVAL;
        return -1;
    }
    int result = real_set(pid, sizeof(machine), &machine);
    if (result == 0 && is_own(pid)) {
        own_board_set = board;
        own_board_set_known = 1;
    }
    return result;
}

/* Every board CPU the kernel's set of machine CPUs holds, found from the board's cpuN entries. */
static void board_set_of(const cpu_set_t *machine, cpu_set_t *board)
{
    CPU_ZERO(board);
    DIR *dir = opendir("/sys/devices/system/cpu");
    if (dir == NULL) {
        return;
    }
    for (struct dirent *entry = readdir(dir); entry != NULL; entry = readdir(dir)) {
        char *end = NULL;
        if (strncmp(entry->d_name, "cpu", 3) != 0 || entry->d_name[3] < '0' || entry->d_name[3] > '9') {
            continue;
        }
        long cpu = strtol(entry->d_name + 3, &end, 10);
        if (*end != '\0' || cpu >= BOARD_CPUS || !board_cpu_usable((int)cpu)) {
            continue;
        }
        if (CPU_ISSET((size_t)machine_cpu_of((int)cpu), machine)) {
            CPU_SET((size_t)cpu, board);
        }
    }
    (void)closedir(dir);
}

int sched_getaffinity(pid_t pid, size_t size, cpu_set_t *set)
{
    if (real_get == NULL || machine_count == 0 || set == NULL) {
        errno = real_get == NULL ? ENOSYS : EINVAL;
        return -1;
    }
    cpu_set_t machine;
    CPU_ZERO(&machine);
    if (real_get(pid, sizeof(machine), &machine) != 0) {
        return -1;
    }
    cpu_set_t board;
    if (own_board_set_known && is_own(pid)) {
        board = own_board_set;
    } else {
        board_set_of(&machine, &board);
    }
    memset(set, 0, size);
    for (size_t cpu = 0; cpu < size * 8 && cpu < BOARD_CPUS; ++cpu) {
        if (CPU_ISSET(cpu, &board)) {
            CPU_SET_S(cpu, size, set);
        }
    }
    return 0;
}
