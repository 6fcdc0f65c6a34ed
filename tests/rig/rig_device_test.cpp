// The device model on its own, without FUSE: rule files, path walks through links, glob
// expansion, and the control commands' syntax.
#include "emulated_sysfs.h"
#include "journal_format.h"
#include "node_rules.h"
#include "sysfs_tree.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::string board(const std::string &name)
{
    return std::string(RIG_FIXTURES_DIR) + "/" + name;
}

class ScratchDir {
public:
    ScratchDir()
    {
        std::string pattern = ::testing::TempDir() + "rig_device_test.XXXXXX";
        path_ = mkdtemp(pattern.data());
    }
    ~ScratchDir()
    {
        std::string command = "rm -rf '" + path_ + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

TEST(NodeRules, rule_file_skips_comments_and_blank_lines_and_reads_values)
{
    std::vector<rig::NodeRule> rules = rig::parse_rule_file("# header\n\n"
                                                            "readonly devices/*/online\n"
                                                            "  open-error a/b EBUSY\n"
                                                            "write-error a/c 5\n"
                                                            "short-write a/d 0\n"
                                                            "read-error a/e",
                                                            "rules");
    ASSERT_EQ(rules.size(), 5u);
    EXPECT_EQ(rules[0].kind, rig::RuleKind::readonly);
    EXPECT_EQ(rules[0].pattern, "devices/*/online");
    EXPECT_EQ(rules[1].kind, rig::RuleKind::open_error);
    EXPECT_EQ(rules[1].value, EBUSY);
    EXPECT_EQ(rules[2].value, EIO);
    EXPECT_EQ(rules[3].kind, rig::RuleKind::short_write);
    EXPECT_EQ(rules[3].value, 0);
    EXPECT_EQ(rules[4].kind, rig::RuleKind::read_error);
}

TEST(NodeRules, bad_rule_names_its_file_and_line)
{
    struct Case {
        const char *text;
        const char *reason;
    } cases[] = {
        {"readonly a\nfrobnicate a\n", "rules:2: unknown rule 'frobnicate'"},
        {"readonly\n", "rules:1: rule 'readonly' takes one glob"},
        {"readonly a b\n", "rules:1: rule 'readonly' takes one glob"},
        {"open-error a\n", "rules:1: rule 'open-error' takes a glob and a value"},
        {"\nwrite-error a EWHATEVER\n", "rules:2: bad errno 'EWHATEVER'"},
        {"write-error a 0\n", "rules:1: bad errno '0'"},
        {"short-write a -1\n", "rules:1: bad byte count '-1'"},
    };
    for (const Case &bad : cases) {
        try {
            rig::parse_rule_file(bad.text, "rules");
            ADD_FAILURE() << "accepted: " << bad.text;
        } catch (const std::runtime_error &failure) {
            EXPECT_EQ(std::string(failure.what()), bad.reason);
        }
    }
}

TEST(SysfsTree, resolve_follows_links_dots_and_absolute_links_into_the_mount)
{
    rig::SysfsTree tree = rig::SysfsTree::load(board("phone_4_3_1"), {".rig-nodes"});
    EXPECT_EQ(tree.resolve("/sys/devices/system/cpu/cpu5/cpufreq/scaling_max_freq", true).path(),
              "devices/system/cpu/cpufreq/policy4/scaling_max_freq");
    EXPECT_EQ(tree.resolve("devices/system/cpu/cpu5/cpufreq", false).path(), "devices/system/cpu/cpu5/cpufreq");
    // As in the kernel, ".." after a link leaves the link's target, not the link.
    EXPECT_EQ(tree.resolve("devices/system/./cpu/cpu5/../cpu6/cpufreq/..", true).path(), "devices/system/cpu/cpufreq");
    EXPECT_EQ(tree.resolve("devices/system/cpu/online/x", true).error, ENOTDIR);
    EXPECT_EQ(tree.resolve("devices/system/cpu/cpu8", true).error, ENOENT);

    ASSERT_EQ(tree.make_symlink("loop", "loop"), 0);
    EXPECT_EQ(tree.resolve("loop", true).error, ELOOP);
    ASSERT_EQ(tree.make_symlink("absolute", "/sys/devices/system"), 0);
    EXPECT_EQ(tree.resolve("absolute/cpu/online", true).path(), "devices/system/cpu/online");
    ASSERT_EQ(tree.make_symlink("outside", "/proc/self"), 0);
    EXPECT_EQ(tree.resolve("outside", true).error, ENOENT);
}

TEST(SysfsTree, glob_expands_through_links_to_canonical_paths)
{
    rig::SysfsTree tree = rig::SysfsTree::load(board("phone_4_3_1"), {".rig-nodes"});
    EXPECT_EQ(tree.expand("devices/system/cpu/cpu*/cpufreq/scaling_max_freq"),
              (std::vector<std::string>{"devices/system/cpu/cpufreq/policy0/scaling_max_freq",
                                        "devices/system/cpu/cpufreq/policy4/scaling_max_freq",
                                        "devices/system/cpu/cpufreq/policy7/scaling_max_freq"}));
    EXPECT_EQ(tree.expand("class/thermal/thermal_zone[13]/type"),
              (std::vector<std::string>{"devices/virtual/thermal/thermal_zone1/type",
                                        "devices/virtual/thermal/thermal_zone3/type"}));
    EXPECT_TRUE(tree.expand("devices/system/cpu/cpu9/*").empty());
}

TEST(SysfsTree, mutations_create_parents_and_refuse_what_sysfs_could_not_hold)
{
    rig::SysfsTree tree;
    EXPECT_EQ(tree.set_file("a/b/c", "x\n"), 0);
    EXPECT_EQ(tree.find("a/b/c")->text, "x\n");
    EXPECT_EQ(tree.set_file("a/b", "x"), EISDIR);
    EXPECT_EQ(tree.set_file("a/b/c/d", "x"), ENOTDIR);
    EXPECT_EQ(tree.make_dir("a/b"), 0);
    EXPECT_EQ(tree.make_dir("a/b/c"), EEXIST);
    EXPECT_EQ(tree.make_symlink("a/b", "c"), EEXIST);
    EXPECT_EQ(tree.make_symlink("a/dangling", "nowhere"), 0);
    EXPECT_EQ(tree.set_file("a/dangling/x", "1"), ENOENT);
    EXPECT_EQ(tree.set_file("a/dangling", "1"), ENOENT);
    EXPECT_EQ(tree.remove("a/missing"), ENOENT);
    EXPECT_EQ(tree.remove("a"), 0);
    EXPECT_EQ(tree.find("a"), nullptr);
    EXPECT_EQ(tree.remove(""), EINVAL);
}

TEST(Fixture, load_refuses_a_tree_that_claims_the_control_directory)
{
    ScratchDir scratch;
    ASSERT_EQ(mkdir((scratch.path() + "/.rig").c_str(), 0755), 0);
    EXPECT_THROW(rig::load_fixture(scratch.path()), std::runtime_error);
    EXPECT_THROW(rig::load_fixture(scratch.path() + "/missing"), std::runtime_error);
}

TEST(EmulatedSysfs, set_keeps_the_text_after_the_path_verbatim)
{
    ScratchDir scratch;
    int journal = open((scratch.path() + "/journal").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(journal, 0);
    rig::EmulatedSysfs device(rig::load_fixture(board("board_4_4")), "nonce", journal, "/sys");
    struct Case {
        const char *command;
        const char *text;
    } cases[] = {
        {"set devices/x 1", "1"}, {"set devices/x 1\n", "1\n"}, {"set devices/x  two spaces ", " two spaces "},
        {"set devices/x", ""},    {"set devices/x\n", ""},
    };
    for (const Case &item : cases) {
        ASSERT_EQ(device.control(item.command), 0) << item.command;
        char buffer[64] = {};
        int got = device.read("/devices/x", buffer, sizeof(buffer), 0);
        EXPECT_EQ(std::string(buffer, got > 0 ? got : 0), item.text) << item.command;
    }
    close(journal);
}

TEST(JournalFormat, escaping_round_trips_every_byte_and_leaves_no_space)
{
    std::string all;
    for (int byte = 0; byte < 256; ++byte) {
        all += static_cast<char>(byte);
    }
    std::string escaped = rig::escape_bytes(all);
    EXPECT_EQ(escaped.find(' '), std::string::npos);
    EXPECT_EQ(rig::unescape_bytes(escaped), all);
    EXPECT_EQ(rig::escape_bytes("1\n"), "1\\x0a");
    EXPECT_EQ(rig::escape_bytes("1"), "1");
}

} // namespace
