// The pair test's shared memory: the buffer under test as a System V segment, and a page of its own
// for the handshake marks.
#include "engine/shared_segment.h"

#include "base/signal_hold.h"
#include "cohprobe_log.h"
#include "engine/pair_protocol.h"
#include "engine/pair_state.h"

#include <cerrno>
#include <csignal>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

// The segment calls are made by number so that the library imports no System V symbol: the
// target's C library does not have to provide them.
#if defined(__aarch64__)
static_assert(SYS_shmget == 194 && SYS_shmctl == 195 && SYS_shmat == 196 && SYS_shmdt == 197,
              "AArch64 System V shared-memory call numbers");
#endif

namespace cohprobe {

handshake_marks *g_marks = nullptr;

} // namespace cohprobe

namespace {

using namespace cohprobe;

constexpr const auto &log_unit = kEngineLogUnit;

constexpr int kSegmentMode = 0644;

long request_segment()
{
    return syscall(SYS_shmget, IPC_PRIVATE, kSharedMemSize, kSegmentMode);
}

// A segment marked for removal lives on until its last process detaches or ends, so marking it at
// once leaves nothing behind whatever way the test ends.
void remove_segment(int32_t shmid)
{
    (void)syscall(SYS_shmctl, shmid, IPC_RMID, nullptr);
}

} // namespace

namespace cohprobe {

int32_t create_segment()
{
    long id = request_segment();
    int request_errno = errno;
    g_info.shmid = static_cast<int32_t>(id);
    if (id < 0) {
        COHPROBE_REPORT("_prepare_cohprobe", "create share memory error. shmid: %d, errno: %d\n", g_info.shmid,
                        request_errno);
        return -1;
    }
    if (id == 0) {
        // Identifier 0 is never the test's segment. It is removed only after the second request,
        // so that the kernel cannot hand the same identifier out again.
        id = request_segment();
        request_errno = errno;
        g_info.shmid = static_cast<int32_t>(id);
        remove_segment(0);
        if (id <= 0) {
            COHPROBE_REPORT("_prepare_cohprobe", "create share memory error. shmid: %d, errno: %d\n", g_info.shmid,
                            request_errno);
            return -1;
        }
    }
    return 0;
}

int32_t attach_segment()
{
    long address = syscall(SYS_shmat, g_info.shmid, nullptr, 0);
    // Marked whether the attach worked or not: a segment that could not be attached would
    // otherwise be left behind with nobody to remove it.
    remove_segment(g_info.shmid);
    if (address == -1) {
        COHPROBE_REPORT("_prepare_cohprobe", "attch share memory error\n");
        return -1;
    }
    // The fork comes later, so the sub process finds the buffer at this same address.
    g_info.global_mem = reinterpret_cast<uint8_t *>(address);
    return 0;
}

// Made before the fork, so that both processes see the same page; a page of its own, since the
// segment is the buffer under test and nothing else.
int32_t map_marks()
{
    void *page = mmap(nullptr, sizeof(handshake_marks), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        int map_errno = errno;
        COHPROBE_REPORT("_prepare_cohprobe", "no memory for the handshake marks, errno: %d\n", map_errno);
        return -1;
    }
    g_marks = static_cast<handshake_marks *>(page);
    return 0;
}

// A late or stray protocol signal must find either the whole buffer or none: the handlers test
// global_mem and return when it is null.
void release_shared_buffer()
{
    sigset_t protocol = signal_set(kProtocolSignals);
    sigset_t previous;
    hold_signals(protocol, &previous);
    uint8_t *mem = g_info.global_mem;
    g_info.global_mem = nullptr;
    if (mem != nullptr) {
        (void)syscall(SYS_shmdt, mem);
    }
    handshake_marks *marks = g_marks;
    g_marks = nullptr;
    if (marks != nullptr) {
        (void)munmap(marks, sizeof(handshake_marks));
    }
    restore_signal_mask(&previous);
}

} // namespace cohprobe
