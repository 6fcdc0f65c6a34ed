// Holding back every signal that can be held over a stretch that no handler may cut into or end
// early (SIGKILL and SIGSTOP cannot be held), and giving the caller's mask back afterwards. A
// signal that arrives meanwhile stays pending and is delivered once the mask is back.
#ifndef COHPROBE_BASE_SIGNAL_HOLD_H
#define COHPROBE_BASE_SIGNAL_HOLD_H

#include <signal.h>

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

} // namespace cohprobe

#endif
