// Node contents for the fuzz targets. The fuzz builds of the library take their node operations
// from fuzz_nodes.cpp instead of base/node.cpp: every read is answered from a small table of rules
// that a target fills from its input, so that the library's own parsing code sees the input just as
// it would see the text of a kernel attribute, with no file system in between.
#ifndef COHPROBE_FUZZ_FUZZ_NODES_H
#define COHPROBE_FUZZ_FUZZ_NODES_H

#include <cstddef>
#include <cstdint>

namespace fuzz_nodes {

// Forgets every rule: no node exists.
void reset();
// Nodes whose path ends in suffix (every node for an empty suffix) read as the given bytes; the
// first matching rule wins. The bytes are copied.
void serve(const char *suffix, const void *data, size_t size);
void serve_text(const char *suffix, const char *text);
// For targets that drive both frequency backends: the first input byte chooses the backend (odd:
// devfreq) and is consumed; the rest is served as the node named by that backend's suffix, after
// a reset. Returns whether the devfreq backend was chosen. size must not be 0.
bool serve_for_backend(const uint8_t *&data, size_t &size, const char *cpufreq_suffix, const char *devfreq_suffix);
// Nodes whose path ends in suffix exist but fail every read.
void fail_reads(const char *suffix);
// Reads made since the last reset.
size_t read_count();

} // namespace fuzz_nodes

#endif
