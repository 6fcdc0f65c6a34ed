// The library's own node read and write, for callers that must tell a refused access from a
// missing node: each gives the errno of the step that failed.
#ifndef COHPROBE_BASE_NODE_H
#define COHPROBE_BASE_NODE_H

#include <errno.h>
#include <stdint.h>

namespace cohprobe {

// write_node with its reports, giving 0 when every byte was written and otherwise the errno of
// the step that failed: that of the canonicalisation for a node that is not there (ENOENT,
// ENOTDIR), of open or write for one the kernel refused, EIO for a write it took short.
int write_node_error(const char *path, const void *data, int32_t count);

// read_node with its reports, giving 0 when the node was read (bytes holds the count, which may be
// 0) and otherwise the errno of the step that failed: that of the canonicalisation for a node
// that is not there (ENOENT, ENOTDIR), of open or read for one the kernel refused; bytes is then
// -1. A null path or buffer gives EINVAL.
int read_node_error(const char *path, void *buf, int32_t count, int32_t &bytes);

// Whether a write_node_error or read_node_error result means the node is not there, rather than refused.
inline bool is_missing_node(int error)
{
    return error == ENOENT || error == ENOTDIR;
}

} // namespace cohprobe

#endif
