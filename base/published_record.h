// One field of a record that one writer fills while others read it: another thread of the host, or
// another process through shared memory (a pair process's figures, read by the multi-pair run,
// also after the pair process died).
//
// Each field is published on its own with a release store and read with an acquire load, so that
// a reader that sees a field also sees everything its writer stored before it (a state that says
// "ended" comes with the figures written before it). Only sizes the processor stores in one
// instruction are taken: such an atomic holds no lock, so it works across processes, and a
// store from a signal handler is async-signal-safe. The compiler's builtins, since <atomic> does
// not build against musl's headers; on AArch64 they are plain load-acquire and store-release
// instructions.
#ifndef COHPROBE_BASE_PUBLISHED_RECORD_H
#define COHPROBE_BASE_PUBLISHED_RECORD_H

#include <type_traits>

namespace cohprobe {

template <typename T> class published {
    static_assert(std::is_trivially_copyable_v<T> && std::is_scalar_v<T>, "a field is one plain value");
    static_assert(__atomic_always_lock_free(sizeof(T), 0), "a field is stored in one instruction");

public:
    void publish(T value) { __atomic_store_n(&value_, value, __ATOMIC_RELEASE); }
    T read() const { return __atomic_load_n(&value_, __ATOMIC_ACQUIRE); }

private:
    // No initialiser: a record placed in fresh shared memory starts as the mapping's zeros, and a
    // record of static storage as the zeros of its definition.
    T value_;
};

} // namespace cohprobe

#endif
