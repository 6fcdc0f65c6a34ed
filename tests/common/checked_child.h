// collect_from_child for a gtest case: a child that could not be run, or that did not reach its
// _exit(0), fails the case that ran it.
#ifndef COHPROBE_TESTS_COMMON_CHECKED_CHILD_H
#define COHPROBE_TESTS_COMMON_CHECKED_CHILD_H

#include "common/child_bytes.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace cohprobe_test {

// What collect_from_child gives; its failure is non-empty when no child ran, and then nothing
// else in it holds.
inline child_bytes checked_child(const std::function<std::string()> &body)
{
    child_bytes child = collect_from_child(body);
    if (!child.failure.empty()) {
        ADD_FAILURE() << child.failure;
        return child;
    }
    EXPECT_TRUE(ended_well(child)) << "child status " << child.status;
    return child;
}

} // namespace cohprobe_test

#endif
