// The readers of a CPU's topology nodes, called through their exports on the emulated 4 + 3 + 1
// board: the package id and the sibling list, what they parse and what they report.
#include "topology_support.h"

#include <gtest/gtest.h>

#include <string>

using cohprobe_test::capture_stdout;
using topology_test::expect_fails_with;
using topology_test::line;
using topology_test::normalised;
using topology_test::package_id_path;
using topology_test::set_or_remove;
using topology_test::siblings_path;

namespace {

TEST_F(TopologyStepTest, get_core_info_takes_the_first_range_or_a_single_cpu)
{
    struct {
        const char *siblings;
        int32_t start;
        int32_t num;
    } cases[] = {
        {"0-3\n", 0, 4}, {"4-6\n", 4, 3}, {"7\n", 7, 1}, {"0-3,8-11\n", 0, 4}, {"0,2\n", 0, 1}, {"5", 5, 1},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(rig::set_node(siblings_path(0), c.siblings)) << rig::last_error();
        int32_t start = -7;
        int32_t num = -7;
        int32_t result = -2;
        EXPECT_EQ(capture_stdout([&] { result = get_core_info(0, &start, &num); }), "") << c.siblings;
        EXPECT_EQ(result, 0) << c.siblings;
        EXPECT_EQ(start, c.start) << c.siblings;
        EXPECT_EQ(num, c.num) << c.siblings;
    }
}

TEST_F(TopologyStepTest, get_core_info_reports_what_it_cannot_read_or_parse_and_leaves_outputs)
{
    struct {
        const char *siblings; // null: the node is removed
        std::string expected;
    } cases[] = {
        {"", line("get_core_info", "[get_core_info]Failed to read_file:" + siblings_path(0))},
        {"x-3\n", line("get_core_info", "[=]sscanf_s err, ret = 0")},
        {"\n", line("get_core_info", "[=]sscanf_s err, ret = -1")},
        {nullptr, line("read_node", "invalid file path:" + siblings_path(0)) +
                      line("get_core_info", "[get_core_info]Failed to read_file:" + siblings_path(0))},
    };
    for (const auto &c : cases) {
        ASSERT_NO_FATAL_FAILURE(set_or_remove(siblings_path(0), c.siblings));
        int32_t start = -7;
        int32_t num = -7;
        expect_fails_with([&] { return get_core_info(0, &start, &num); }, c.expected);
        EXPECT_EQ(start, -7);
        EXPECT_EQ(num, -7);
    }
    int32_t value = -7;
    for (auto call : {+[](int32_t *v) { return get_core_info(0, nullptr, v); },
                      +[](int32_t *v) { return get_core_info(0, v, nullptr); }}) {
        expect_fails_with([&] { return call(&value); }, line("get_core_info", "core_start or code_num is NULL"));
        EXPECT_EQ(value, -7);
    }
}

TEST_F(TopologyStepTest, get_cluster_id_parses_the_package_id_and_reports_failures)
{
    struct {
        const char *text; // null: the node is removed
        int32_t result;
        int32_t id;
        std::string expected;
    } cases[] = {
        {"0\n", 0, 0, ""},
        {"2\n", 0, 2, ""},
        {"17", 0, 17, ""},
        {"-1\n", 0, -1, ""},
        {"", -1, -7, line("get_cluster_id", "[get_cluster_id]Failed to read_file:" + package_id_path(0))},
        {"little\n", -1, -7, line("get_cluster_id", "[get_cluster_id]sscanf_s err, ret = 0")},
        {nullptr, -1, -7,
         line("read_node", "invalid file path:" + package_id_path(0)) +
             line("get_cluster_id", "[get_cluster_id]Failed to read_file:" + package_id_path(0))},
    };
    for (const auto &c : cases) {
        ASSERT_NO_FATAL_FAILURE(set_or_remove(package_id_path(0), c.text));
        int32_t id = -7;
        int32_t result = -2;
        EXPECT_EQ(normalised(capture_stdout([&] { result = get_cluster_id(0, &id); })), c.expected)
            << (c.text ? c.text : "(removed)");
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(id, c.id);
    }
    expect_fails_with([] { return get_cluster_id(0, nullptr); }, line("get_cluster_id", "cluster_id is NULL"));
}

} // namespace
