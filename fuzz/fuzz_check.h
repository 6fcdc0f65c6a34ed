// A broken promise of the code under test ends the run like a crash, so that libFuzzer keeps the
// input and the replay test fails on it.
#ifndef COHPROBE_FUZZ_FUZZ_CHECK_H
#define COHPROBE_FUZZ_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                                          \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);                              \
            abort();                                                                                                   \
        }                                                                                                              \
    } while (0)

// The text a library read of at most max_bytes would see, terminated as the library terminates
// it: the first max_bytes bytes of the input (or fewer), followed by a NUL.
template <size_t N> inline void node_text(const unsigned char *data, size_t size, size_t max_bytes, char (&text)[N])
{
    static_assert(N > 0);
    size_t used = size < max_bytes ? size : max_bytes;
    if (used > N - 1) {
        used = N - 1;
    }
    for (size_t i = 0; i < used; ++i) {
        text[i] = static_cast<char>(data[i]);
    }
    text[used] = '\0';
}

#endif
