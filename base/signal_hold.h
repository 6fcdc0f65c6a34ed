// Holding back every signal that can be held over a stretch that no handler may cut into or end
// early (SIGKILL and SIGSTOP cannot be held), and giving the caller's mask back afterwards. A
// signal that arrives meanwhile stays pending and is delivered once the mask is back.
#ifndef COHPROBE_BASE_SIGNAL_HOLD_H
#define COHPROBE_BASE_SIGNAL_HOLD_H

#include <signal.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace cohprobe {

inline void hold_every_signal(sigset_t *previous)
{
    sigset_t all;
    (void)sigfillset(&all);
    (void)sigprocmask(SIG_BLOCK, &all, previous);
}

inline void restore_signal_mask(const sigset_t *previous)
{
    (void)sigprocmask(SIG_SETMASK, previous, nullptr);
}

// The C library's full set and its sigprocmask leave out the signals it keeps for itself (32 and
// 33 with glibc, 32 to 34 with musl), whose default action ends a process. The kernel's own call
// holds every number from 1 to 64 (it quietly keeps SIGKILL and SIGSTOP out). For a process that
// must outlive every signal but SIGKILL, and runs nothing of the C library's threads.
struct kernel_signal_mask {
    uint64_t bits;
};

inline void hold_every_signal_number(kernel_signal_mask *previous)
{
    const uint64_t all = ~static_cast<uint64_t>(0);
    (void)syscall(SYS_rt_sigprocmask, SIG_BLOCK, &all, &previous->bits, sizeof(all));
}

inline void restore_every_signal_number(const kernel_signal_mask *previous)
{
    (void)syscall(SYS_rt_sigprocmask, SIG_SETMASK, &previous->bits, nullptr, sizeof(previous->bits));
}

} // namespace cohprobe

#endif
