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

// The set of the given signal numbers (an array or any range of them).
template <typename Numbers> sigset_t signal_set(const Numbers &numbers)
{
    sigset_t set;
    (void)sigemptyset(&set);
    for (int number : numbers) {
        (void)sigaddset(&set, number);
    }
    return set;
}

// Holding back only the signals of set, with the same giving back (restore_signal_mask).
inline void hold_signals(const sigset_t &set, sigset_t *previous)
{
    (void)sigprocmask(SIG_BLOCK, &set, previous);
}

// True when a disposition ignores its signal. A handler installed with SA_SIGINFO sits in the
// same place as SIG_IGN, so the flag is looked at first.
inline bool disposition_ignores(const struct sigaction &disposition)
{
    return (disposition.sa_flags & SA_SIGINFO) == 0 && disposition.sa_handler == SIG_IGN;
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
