// The work each step of the handshake does on the shared buffer: the fills, the compares that
// report the first byte that differs, and the pattern each side is on. Async-signal-safe, for the
// handlers. Private to the engine and its tests.
#ifndef COHPROBE_ENGINE_PAIR_BUFFER_H
#define COHPROBE_ENGINE_PAIR_BUFFER_H

#include <stdint.h>

namespace cohprobe {

void fullfill_global_mem(uint8_t pattern);
void fullfill_global_mem_reverse(uint8_t pattern);
// True when all bytes hold pattern; otherwise the first differing byte is reported.
bool cmp_global_mem(uint8_t pattern);
bool cmp_global_mem_reverse(uint8_t pattern);
// Moves this side to its next pattern.
void advance_pattern();
// The pattern this side is on.
uint8_t current_pattern();

} // namespace cohprobe

#endif
