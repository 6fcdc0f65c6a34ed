// Questions put to the rig's write journal by more than one test program: what was written to one
// node, and the last of it.
#ifndef COHPROBE_TESTS_COMMON_JOURNAL_QUERIES_H
#define COHPROBE_TESTS_COMMON_JOURNAL_QUERIES_H

#include "rig/rig_client.h"

#include <cstddef>
#include <string>
#include <vector>

namespace cohprobe_test {

// The most recent write to path, or "" when there is none; at receives its position.
std::string last_write(const std::vector<rig::JournalEntry> &journal, const std::string &path, size_t *at = nullptr);

// Every value written to path, in journal order.
std::vector<std::string> writes_to(const std::vector<rig::JournalEntry> &journal, const std::string &path);

} // namespace cohprobe_test

#endif
