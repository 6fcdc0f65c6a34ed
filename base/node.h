// The library's own node write, for callers that must tell a refused write from a missing node.
#ifndef COHPROBE_BASE_NODE_H
#define COHPROBE_BASE_NODE_H

#include <errno.h>
#include <stdint.h>

namespace cohprobe {

// write_node with its reports, giving 0 when every byte was written and otherwise the errno of
// the step that failed: that of the canonicalisation for a node that is not there (ENOENT,
// ENOTDIR), of open or write for one the kernel refused, EIO for a write it took short.
int write_node_error(const char *path, const void *data, int32_t count);

// Whether a write_node_error result means the node is not there, rather than refused.
inline bool is_missing_node(int error)
{
    return error == ENOENT || error == ENOTDIR;
}

} // namespace cohprobe

#endif
