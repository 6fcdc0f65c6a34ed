// The memory the two processes of a pair test share: the System V segment that is the buffer under
// test (made by raw system calls) and the page of handshake marks. Both are made before the fork,
// so that the sub process finds them at the same addresses. Private to the engine.
#ifndef COHPROBE_ENGINE_SHARED_SEGMENT_H
#define COHPROBE_ENGINE_SHARED_SEGMENT_H

#include <stdint.h>

namespace cohprobe {

// A new private segment of the buffer's size, its identifier in g_info.shmid; 0 or -1 (reported).
int32_t create_segment();
// Attaches g_info.shmid as g_info.global_mem and marks it for removal whatever the outcome; 0 or -1.
int32_t attach_segment();
// Maps the page of g_marks; 0 or -1 (reported).
int32_t map_marks();
// Detaches the buffer and unmaps the marks, with the protocol's signals held, and nulls both.
void release_shared_buffer();

} // namespace cohprobe

#endif
