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

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Only joins the name onto RIG_FIXTURES_DIR and checks nothing, so a misspelt board fails later,
// in load_fixture, which throws for a missing directory.
std::string board(const std::string &name)
{
    return std::string(RIG_FIXTURES_DIR) + "/" + name;
}

// A temporary directory that lives as long as the object. The destructor removes it with whatever
// a test has put in it, so nothing may use path() after that.
class ScratchDir {
public:
    ScratchDir()
    {
        std::string pattern = ::testing::TempDir() + "rig_device_test.XXXXXX";
        // mkdtemp replaces the six X's in the buffer it is given, hence the writable string and
        // data(). It returns that same buffer, so the assignment has to copy the name out before
        // pattern goes away.
        path_ = mkdtemp(pattern.data());
    }
    ~ScratchDir()
    {
        // The single quotes keep a temporary directory with spaces in its name as one argument to
        // rm.
        std::string command = "rm -rf '" + path_ + "'";
        // An ASSERT macro returns from its function and can't be used in a destructor, so a failed
        // removal is recorded with EXPECT. system() gives 0 only when the shell ran and rm
        // succeeded.
        EXPECT_EQ(system(command.c_str()), 0);
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// The text mixes a comment, a blank line, an indented rule and a last line without a line end.
// Only the five rules may come out, in the order written.
TEST(NodeRules, rule_file_skips_comments_and_blank_lines_and_reads_values)
{
    std::vector<rig::NodeRule> rules = rig::parse_rule_file("# header\n\n"
                                                            "readonly devices/*/online\n"
                                                            "  open-error a/b EBUSY\n"
                                                            "write-error a/c 5\n"
                                                            "short-write a/d 0\n"
                                                            "read-error a/e",
                                                            "rules");
    // Fatal on purpose: the checks below index the vector and would read past its end if a rule
    // were missing.
    ASSERT_EQ(rules.size(), 5u);
    EXPECT_EQ(rules[0].kind, rig::RuleKind::readonly);
    EXPECT_EQ(rules[0].pattern, "devices/*/online");
    EXPECT_EQ(rules[1].kind, rig::RuleKind::open_error);
    EXPECT_EQ(rules[1].value, EBUSY);
    // An errno may be given as a number as well as by name: the 5 in the file is EIO on Linux.
    EXPECT_EQ(rules[2].value, EIO);
    EXPECT_EQ(rules[3].kind, rig::RuleKind::short_write);
    // Zero is a valid byte count for short-write, although the next test shows it refused as an
    // errno.
    EXPECT_EQ(rules[3].value, 0);
    EXPECT_EQ(rules[4].kind, rig::RuleKind::read_error);

    // The three numbers after the glob land in value, cpu and online in that order: "3 5 0" means
    // after the third write, CPU 5, down. The second rule swaps the state to tell cpu 0 apart from
    // online false.
    rules = rig::parse_rule_file("hotplug-after devices/system/cpu/cpufreq/policy4/scaling_m*_freq 3 5 0\n"
                                 "hotplug-after a 1 0 1\n",
                                 "rules");
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].kind, rig::RuleKind::hotplug_after);
    EXPECT_EQ(rules[0].pattern, "devices/system/cpu/cpufreq/policy4/scaling_m*_freq");
    EXPECT_EQ(rules[0].value, 3);
    EXPECT_EQ(rules[0].cpu, 5);
    EXPECT_FALSE(rules[0].online);
    EXPECT_EQ(rules[1].cpu, 0);
    EXPECT_TRUE(rules[1].online);
}

// Messages start with the name passed as the second argument and a line number counted from 1.
// Blank lines count too, so "\nwrite-error a EWHATEVER\n" is reported as rules:2.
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
        {"hotplug-after a 1 4\n", "rules:1: rule 'hotplug-after' takes a glob, a write count, a CPU and 0 or 1"},
        {"hotplug-after a 0 4 0\n", "rules:1: bad write count '0'"},
        {"hotplug-after a 1 cpu4 0\n", "rules:1: bad CPU 'cpu4'"},
        {"hotplug-after a 1 4 off\n", "rules:1: bad CPU state 'off'"},
    };
    for (const Case &bad : cases) {
        // The exact message matters as well as the throw, so the exception is caught and compared.
        // ADD_FAILURE isn't fatal, which lets the remaining cases run when one bad rule is
        // accepted.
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
    // cpu5/cpufreq is a link to policy4, so the canonical path names the policy and not the CPU.
    // Two spellings of one node thus compare equal.
    EXPECT_EQ(tree.resolve("/sys/devices/system/cpu/cpu5/cpufreq/scaling_max_freq", true).path(),
              "devices/system/cpu/cpufreq/policy4/scaling_max_freq");
    // The flag decides only what happens to a link in the last position. With false the walk stops
    // at cpufreq itself; with true the next path goes on through cpu6/cpufreq to policy4, and its
    // ".." then gives cpufreq.
    EXPECT_EQ(tree.resolve("devices/system/cpu/cpu5/cpufreq", false).path(), "devices/system/cpu/cpu5/cpufreq");
    // As in the kernel, ".." after a link leaves the link's target, not the link.
    EXPECT_EQ(tree.resolve("devices/system/./cpu/cpu5/../cpu6/cpufreq/..", true).path(), "devices/system/cpu/cpufreq");
    // The two errors differ in cause: online exists but is a file and can have nothing beneath it,
    // while cpu8 isn't on the board.
    EXPECT_EQ(tree.resolve("devices/system/cpu/online/x", true).error, ENOTDIR);
    EXPECT_EQ(tree.resolve("devices/system/cpu/cpu8", true).error, ENOENT);

    // A link is accepted without a look at its target, so a link to itself can be made. The walk
    // has to give up with ELOOP instead of going round forever.
    ASSERT_EQ(tree.make_symlink("loop", "loop"), 0);
    EXPECT_EQ(tree.resolve("loop", true).error, ELOOP);
    // An absolute target is taken from the mount point: the leading /sys is dropped and the walk
    // starts again at the tree's root. A target elsewhere, as in /proc/self below, isn't in the
    // tree and gives ENOENT.
    ASSERT_EQ(tree.make_symlink("absolute", "/sys/devices/system"), 0);
    EXPECT_EQ(tree.resolve("absolute/cpu/online", true).path(), "devices/system/cpu/online");
    ASSERT_EQ(tree.make_symlink("outside", "/proc/self"), 0);
    EXPECT_EQ(tree.resolve("outside", true).error, ENOENT);
}

TEST(SysfsTree, glob_expands_through_links_to_canonical_paths)
{
    rig::SysfsTree tree = rig::SysfsTree::load(board("phone_4_3_1"), {".rig-nodes"});
    // Each CPU's cpufreq link matches, but CPUs that share a policy lead to one node, which is
    // listed once: cpu4, cpu5 and cpu6 together give the single policy4 path. The comparison also
    // fixes the order.
    EXPECT_EQ(tree.expand("devices/system/cpu/cpu*/cpufreq/scaling_max_freq"),
              (std::vector<std::string>{"devices/system/cpu/cpufreq/policy0/scaling_max_freq",
                                        "devices/system/cpu/cpufreq/policy4/scaling_max_freq",
                                        "devices/system/cpu/cpufreq/policy7/scaling_max_freq"}));
    // The brackets stand for one character, 1 or 3, and not for the number 13.
    EXPECT_EQ(tree.expand("class/thermal/thermal_zone[13]/type"),
              (std::vector<std::string>{"devices/virtual/thermal/thermal_zone1/type",
                                        "devices/virtual/thermal/thermal_zone3/type"}));
    // A glob that matches nothing is an empty result, not an error.
    EXPECT_TRUE(tree.expand("devices/system/cpu/cpu9/*").empty());
}

TEST(SysfsTree, mutations_create_parents_and_refuse_what_sysfs_could_not_hold)
{
    rig::SysfsTree tree;
    // Starts from an empty tree, so this one call has to make both a and a/b before the file.
    EXPECT_EQ(tree.set_file("a/b/c", "x\n"), 0);
    EXPECT_EQ(tree.find("a/b/c")->text, "x\n");
    EXPECT_EQ(tree.set_file("a/b", "x"), EISDIR);
    EXPECT_EQ(tree.set_file("a/b/c/d", "x"), ENOTDIR);
    // Making a directory that is already there succeeds, but a file or link in the way does not:
    // a/b/c below gives EEXIST.
    EXPECT_EQ(tree.make_dir("a/b"), 0);
    EXPECT_EQ(tree.make_dir("a/b/c"), EEXIST);
    EXPECT_EQ(tree.make_symlink("a/b", "c"), EEXIST);
    EXPECT_EQ(tree.make_symlink("a/dangling", "nowhere"), 0);
    // Setting a file follows links, and a missing target isn't created on the way. The link itself
    // is also left in place instead of being replaced by a file.
    EXPECT_EQ(tree.set_file("a/dangling/x", "1"), ENOENT);
    EXPECT_EQ(tree.set_file("a/dangling", "1"), ENOENT);
    EXPECT_EQ(tree.remove("a/missing"), ENOENT);
    // Removing a directory takes its contents with it, unlike rmdir. Only the root, named by the
    // empty path, can't be removed.
    EXPECT_EQ(tree.remove("a"), 0);
    EXPECT_EQ(tree.find("a"), nullptr);
    EXPECT_EQ(tree.remove(""), EINVAL);
}

TEST(Fixture, load_refuses_a_tree_that_claims_the_control_directory)
{
    ScratchDir scratch;
    // The rig serves its own control node under /sys/.rig, so a board with an entry of that name
    // would clash with it and has to be refused at load.
    ASSERT_EQ(mkdir((scratch.path() + "/.rig").c_str(), 0755), 0);
    EXPECT_THROW(rig::load_fixture(scratch.path()), std::runtime_error);
    EXPECT_THROW(rig::load_fixture(scratch.path() + "/missing"), std::runtime_error);
}

TEST(EmulatedSysfs, set_keeps_the_text_after_the_path_verbatim)
{
    ScratchDir scratch;
    int journal = open((scratch.path() + "/journal").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(journal, 0);
    // The device writes to the descriptor it is given; the test still owns it and closes it at the
    // end.
    rig::EmulatedSysfs device(rig::load_fixture(board("board_4_4")), "nonce", journal, "/sys");
    // One space ends the path and what follows is the text, so of two spaces the second belongs to
    // the text. With no space at all the text is empty, and a line end straight after the path
    // closes the command and isn't stored.
    struct Case {
        const char *command;
        const char *text;
    } cases[] = {
        {"set devices/x 1", "1"}, {"set devices/x 1\n", "1\n"}, {"set devices/x  two spaces ", " two spaces "},
        {"set devices/x", ""},    {"set devices/x\n", ""},
    };
    for (const Case &item : cases) {
        // control() returns 0 or a positive errno, while read(), write() and open() on the device
        // return a negative one. Mixing up the signs would make a check fail or pass for the wrong
        // reason.
        ASSERT_EQ(device.control(item.command), 0) << item.command;
        char buffer[64] = {};
        int got = device.read("/devices/x", buffer, sizeof(buffer), 0);
        EXPECT_EQ(std::string(buffer, got > 0 ? got : 0), item.text) << item.command;
    }
    close(journal);
}

// Journal fields are separated by spaces, so escaped bytes must hold none or a reader would split
// them. The round trip covers the escape character itself, and the last checks pin the written
// form: a line end becomes \x0a and a plain digit stays as it is.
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

// ---- the kernel's own behaviour behind the hotplug and cpufreq nodes ----------------------------

class KernelModelTest : public ::testing::Test {
protected:
    // Runs after the members are built, so the scratch directory already exists. If the open
    // fails, the fatal assertion ends SetUp and gtest skips the test body, so no test meets a null
    // device_.
    void SetUp() override
    {
        journal_path_ = scratch_.path() + "/journal";
        journal_fd_ = open(journal_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ASSERT_GE(journal_fd_, 0);
        load("phone_4_3_1");
    }
    // Runs even when SetUp failed; closing -1 then only returns an error. The device is destroyed
    // after this, so it must not be used once the descriptor is closed.
    void TearDown() override { close(journal_fd_); }

    // Builds a fresh device from the board but keeps the same journal, so lines written through an
    // earlier device would remain in the file.
    void load(const std::string &name)
    {
        device_ = std::make_unique<rig::EmulatedSysfs>(rig::load_fixture(board(name)), "nonce", journal_fd_, "/sys");
    }

    // The text a read gives, or "error N".
    std::string read(const std::string &path) const
    {
        char buffer[4096];
        // One read from offset 0: a node longer than the buffer would come back cut short.
        int got = device_->read(path, buffer, sizeof(buffer), 0);
        return got < 0 ? "error " + std::to_string(-got) : std::string(buffer, static_cast<size_t>(got));
    }
    // A write's result: the byte count, or minus the errno.
    int write(const std::string &path, const std::string &bytes) { return device_->write(path, bytes, 42); }
    // Any error from getattr counts as absent, whatever its number.
    bool exists(const std::string &path) const
    {
        struct stat st {};
        return device_->getattr(path, &st) == 0;
    }
    std::vector<std::string> names(const std::string &path) const
    {
        std::vector<std::string> found;
        // ASSERT macros need a function that returns void. Here a failed listing is recorded and
        // the caller gets an empty vector.
        EXPECT_EQ(device_->list(path, &found), 0) << path;
        return found;
    }
    // The status field of every journal line, in order.
    std::vector<std::string> journal_statuses() const
    {
        std::vector<std::string> statuses;
        FILE *in = fopen(journal_path_.c_str(), "re");
        // fgets splits a line that doesn't fit, and the rest would then be scanned as a line of
        // its own. Keep the writes in these tests short enough for their escaped form to fit.
        char line[1024];
        while (in != nullptr && fgets(line, sizeof(line), in) != nullptr) {
            char status[64] = {};
            // Skips three space-separated fields and keeps the fourth. A line with fewer fields is
            // left out, so a malformed journal shows up as a missing status.
            if (sscanf(line, "%*s %*s %*s %63s", status) == 1) {
                statuses.push_back(status);
            }
        }
        if (in != nullptr) {
            fclose(in);
        }
        return statuses;
    }

    static std::string online(int cpu) { return "/devices/system/cpu/cpu" + std::to_string(cpu) + "/online"; }
    static std::string topology(int cpu) { return "/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology"; }
    // A policy is named after the first of its CPUs, so policy(4, ...) also stands for CPUs 5 and
    // 6.
    static std::string policy(int first, const std::string &node)
    {
        return "/devices/system/cpu/cpufreq/policy" + std::to_string(first) + "/" + node;
    }

    // Declared first and so destroyed last: the directory with the journal outlives the device
    // that was writing to it.
    ScratchDir scratch_;
    std::string journal_path_;
    int journal_fd_ = -1;
    std::unique_ptr<rig::EmulatedSysfs> device_;
};

TEST_F(KernelModelTest, offline_cpu_loses_its_topology_keeps_cpuidle_and_gets_the_same_topology_back)
{
    std::vector<std::string> topology_names = names(topology(5));
    // Without this, an empty list before and after would satisfy the later comparison and prove
    // nothing.
    ASSERT_FALSE(topology_names.empty());
    std::string package = read(topology(5) + "/physical_package_id");
    std::string siblings = read(topology(5) + "/core_siblings_list");

    ASSERT_EQ(write(online(5), "0"), 1);
    EXPECT_EQ(read(online(5)), "0\n");
    EXPECT_FALSE(exists(topology(5)));
    EXPECT_FALSE(exists(topology(5) + "/physical_package_id"));
    std::vector<std::string> cpu5 = names("/devices/system/cpu/cpu5");
    // The listing is checked apart from getattr, since a directory could vanish from one and
    // remain in the other.
    EXPECT_EQ(std::count(cpu5.begin(), cpu5.end(), "topology"), 0);
    EXPECT_EQ(std::count(cpu5.begin(), cpu5.end(), "cpuidle"), 1);
    EXPECT_EQ(read("/devices/system/cpu/cpu5/cpuidle/state2/disable"), "0\n");
    EXPECT_TRUE(exists(topology(4))) << "only the CPU taken down loses its topology";
    EXPECT_EQ(device_->open(topology(4) + "/core_id", O_WRONLY), -EACCES);
    EXPECT_EQ(read("/devices/system/cpu/online"), "0-4,6-7\n");
    EXPECT_EQ(read("/devices/system/cpu/offline"), "5\n");
    // affected_cpus holds the policy's online CPUs and shrinks with hotplug; related_cpus holds
    // its members whether online or not.
    EXPECT_EQ(read(policy(4, "affected_cpus")), "4 6\n");
    EXPECT_EQ(read(policy(4, "related_cpus")), "4 5 6\n");

    ASSERT_EQ(write(online(5), "1\n"), 2);
    EXPECT_EQ(read(online(5)), "1\n");
    EXPECT_EQ(names(topology(5)), topology_names);
    EXPECT_EQ(read(topology(5) + "/physical_package_id"), package);
    EXPECT_EQ(read(topology(5) + "/core_siblings_list"), siblings);
    EXPECT_EQ(device_->open(topology(5) + "/physical_package_id", O_WRONLY), -EACCES)
        << "the board's rules hold for the topology that came back";
    EXPECT_EQ(read("/devices/system/cpu/online"), "0-7\n");
    // With no CPU offline the list is empty, but the node still gives its line end.
    EXPECT_EQ(read("/devices/system/cpu/offline"), "\n");
    EXPECT_EQ(read(policy(4, "affected_cpus")), "4 5 6\n");
    // Only the two writes to online are journaled. The opens refused with EACCES leave no line,
    // since no write took place.
    EXPECT_EQ(journal_statuses(), (std::vector<std::string>{"ok", "ok"}));
}

TEST_F(KernelModelTest, writing_the_state_a_cpu_is_in_succeeds_and_changes_nothing)
{
    ASSERT_EQ(write(online(3), "1"), 1);
    EXPECT_TRUE(exists(topology(3)));
    ASSERT_EQ(write(online(3), "0"), 1);
    // The second 0 finds no topology to take away. What was kept from the first must survive it,
    // or the write of 1 below would have nothing to bring back.
    ASSERT_EQ(write(online(3), "0"), 1);
    EXPECT_FALSE(exists(topology(3)));
    ASSERT_EQ(write(online(3), "1"), 1);
    EXPECT_TRUE(exists(topology(3) + "/core_id"));
}

TEST_F(KernelModelTest, policy_whose_cpus_are_all_offline_answers_ebusy_to_reads_and_writes)
{
    for (int cpu : {4, 5}) {
        ASSERT_EQ(write(online(cpu), "0"), 1) << cpu;
    }
    EXPECT_EQ(read(policy(4, "scaling_max_freq")), "2419200\n") << "one CPU of the policy is still up";
    ASSERT_EQ(write(online(6), "0"), 1);
    // Even nodes whose values don't depend on hotplug, such as related_cpus and cpuinfo_max_freq,
    // answer EBUSY, because the whole policy is inactive without an online CPU.
    for (const char *node : {"scaling_max_freq", "scaling_min_freq", "scaling_governor", "affected_cpus",
                             "related_cpus", "scaling_available_frequencies", "cpuinfo_max_freq"}) {
        EXPECT_EQ(read(policy(4, node)), "error " + std::to_string(EBUSY)) << node;
    }
    EXPECT_EQ(device_->open(policy(4, "scaling_max_freq"), O_WRONLY), 0) << "sysfs refuses the store, not the open";
    // Drops the three "ok" lines of the hotplug writes, so the list below holds just the two
    // refused ones. err:16 is EBUSY on Linux.
    ASSERT_EQ(device_->control("journal-clear"), 0);
    EXPECT_EQ(write(policy(4, "scaling_max_freq"), "710400"), -EBUSY);
    EXPECT_EQ(write(policy(4, "scaling_governor"), "performance"), -EBUSY);
    EXPECT_EQ(journal_statuses(), (std::vector<std::string>{"err:16", "err:16"}));
    EXPECT_EQ(read(policy(0, "scaling_max_freq")), "1708800\n") << "other policies are not touched";
    EXPECT_EQ(read(policy(7, "scaling_max_freq")), "2841600\n");
}

TEST_F(KernelModelTest, policy_keeps_its_limits_over_an_offline_and_online_cycle)
{
    ASSERT_EQ(write(policy(7, "scaling_max_freq"), "1900800"), 7);
    ASSERT_EQ(write(policy(7, "scaling_min_freq"), "1305600"), 7);
    // What reads back is compared with itself after the cycle, so this test depends on the limits
    // being kept and not on how the kernel adjusts a request.
    std::string max = read(policy(7, "scaling_max_freq"));
    std::string min = read(policy(7, "scaling_min_freq"));
    ASSERT_EQ(write(online(7), "0"), 1);
    EXPECT_EQ(read(policy(7, "scaling_max_freq")), "error " + std::to_string(EBUSY));
    ASSERT_EQ(write(online(7), "1"), 1);
    EXPECT_EQ(read(policy(7, "scaling_max_freq")), max);
    EXPECT_EQ(read(policy(7, "scaling_min_freq")), min);
    EXPECT_EQ(read(policy(7, "affected_cpus")), "7\n");
}

TEST_F(KernelModelTest, last_online_cpu_refuses_to_go_down_with_ebusy)
{
    // cpu0's online node is read-only to programs; the control command takes it down regardless.
    ASSERT_EQ(device_->control("hotplug 0 0"), 0);
    // With CPU 0 already down, this leaves CPU 7 as the last one up.
    for (int cpu = 1; cpu < 7; ++cpu) {
        ASSERT_EQ(write(online(cpu), "0"), 1) << cpu;
    }
    ASSERT_EQ(device_->control("journal-clear"), 0);
    EXPECT_EQ(write(online(7), "0"), -EBUSY);
    EXPECT_EQ(journal_statuses(), (std::vector<std::string>{"err:16"}));
    // The command is refused for the same reason as the write, with the opposite sign. The checks
    // that follow make sure that neither attempt changed part of the state before failing.
    EXPECT_EQ(device_->control("hotplug 7 0"), EBUSY);
    EXPECT_EQ(read(online(7)), "1\n");
    EXPECT_TRUE(exists(topology(7)));
    EXPECT_EQ(read("/devices/system/cpu/online"), "7\n");
    EXPECT_EQ(read("/devices/system/cpu/offline"), "0-6\n");
    EXPECT_EQ(read(policy(7, "scaling_max_freq")), "2841600\n");
}

TEST_F(KernelModelTest, hotplug_command_acts_as_the_online_node_without_a_journal_line)
{
    ASSERT_EQ(device_->control("hotplug 7 0"), 0);
    EXPECT_FALSE(exists(topology(7)));
    EXPECT_EQ(read(policy(7, "scaling_max_freq")), "error " + std::to_string(EBUSY));
    ASSERT_EQ(device_->control("hotplug 7 1"), 0);
    EXPECT_TRUE(exists(topology(7)));
    EXPECT_TRUE(journal_statuses().empty());

    // A CPU the board doesn't have gives ENOENT; a missing, extra or malformed argument gives
    // EINVAL. The online list afterwards shows that no bad command took a CPU down.
    struct Case {
        const char *command;
        int error;
    } cases[] = {
        {"hotplug 8 0", ENOENT}, {"hotplug 1 2", EINVAL},  {"hotplug x 0", EINVAL},   {"hotplug 1", EINVAL},
        {"hotplug", EINVAL},     {"hotplug -1 0", EINVAL}, {"hotplug 1 0 0", EINVAL},
    };
    for (const Case &bad : cases) {
        EXPECT_EQ(device_->control(bad.command), bad.error) << bad.command;
    }
    EXPECT_EQ(read("/devices/system/cpu/online"), "0-7\n");

    // A CPU that the kernel cannot unplug has no online node.
    ASSERT_EQ(device_->control("remove devices/system/cpu/cpu3/online"), 0);
    // Without an online node the CPU counts as up and can't be taken down, so bringing it up has
    // nothing to do and succeeds.
    EXPECT_EQ(device_->control("hotplug 3 0"), EPERM);
    EXPECT_TRUE(exists(topology(3)));
    EXPECT_EQ(device_->control("hotplug 3 1"), 0);
}

TEST_F(KernelModelTest, online_takes_the_kernels_booleans_and_refuses_other_text_with_einval)
{
    // The first character decides, in either case: 1, y or t for up, 0, n or f for down. "o" alone
    // is undecided and needs the n or f after it. Leading blanks aren't skipped, so " 0" is
    // refused.
    struct Case {
        const char *text;
        int result;
        const char *online_after;
    } cases[] = {
        {"0", 1, "0\n"},        {"1", 1, "1\n"},       {"n", 1, "0\n"},        {"Y", 1, "1\n"},
        {"off\n", 4, "0\n"},    {"on", 2, "1\n"},      {"f", 1, "0\n"},        {"true", 4, "1\n"},
        {"2", -EINVAL, "1\n"},  {"", -EINVAL, "1\n"},  {" 0", -EINVAL, "1\n"}, {"o", -EINVAL, "1\n"},
        {"-1", -EINVAL, "1\n"}, {"x", -EINVAL, "1\n"},
    };
    for (const Case &c : cases) {
        // Puts the CPU up before each case, so a refused write must read back as "1\n". The
        // command isn't journaled, which leaves the journal with only the writes under test.
        ASSERT_EQ(device_->control("hotplug 2 1"), 0);
        EXPECT_EQ(write(online(2), c.text), c.result) << '"' << c.text << '"';
        EXPECT_EQ(read(online(2)), c.online_after) << '"' << c.text << '"';
    }
    EXPECT_EQ(journal_statuses().back(), "err:22");
}

TEST_F(KernelModelTest, cpu_offline_on_the_board_as_loaded_has_no_topology_until_it_comes_up)
{
    std::string copy = scratch_.path() + "/board";
    // Works on a copy so that the fixture isn't altered for other tests. cp -a keeps symbolic
    // links as links, which the board needs for its cpufreq directories.
    ASSERT_EQ(system(("cp -a '" + board("phone_4_3_1") + "' '" + copy + "'").c_str()), 0);
    FILE *node = fopen((copy + "/devices/system/cpu/cpu6/online").c_str(), "we");
    ASSERT_NE(node, nullptr);
    fputs("0\n", node);
    fclose(node);
    ASSERT_EQ(device_->control("load " + copy), 0);
    // Loading has to apply the state found in online and not just hotplug events, yet the topology
    // files of the copy must be kept for when the CPU comes up.
    EXPECT_FALSE(exists(topology(6)));
    EXPECT_TRUE(exists(topology(5)));
    ASSERT_EQ(write(online(6), "1"), 1);
    EXPECT_EQ(read(topology(6) + "/physical_package_id"), "1\n");
}

struct LimitCase {
    const char *name;
    // Writes to policy0's scaling_min_freq ("min") or scaling_max_freq ("max"), in order.
    std::vector<std::pair<std::string, std::string>> writes;
    // Result of the last write only; those before it just set the scene, and their results aren't
    // compared.
    int last_result;
    const char *min_shown;
    const char *max_shown;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of LimitCase.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const LimitCase &c, std::ostream *out)
{
    *out << c.name;
}

// KernelModelTest already derives from Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class LimitTest : public KernelModelTest, public ::testing::WithParamInterface<LimitCase> {};

// policy0 lists 300000 576000 768000 1017600 1248000 1324800 1516800 1612800 1708800.
TEST_P(LimitTest, limits_read_back_as_the_kernel_verifies_them)
{
    const LimitCase &c = GetParam();
    int result = 0;
    for (const auto &[which, text] : c.writes) {
        result = write(policy(0, which == "min" ? "scaling_min_freq" : "scaling_max_freq"), text);
    }
    EXPECT_EQ(result, c.last_result);
    EXPECT_EQ(read(policy(0, "scaling_min_freq")), c.min_shown);
    EXPECT_EQ(read(policy(0, "scaling_max_freq")), c.max_shown);
    std::vector<std::string> statuses = journal_statuses();
    // A refused write is journaled as well, so there is one line for each write. A limit that gets
    // adjusted still counts as "ok", since the device took the bytes.
    ASSERT_EQ(statuses.size(), c.writes.size());
    EXPECT_EQ(statuses.back(), c.last_result < 0 ? "err:" + std::to_string(-c.last_result) : "ok");
}

// A request is kept apart from what is shown. With maximum 1017600, a minimum of 1516800 shows as
// 1017600; raising the maximum to 1708800 reveals 1516800. The window from 1100000 to 1200000
// holds no listed frequency, so the maximum moves up to 1248000, while 1000000 stays because
// 300000 is in its window. 2147483648 is one more than a signed 32-bit integer holds. Case names
// become test names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Policy0, LimitTest,
    ::testing::Values(
        LimitCase{"listed_maximum", {{"max", "1248000"}}, 7, "300000\n", "1248000\n"},
        LimitCase{"maximum_above_the_range_comes_down_to_its_top", {{"max", "9999999"}}, 7, "300000\n", "1708800\n"},
        LimitCase{"minimum_below_the_range_comes_up_to_its_bottom", {{"min", "100"}}, 3, "300000\n", "1708800\n"},
        LimitCase{"maximum_below_the_range_takes_the_minimum_with_it", {{"max", "100"}}, 3, "300000\n", "300000\n"},
        LimitCase{"minimum_above_the_maximum_reads_as_the_maximum",
                  {{"max", "1017600"}, {"min", "1516800"}},
                  7,
                  "1017600\n",
                  "1017600\n"},
        LimitCase{"minimum_request_is_kept_and_shows_once_the_maximum_allows_it",
                  {{"max", "1017600"}, {"min", "1516800"}, {"max", "1708800"}},
                  7,
                  "1516800\n",
                  "1708800\n"},
        LimitCase{"maximum_below_the_minimum_brings_the_minimum_down",
                  {{"min", "1248000"}, {"max", "768000"}},
                  6,
                  "768000\n",
                  "768000\n"},
        LimitCase{
            "unlisted_frequency_inside_the_range_stays_as_written", {{"max", "1000000"}}, 7, "300000\n", "1000000\n"},
        LimitCase{"window_without_a_listed_frequency_opens_to_the_next_one_above",
                  {{"min", "1100000"}, {"max", "1200000"}},
                  7,
                  "1100000\n",
                  "1248000\n"},
        LimitCase{"blanks_before_and_text_after_the_digits_are_ignored",
                  {{"max", " \t1248000abc\n"}},
                  13,
                  "300000\n",
                  "1248000\n"},
        LimitCase{"word_is_einval", {{"max", "1248000"}, {"max", "high"}}, -EINVAL, "300000\n", "1248000\n"},
        LimitCase{"empty_text_is_einval", {{"min", ""}}, -EINVAL, "300000\n", "1708800\n"},
        LimitCase{"line_end_alone_is_einval", {{"min", "\n"}}, -EINVAL, "300000\n", "1708800\n"},
        LimitCase{"negative_number_is_einval", {{"min", "-576000"}}, -EINVAL, "300000\n", "1708800\n"},
        LimitCase{"plus_sign_is_einval", {{"min", "+576000"}}, -EINVAL, "300000\n", "1708800\n"},
        LimitCase{
            "request_beyond_32_signed_bits_is_einval", {{"max", "2147483648"}}, -EINVAL, "300000\n", "1708800\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(KernelModelTest, range_is_the_listed_one_then_cpuinfo_then_none)
{
    // A list put on the board counts as the table, whatever cpuinfo_max_freq says.
    ASSERT_EQ(device_->control("set " + policy(0, "scaling_available_frequencies") + " 300000 1000000 1804800 \n"), 0);
    // 1804800 lies above the board's cpuinfo_max_freq of 1708800, so reading it back unchanged
    // shows that the list decides.
    ASSERT_GT(write(policy(0, "scaling_max_freq"), "1804800"), 0);
    EXPECT_EQ(read(policy(0, "scaling_max_freq")), "1804800\n");
    ASSERT_GT(write(policy(0, "scaling_max_freq"), "9999999"), 0);
    EXPECT_EQ(read(policy(0, "scaling_max_freq")), "1804800\n");

    // Without a list (or with one that is not all numbers), cpuinfo's limits are the range.
    ASSERT_EQ(device_->control("set " + policy(0, "scaling_available_frequencies") + " none\n"), 0);
    ASSERT_GT(write(policy(0, "scaling_max_freq"), "9999999"), 0);
    EXPECT_EQ(read(policy(0, "scaling_max_freq")), "1708800\n");
    ASSERT_EQ(device_->control("remove " + policy(0, "scaling_available_frequencies")), 0);
    ASSERT_GT(write(policy(0, "scaling_min_freq"), "1"), 0);
    EXPECT_EQ(read(policy(0, "scaling_min_freq")), "300000\n");

    // Without either, nothing bounds the limits but the minimum still never passes the maximum.
    ASSERT_EQ(device_->control("remove " + policy(0, "cpuinfo_max_freq")), 0);
    // Taking away cpuinfo_max_freq is enough to lift the upper bound. The minimum of 12345678
    // below is then held down only by the maximum of 9999999.
    ASSERT_GT(write(policy(0, "scaling_max_freq"), "9999999"), 0);
    EXPECT_EQ(read(policy(0, "scaling_max_freq")), "9999999\n");
    ASSERT_GT(write(policy(0, "scaling_min_freq"), "12345678"), 0);
    EXPECT_EQ(read(policy(0, "scaling_min_freq")), "9999999\n");
}

TEST_F(KernelModelTest, limit_put_on_the_board_by_a_control_command_is_the_request_in_force)
{
    // If the command changed only the text and not the kept request, the minimum would not return
    // to 1248000 once the maximum is raised again.
    ASSERT_EQ(device_->control("set " + policy(0, "scaling_min_freq") + " 1248000\n"), 0);
    ASSERT_GT(write(policy(0, "scaling_max_freq"), "768000"), 0);
    EXPECT_EQ(read(policy(0, "scaling_min_freq")), "768000\n");
    ASSERT_GT(write(policy(0, "scaling_max_freq"), "1708800"), 0);
    EXPECT_EQ(read(policy(0, "scaling_min_freq")), "1248000\n");
}

TEST_F(KernelModelTest, offline_policy_answers_ebusy_before_it_looks_at_the_text)
{
    ASSERT_EQ(device_->control("hotplug 7 0"), 0);
    // On an online policy this text would give EINVAL, so the result shows which check comes
    // first.
    EXPECT_EQ(write(policy(7, "scaling_max_freq"), "not a number"), -EBUSY);
    EXPECT_EQ(journal_statuses(), (std::vector<std::string>{"err:16"}));
}

TEST_F(KernelModelTest, what_a_short_write_keeps_is_what_the_kernel_parses)
{
    ASSERT_EQ(device_->control("fault short-write devices/system/cpu/cpufreq/policy0/scaling_max_freq 3"), 0);
    EXPECT_EQ(write(policy(0, "scaling_max_freq"), "1248000"), 3);
    EXPECT_EQ(read(policy(0, "scaling_max_freq")), "300000\n") << "124 kHz, raised to the bottom of the range";
    // The status records the shortened count, so a partial write can be told from a full one even
    // though the kernel took its value.
    EXPECT_EQ(journal_statuses(), (std::vector<std::string>{"short:3"}));
}

TEST_F(KernelModelTest, idle_state_disable_takes_an_unsigned_number_and_reads_back_0_or_1)
{
    const std::string node = "/devices/system/cpu/cpu2/cpuidle/state1/disable";
    // The base follows the prefix: "010" is octal 8 and reads as 1, while "08" isn't valid octal.
    // One trailing line end is allowed, a second or a space is not. 4294967296 is 2^32, one more
    // than 32 unsigned bits hold, and gives ERANGE instead of EINVAL.
    struct Case {
        const char *text;
        int result;
        const char *after;
    } cases[] = {
        {"1", 1, "1\n"},
        {"0\n", 2, "0\n"},
        {"2", 1, "1\n"},
        {"0x1", 3, "1\n"},
        {"010", 3, "1\n"},
        {"+1", 2, "1\n"},
        {"00", 2, "0\n"},
        {"08", -EINVAL, "0\n"},
        {"", -EINVAL, "0\n"},
        {"\n", -EINVAL, "0\n"},
        {"1 ", -EINVAL, "0\n"},
        {"1\n\n", -EINVAL, "0\n"},
        {"-1", -EINVAL, "0\n"},
        {"yes", -EINVAL, "0\n"},
        {"0x", -EINVAL, "0\n"},
        {"4294967296", -ERANGE, "0\n"},
        {"99999999999999999999", -ERANGE, "0\n"},
        {"18446744073709551616", -ERANGE, "0\n"},
    };
    for (const Case &c : cases) {
        // Clears the node first, so a refused text must leave "0\n" and can't pass on a value from
        // the case before.
        ASSERT_EQ(write(node, "0"), 1);
        EXPECT_EQ(write(node, c.text), c.result) << '"' << c.text << '"';
        EXPECT_EQ(read(node), c.after) << '"' << c.text << '"';
    }
}

TEST_F(KernelModelTest, hotplug_after_takes_a_cluster_down_right_after_the_nth_write_and_only_once)
{
    // One rule takes down one CPU, so a cluster needs three, each with its own count. The glob
    // goes through cpu5's link while the writes name policy4: rules match the node and not the
    // spelling of the path.
    for (int cpu : {4, 5, 6}) {
        ASSERT_EQ(device_->control("fault hotplug-after devices/system/cpu/cpu5/cpufreq/scaling_m*_freq 2 " +
                                   std::to_string(cpu) + " 0"),
                  0);
    }
    EXPECT_EQ(write(policy(4, "scaling_max_freq"), "1804800"), 7);
    EXPECT_EQ(write(policy(4, "scaling_governor"), "performance"), 11) << "a node the rule does not name";
    EXPECT_TRUE(exists(topology(4)));
    // The governor write above didn't count, so this is the second match and takes all three CPUs
    // down, but only after the new minimum is stored.
    EXPECT_EQ(write(policy(4, "scaling_min_freq"), "1804800"), 7) << "the second write itself lands";
    EXPECT_EQ(read(policy(4, "scaling_max_freq")), "error " + std::to_string(EBUSY));
    EXPECT_EQ(write(policy(4, "scaling_max_freq"), "1804800"), -EBUSY);
    for (int cpu : {4, 5, 6}) {
        EXPECT_FALSE(exists(topology(cpu))) << cpu;
    }
    EXPECT_EQ(journal_statuses(), (std::vector<std::string>{"ok", "ok", "ok", "err:16"}));

    ASSERT_EQ(device_->control("hotplug 4 1"), 0);
    EXPECT_EQ(read(policy(4, "scaling_min_freq")), "1804800\n");
    // Two more matching writes would reach the count of 2 again if it started over after firing.
    EXPECT_EQ(write(policy(4, "scaling_min_freq"), "710400"), 6);
    EXPECT_EQ(write(policy(4, "scaling_min_freq"), "710400"), 6);
    EXPECT_TRUE(exists(topology(4))) << "a rule that has fired stays quiet";

    ASSERT_EQ(device_->control("fault hotplug-after devices/system/cpu/cpufreq/policy4/scaling_max_freq 1 6 1"), 0);
    EXPECT_EQ(write(policy(4, "scaling_max_freq"), "2419200"), 7);
    EXPECT_TRUE(exists(topology(6))) << "and a CPU comes up the same way";
    // CPU 5 is still down from the first rules, so only 4 and 6 are listed.
    EXPECT_EQ(read(policy(4, "affected_cpus")), "4 6\n");
}

TEST_F(KernelModelTest, hotplug_after_counts_refused_writes_too)
{
    ASSERT_EQ(device_->control("fault write-error devices/system/cpu/cpufreq/policy7/scaling_max_freq EIO"), 0);
    ASSERT_EQ(device_->control("fault hotplug-after devices/system/cpu/cpufreq/policy7/scaling_max_freq 1 7 0"), 0);
    // The write fails with the injected EIO and changes no limit, yet it is the first match and
    // fires the rule. A test can thus combine a failing write with a CPU that disappears.
    EXPECT_EQ(write(policy(7, "scaling_max_freq"), "844800"), -EIO);
    EXPECT_FALSE(exists(topology(7)));
    EXPECT_EQ(read(policy(7, "cpuinfo_max_freq")), "error " + std::to_string(EBUSY));
}
