// The rig seen from a test program inside it: the emulated device behaves like sysfs, records
// every write, injects faults, and keeps the host's /sys out of reach.
#include "rig/rig_client.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The fixture has one frequency policy for several CPUs. policy0 and policy4 are the real
// directories, while the cpu5 path goes through a symbolic link into policy4, so kMaxFreq4 and
// kCpu5MaxFreq reach the same node.
constexpr char kMaxFreq0[] = "/sys/devices/system/cpu/cpufreq/policy0/scaling_max_freq";
constexpr char kMaxFreq4[] = "/sys/devices/system/cpu/cpufreq/policy4/scaling_max_freq";
constexpr char kCpu5MaxFreq[] = "/sys/devices/system/cpu/cpu5/cpufreq/scaling_max_freq";
constexpr char kCpu1Online[] = "/sys/devices/system/cpu/cpu1/online";
constexpr char kIdleDisable[] = "/sys/devices/system/cpu/cpu2/cpuidle/state1/disable";
// Nodes whose text the rig stores as written: the kernel's own parsing of them is not modelled.
constexpr char kGovernor0[] = "/sys/devices/system/cpu/cpufreq/policy0/scaling_governor";
constexpr char kGovernor4[] = "/sys/devices/system/cpu/cpufreq/policy4/scaling_governor";

// Outcome of one write: the byte count or -1, and the errno that belongs to a failure. error is 0
// when the write succeeded, even if it was short.
struct WriteResult {
    ssize_t result;
    int error;
};

// Makes a single write() call and does not retry a short one, because a test counts one call as
// one store and one journal entry. A failed open is also reported as -1 with its errno, so the
// result alone does not tell a refused open from a refused write.
WriteResult write_text(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return {-1, errno};
    }
    ssize_t result = write(fd, text.data(), text.size());
    // Saved before close(), which may change errno.
    int error = result < 0 ? errno : 0;
    (void)close(fd);
    return {result, error};
}

// Returns 0 when the open succeeds and otherwise its errno. The descriptor is closed at once and
// nothing is read or written, so a node can be probed for writing without leaving a journal entry.
int open_error(const std::string &path, int flags)
{
    int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd >= 0) {
        (void)close(fd);
        return 0;
    }
    return errno;
}

// A file of the fixture as committed, read from the source tree rather than through /sys.
std::string committed_file(const std::string &board, const std::string &relative)
{
    // A file that cannot be opened yields an empty string, so callers compare the text with a
    // known value before relying on it.
    std::ifstream in(rig::fixture_path(board) + "/" + relative, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Used to bracket a write so that the journal's mono_ns can be checked against it. Seconds are
// widened to 64 bits before multiplying: 2 s and 5 ns give 2000000005.
uint64_t monotonic_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

// Returns the path with its links resolved, or an empty string when it does not resolve, which
// then fails a comparison with an expected path.
std::string real_path(const std::string &path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? resolved : "";
}

// The names are sorted because readdir promises no order, so whole lists can be compared. A
// missing directory and an empty one both give an empty list; where the difference matters, the
// caller also checks access().
std::vector<std::string> directory_names(const std::string &path)
{
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Sends one datagram to the log socket from a fresh socket of its own. If the socket cannot be
// made, sendto fails on the bad descriptor and the result is false.
bool send_log(const std::string &datagram)
{
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path takes 9 bytes with its terminator, well within sun_path.
    strcpy(address.sun_path, "/dev/log");
    ssize_t sent =
        sendto(sock, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    close(sock);
    return sent == static_cast<ssize_t>(datagram.size());
}

// Gives every test the same start: the suite first proves that it runs inside the rig, then each
// test gets a newly loaded board and an empty journal. Tests can therefore edit the tree and
// inject faults without undoing them. The log is not reset here; the test that reads it clears it
// itself.
class RigTest : public ::testing::Test {
protected:
    // Runs once before the first test, so no test touches /sys until the rig has been confirmed.
    static void SetUpTestSuite() { nonce_ = rig::require_inside_or_die(); }

    // Loading drops the writes and faults of the previous test, and clearing the journal lets
    // tests count entries from zero. A failed ASSERT here keeps the test body from running.
    void SetUp() override
    {
        ASSERT_TRUE(rig::load_fixture("phone_4_3_1")) << rig::last_error();
        ASSERT_TRUE(rig::journal_clear()) << rig::last_error();
    }

    // Static because SetUpTestSuite has no object. It is compared with the content of the rig's
    // marker node.
    static std::string nonce_;
};

std::string RigTest::nonce_;

TEST_F(RigTest, write_changes_the_device_and_is_journaled_while_the_fixture_stays_as_committed)
{
    const std::string relative = "devices/system/cpu/cpufreq/policy0/scaling_max_freq";
    std::string committed = committed_file("phone_4_3_1", relative);
    // Pins the starting text first, so that a changed or unreadable fixture file is not taken for
    // a fault of the emulation.
    ASSERT_EQ(committed, "1708800\n");
    EXPECT_EQ(rig::read_node(kMaxFreq0), committed);

    // Taken on both sides of the write, so the journal's time stamp must fall between the two.
    uint64_t before = monotonic_ns();
    WriteResult wrote = write_text(kMaxFreq0, "1248000");
    uint64_t after = monotonic_ns();
    ASSERT_EQ(wrote.result, 7) << strerror(wrote.error);

    EXPECT_EQ(rig::read_node(kMaxFreq0), "1248000\n") << "the kernel shows the limit with a line end";
    std::vector<rig::JournalEntry> journal = rig::journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].pid, getpid());
    EXPECT_EQ(journal[0].path, kMaxFreq0);
    EXPECT_EQ(journal[0].status, "ok");
    // The journal holds what the writer sent, without the line end that the node shows when it is
    // read back.
    EXPECT_EQ(journal[0].bytes, "1248000");
    EXPECT_GE(journal[0].mono_ns, before);
    EXPECT_LE(journal[0].mono_ns, after);

    // The write went to the rig's copy, so the source tree still has the old text.
    EXPECT_EQ(committed_file("phone_4_3_1", relative), committed);
}

TEST_F(RigTest, a_write_replaces_the_whole_text_as_a_sysfs_store_does)
{
    ASSERT_EQ(rig::read_node(kGovernor0), "schedutil\n");
    // The new text is shorter than the old one on purpose. Overwriting in place, as in an ordinary
    // file, would leave "ondemandl\n", with the last two bytes of "schedutil\n" still there.
    ASSERT_EQ(write_text(kGovernor0, "ondemand").result, 8);
    EXPECT_EQ(rig::read_node(kGovernor0), "ondemand");

    // A second write on the same descriptor is a second store of its own.
    int fd = open(kGovernor0, O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "performance\n", 12), 12);
    // The file offset is 12 by now, and an ordinary file would append here. The node must end up
    // holding "powersave" alone.
    ASSERT_EQ(write(fd, "powersave", 9), 9);
    close(fd);
    EXPECT_EQ(rig::read_node(kGovernor0), "powersave");

    std::vector<rig::JournalEntry> journal = rig::journal();
    // One entry from the first write and two from the shared descriptor: entries count write
    // calls, not opens.
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal[1].bytes, "performance\n");
    EXPECT_EQ(journal[2].bytes, "powersave");
}

TEST_F(RigTest, the_host_sysfs_is_out_of_sight)
{
    struct statfs fs {};
    ASSERT_EQ(statfs("/sys", &fs), 0);
    EXPECT_EQ(fs.f_type, 0x65735546) << "/sys is not the emulated sysfs";
    for (const char *host_only : {"/sys/kernel", "/sys/fs/cgroup", "/sys/module", "/sys/power"}) {
        EXPECT_NE(access(host_only, F_OK), 0) << host_only;
        // ENOENT shows that the path is absent, not merely forbidden.
        EXPECT_EQ(errno, ENOENT) << host_only;
    }
    EXPECT_EQ(rig::read_node("/sys/.rig/marker"), nonce_ + "\n");
    // The rig's own .rig directory can be reached by name but is left out of the listing, so code
    // that scans /sys sees device directories alone.
    EXPECT_EQ(directory_names("/sys"), (std::vector<std::string>{"class", "devices"}));
    // The two special nodes are one-way: the marker cannot be opened for writing, nor the control
    // node for reading.
    EXPECT_EQ(open_error("/sys/.rig/marker", O_WRONLY), EACCES);
    EXPECT_EQ(open_error("/sys/.rig/control", O_RDONLY), EACCES);
}

TEST_F(RigTest, readonly_node_refuses_opening_for_writing_with_eacces)
{
    for (const char *node : {
             "/sys/devices/system/cpu/cpufreq/policy0/scaling_cur_freq",
             "/sys/devices/system/cpu/cpu0/online",
             "/sys/devices/virtual/thermal/thermal_zone2/temp",
             "/sys/class/devfreq/cluster4_devfreq/cur_freq",
         }) {
        // The refusal is tested apart from the mode bits below, since on an ordinary file system a
        // privileged process can open a 0444 file for writing.
        EXPECT_EQ(open_error(node, O_WRONLY), EACCES) << node;
        EXPECT_EQ(open_error(node, O_RDWR), EACCES) << node;
        EXPECT_EQ(open_error(node, O_RDONLY), 0) << node;
        struct stat st {};
        ASSERT_EQ(stat(node, &st), 0) << node;
        // The mask drops the file type and keeps the permission bits with setuid, setgid and
        // sticky.
        EXPECT_EQ(st.st_mode & 07777, 0444u) << node;
    }
    struct stat writable {};
    ASSERT_EQ(stat(kCpu1Online, &writable), 0);
    EXPECT_EQ(writable.st_mode & 07777, 0644u);
    EXPECT_TRUE(S_ISREG(writable.st_mode));
    // A refused open is not a write and leaves no entry.
    EXPECT_TRUE(rig::journal().empty());
}

TEST_F(RigTest, open_error_fault_fails_every_open_of_the_matching_nodes)
{
    // The path in a fault is a pattern relative to /sys: cpu[1-3] covers cpu1 and cpu3, while cpu4
    // below still opens.
    ASSERT_TRUE(rig::fault("open-error devices/system/cpu/cpu[1-3]/online EBUSY")) << rig::last_error();
    EXPECT_EQ(open_error(kCpu1Online, O_RDONLY), EBUSY);
    EXPECT_EQ(open_error(kCpu1Online, O_WRONLY), EBUSY);
    EXPECT_EQ(open_error("/sys/devices/system/cpu/cpu3/online", O_RDONLY), EBUSY);
    EXPECT_EQ(open_error("/sys/devices/system/cpu/cpu4/online", O_WRONLY), 0);
    // The fault acts on opening alone, so code that tests for existence first still finds the
    // node.
    EXPECT_EQ(access(kCpu1Online, F_OK), 0) << "the node still exists";
}

TEST_F(RigTest, read_error_fault_fails_reads_with_eio)
{
    const std::string zone1 = "/sys/devices/virtual/thermal/thermal_zone1/temp";
    ASSERT_TRUE(rig::fault("read-error devices/virtual/thermal/thermal_zone1/temp")) << rig::last_error();
    // The open has to succeed here: this fault shows itself at the read, unlike open-error.
    int fd = open(zone1.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char buffer[16];
    EXPECT_EQ(read(fd, buffer, sizeof(buffer)), -1);
    EXPECT_EQ(errno, EIO);
    close(fd);
    EXPECT_EQ(rig::read_node("/sys/devices/virtual/thermal/thermal_zone2/temp"), "47800\n");
}

TEST_F(RigTest, write_error_fault_fails_the_write_keeps_the_text_and_is_journaled)
{
    // The error may be given as a number, as here, or by name, as in other tests. 16 is EBUSY on
    // Linux.
    ASSERT_TRUE(rig::fault("write-error devices/system/cpu/cpu1/online 16")) << rig::last_error();
    WriteResult wrote = write_text(kCpu1Online, "0");
    EXPECT_EQ(wrote.result, -1);
    EXPECT_EQ(wrote.error, EBUSY);
    EXPECT_EQ(rig::read_node(kCpu1Online), "1\n");
    std::vector<rig::JournalEntry> journal = rig::journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].path, kCpu1Online);
    // The journal keeps the number of the error and the bytes that were attempted, although the
    // node did not change.
    EXPECT_EQ(journal[0].status, "err:16");
    EXPECT_EQ(journal[0].bytes, "0");
}

TEST_F(RigTest, short_write_fault_keeps_and_reports_only_the_first_bytes)
{
    ASSERT_TRUE(rig::fault("short-write devices/system/cpu/cpufreq/policy4/scaling_governor 3")) << rig::last_error();
    WriteResult wrote = write_text(kGovernor4, "performance");
    // With a limit of 3, the 11 bytes of "performance" are cut to "per" and the writer is told 3.
    EXPECT_EQ(wrote.result, 3);
    EXPECT_EQ(rig::read_node(kGovernor4), "per");
    // A write that fits is not cut.
    EXPECT_EQ(write_text(kGovernor4, "12").result, 2);
    EXPECT_EQ(rig::read_node(kGovernor4), "12");
    std::vector<rig::JournalEntry> journal = rig::journal();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0].status, "short:3");
    // The status tells how much was taken, while the bytes are the full text the writer passed.
    EXPECT_EQ(journal[0].bytes, "performance");
    EXPECT_EQ(journal[1].status, "ok");
}

// cpu7 is alone in its cluster on this board, so taking down this one CPU empties both the cluster
// and policy7.
TEST_F(RigTest, cluster_taken_down_through_sys_loses_topology_and_its_policy_answers_ebusy)
{
    constexpr char kCpu7Online[] = "/sys/devices/system/cpu/cpu7/online";
    constexpr char kCpu7MaxFreq[] = "/sys/devices/system/cpu/cpu7/cpufreq/scaling_max_freq";
    ASSERT_EQ(write_text(kCpu7Online, "0").result, 1);
    EXPECT_NE(access("/sys/devices/system/cpu/cpu7/topology", F_OK), 0);
    EXPECT_EQ(errno, ENOENT);
    std::vector<std::string> names = directory_names("/sys/devices/system/cpu/cpu7");
    EXPECT_EQ(std::count(names.begin(), names.end(), "topology"), 0);
    // cpuidle stays, which shows that the CPU directory is trimmed and not removed.
    EXPECT_EQ(std::count(names.begin(), names.end(), "cpuidle"), 1);

    int fd = open(kCpu7MaxFreq, O_RDONLY | O_CLOEXEC);
    // The policy node can still be opened while its CPU is down; the error comes from the read and
    // write calls.
    ASSERT_GE(fd, 0) << strerror(errno);
    char buffer[64];
    EXPECT_EQ(read(fd, buffer, sizeof(buffer)), -1);
    EXPECT_EQ(errno, EBUSY);
    close(fd);
    WriteResult wrote = write_text(kCpu7MaxFreq, "844800");
    EXPECT_EQ(wrote.result, -1);
    EXPECT_EQ(wrote.error, EBUSY);

    std::vector<rig::JournalEntry> journal = rig::journal();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0].status, "ok");
    // The write went through the cpu7 link, but the entry names the resolved policy node.
    EXPECT_EQ(journal[1].path, "/sys/devices/system/cpu/cpufreq/policy7/scaling_max_freq");
    EXPECT_EQ(journal[1].status, "err:16");

    ASSERT_TRUE(rig::hotplug(7, true)) << rig::last_error();
    // The limit is readable again once the CPU is back, and the refused 844800 has left no trace.
    EXPECT_EQ(rig::read_node(kCpu7MaxFreq), "2841600\n");
    EXPECT_EQ(access("/sys/devices/system/cpu/cpu7/topology/core_id", F_OK), 0);
    EXPECT_EQ(rig::journal().size(), 2u) << "the control command is not journaled";
}

TEST_F(RigTest, hotplug_takes_down_a_cpu_whose_online_node_is_read_only_and_refuses_the_last)
{
    // cpu0/online cannot be opened for writing, so the control command is the way to take this CPU
    // down.
    ASSERT_TRUE(rig::hotplug(0, false)) << rig::last_error();
    EXPECT_EQ(rig::read_node("/sys/devices/system/cpu/cpu0/online"), "0\n");
    EXPECT_NE(access("/sys/devices/system/cpu/cpu0/topology", F_OK), 0);
    // With cpu0 already down, stopping cpu1 to cpu6 leaves cpu7 as the last one running.
    for (int cpu = 1; cpu < 7; ++cpu) {
        ASSERT_TRUE(rig::hotplug(cpu, false)) << cpu << ": " << rig::last_error();
    }
    EXPECT_FALSE(rig::hotplug(7, false));
    EXPECT_NE(rig::last_error().find(strerror(EBUSY)), std::string::npos) << rig::last_error();
    // The last CPU is refused by either route, through the control command above and through its
    // own online node here.
    WriteResult wrote = write_text("/sys/devices/system/cpu/cpu7/online", "0");
    EXPECT_EQ(wrote.error, EBUSY);
    EXPECT_EQ(rig::read_node("/sys/devices/system/cpu/online"), "7\n");
    // The board ends at cpu7, so there is no cpu8 to bring up.
    EXPECT_FALSE(rig::hotplug(8, true));
}

TEST_F(RigTest, kernel_refusals_and_clamped_limits_reach_the_writer_and_the_journal)
{
    WriteResult wrote = write_text(kMaxFreq0, "fast");
    EXPECT_EQ(wrote.result, -1);
    EXPECT_EQ(wrote.error, EINVAL);
    // A limit above the range is accepted and clamped: the writer is told that its 7 bytes were
    // taken, and the node shows 1708800.
    EXPECT_EQ(write_text(kMaxFreq0, "9999999").result, 7);
    EXPECT_EQ(rig::read_node(kMaxFreq0), "1708800\n");
    EXPECT_EQ(write_text(kCpu5MaxFreq, "710400").result, 6);
    // After a maximum of 710400 is written through cpu5, the minimum of policy4 must read 710400,
    // so it does not lie above the maximum.
    EXPECT_EQ(rig::read_node("/sys/devices/system/cpu/cpufreq/policy4/scaling_min_freq"), "710400\n");
    EXPECT_EQ(write_text(kIdleDisable, "on").error, EINVAL);
    EXPECT_EQ(write_text(kCpu1Online, "2").error, EINVAL);
    std::vector<std::string> statuses;
    for (const rig::JournalEntry &entry : rig::journal()) {
        statuses.push_back(entry.status);
    }
    // One status for each of the five writes, in order. A clamped write counts as ok, and 22 is
    // EINVAL.
    EXPECT_EQ(statuses, (std::vector<std::string>{"err:22", "ok", "ok", "err:22", "err:22"}));
}

TEST_F(RigTest, a_fault_named_through_a_link_acts_on_the_link_target)
{
    // Named through cpu5, the fault lands on the policy4 node. It therefore also hits the direct
    // path and the way through cpu6, while policy0 is untouched.
    ASSERT_TRUE(rig::fault("write-error devices/system/cpu/cpu5/cpufreq/scaling_max_freq EIO")) << rig::last_error();
    EXPECT_EQ(write_text(kMaxFreq4, "1000").error, EIO);
    EXPECT_EQ(write_text("/sys/devices/system/cpu/cpu6/cpufreq/scaling_max_freq", "1000").error, EIO);
    EXPECT_EQ(write_text(kMaxFreq0, "1000").result, 4);
}

TEST_F(RigTest, clear_faults_drops_injected_faults_but_keeps_the_fixture_rules)
{
    ASSERT_TRUE(rig::fault("write-error devices/system/cpu/cpu1/online EBUSY"));
    ASSERT_EQ(write_text(kCpu1Online, "0").error, EBUSY);
    ASSERT_TRUE(rig::clear_faults()) << rig::last_error();
    EXPECT_EQ(write_text(kCpu1Online, "0").result, 1);
    // cpu0/online is read-only by the fixture and not by an injected fault, so clearing must not
    // open it.
    EXPECT_EQ(open_error("/sys/devices/system/cpu/cpu0/online", O_WRONLY), EACCES);
}

TEST_F(RigTest, symlinked_node_resolves_to_its_target_and_writes_are_journaled_there)
{
    EXPECT_EQ(real_path(kCpu5MaxFreq), kMaxFreq4);
    EXPECT_EQ(real_path("/sys/class/thermal/thermal_zone3"), "/sys/devices/virtual/thermal/thermal_zone3");
    EXPECT_EQ(real_path("/sys/class/devfreq/cluster7_devfreq"),
              "/sys/devices/platform/cluster7_devfreq/devfreq/cluster7_devfreq");

    // Zeroed and read with one byte to spare because readlink does not terminate its result.
    char target[64] = {};
    ASSERT_GT(readlink("/sys/devices/system/cpu/cpu5/cpufreq", target, sizeof(target) - 1), 0);
    EXPECT_STREQ(target, "../cpufreq/policy4");
    struct stat st {};
    // lstat looks at the link itself and stat at what it points to, so the same path must be a
    // link for one and a directory for the other.
    ASSERT_EQ(lstat("/sys/devices/system/cpu/cpu5/cpufreq", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat("/sys/devices/system/cpu/cpu5/cpufreq", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    std::vector<std::string> names = directory_names("/sys/devices/system/cpu/cpu5/cpufreq");
    EXPECT_NE(std::find(names.begin(), names.end(), "scaling_available_frequencies"), names.end());

    ASSERT_EQ(write_text(kCpu5MaxFreq, "2016000").result, 7);
    // Written through cpu5 and read through cpu6: both links lead to policy4, so they share one
    // limit.
    EXPECT_EQ(rig::read_node("/sys/devices/system/cpu/cpu6/cpufreq/scaling_max_freq"), "2016000\n");
    std::vector<rig::JournalEntry> journal = rig::journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].path, kMaxFreq4);
}

TEST_F(RigTest, missing_node_fails_realpath_access_and_opendir)
{
    char resolved[PATH_MAX];
    for (const char *missing : {"/sys/devices/system/cpu/cpu8/online", "/sys/devices/system/cpu/cpu8",
                                "/sys/class/devfreq/cluster1_devfreq"}) {
        // Reset in each round so that ENOENT left from the previous path cannot pass for this one.
        errno = 0;
        EXPECT_EQ(realpath(missing, resolved), nullptr) << missing;
        EXPECT_EQ(errno, ENOENT) << missing;
        EXPECT_NE(access(missing, F_OK), 0) << missing;
    }
    EXPECT_EQ(opendir("/sys/devices/system/cpu/cpu8"), nullptr);
    EXPECT_EQ(access("/sys/devices/system/cpu/cpu7", F_OK), 0);
}

TEST_F(RigTest, nodes_cannot_be_created_or_removed_through_the_file_system)
{
    EXPECT_EQ(open_error("/sys/devices/system/cpu/new_node", O_WRONLY | O_CREAT), EACCES);
    // The kind of error is left open for mkdir and unlink; what counts is that they fail and that
    // cpu1/online is still there.
    EXPECT_NE(mkdir("/sys/devices/system/cpu/cpu8", 0755), 0);
    EXPECT_NE(unlink(kCpu1Online), 0);
    EXPECT_EQ(access(kCpu1Online, F_OK), 0);
}

TEST_F(RigTest, load_switches_boards_and_drops_faults_and_writes)
{
    // The write and the fault below are bait: a later read of 576000, or EIO from cpu7, would mean
    // that loading had kept old state.
    ASSERT_EQ(write_text(kMaxFreq0, "576000").result, 6);
    ASSERT_TRUE(rig::fault("open-error devices/system/cpu/cpu7/topology/physical_package_id EIO"));

    ASSERT_TRUE(rig::load_fixture("board_8_single")) << rig::last_error();
    EXPECT_EQ(rig::read_node("/sys/devices/system/cpu/cpu7/topology/physical_package_id"), "0\n");
    EXPECT_EQ(rig::read_node("/sys/devices/system/cpu/cpu7/topology/core_siblings_list"), "0-7\n");
    EXPECT_EQ(real_path("/sys/devices/system/cpu/cpu7/cpufreq"), "/sys/devices/system/cpu/cpufreq/policy0");
    // policy4 belongs to the previous board, so its absence shows that the old tree was replaced
    // and not merged with the new one.
    EXPECT_NE(access("/sys/devices/system/cpu/cpufreq/policy4", F_OK), 0);
    EXPECT_NE(access("/sys/class/devfreq", F_OK), 0);

    ASSERT_TRUE(rig::load_fixture("board_no_cpufreq")) << rig::last_error();
    EXPECT_NE(access("/sys/devices/system/cpu/cpu0/cpufreq", F_OK), 0);
    EXPECT_NE(access("/sys/devices/system/cpu/cpu0/cpuidle", F_OK), 0);
    EXPECT_EQ(rig::read_node("/sys/devices/system/cpu/cpu4/topology/physical_package_id"), "1\n");

    ASSERT_TRUE(rig::load_fixture("phone_4_3_1")) << rig::last_error();
    EXPECT_EQ(rig::read_node(kMaxFreq0), "1708800\n");
    EXPECT_EQ(rig::read_node("/sys/devices/system/cpu/cpu7/topology/physical_package_id"), "2\n");

    EXPECT_FALSE(rig::load_fixture("no_such_board"));
    // A load that fails leaves the current board in place.
    EXPECT_EQ(rig::read_node("/sys/devices/system/cpu/cpu7/topology/core_siblings_list"), "7\n");
}

TEST_F(RigTest, control_commands_edit_the_tree_without_journaling)
{
    // The node's parent directory cpu9 is not part of the board and comes into being with it.
    // Paths may be relative to /sys or start with it, and the text is stored exactly as given.
    ASSERT_TRUE(rig::set_node("devices/system/cpu/cpu9/online", "1\n")) << rig::last_error();
    EXPECT_EQ(rig::read_node("/sys/devices/system/cpu/cpu9/online"), "1\n");
    ASSERT_TRUE(rig::set_node("/sys/devices/system/cpu/cpu9/online", "0")) << rig::last_error();
    EXPECT_EQ(rig::read_node("devices/system/cpu/cpu9/online"), "0");
    ASSERT_TRUE(rig::set_node("devices/system/cpu/cpu9/empty", ""));
    EXPECT_EQ(rig::read_node("devices/system/cpu/cpu9/empty"), "");
    // Existence is checked separately from the text, because an empty node must still be a node.
    EXPECT_EQ(access("/sys/devices/system/cpu/cpu9/empty", F_OK), 0);

    // Through a link the target's text changes.
    ASSERT_TRUE(rig::set_node("devices/system/cpu/cpu1/cpufreq/scaling_min_freq", "576000\n"));
    EXPECT_EQ(rig::read_node("devices/system/cpu/cpufreq/policy0/scaling_min_freq"), "576000\n");

    // The target is relative to the directory that holds the link: from cpu9, ../cpufreq/policy7
    // leads to the policy7 directory.
    ASSERT_TRUE(rig::make_symlink("devices/system/cpu/cpu9/cpufreq", "../cpufreq/policy7"));
    EXPECT_EQ(real_path("/sys/devices/system/cpu/cpu9/cpufreq"), "/sys/devices/system/cpu/cpufreq/policy7");
    ASSERT_TRUE(rig::make_dir("devices/system/cpu/cpu10/cpuidle/state0"));
    EXPECT_TRUE(directory_names("/sys/devices/system/cpu/cpu10/cpuidle/state0").empty());
    // Needed beside the empty listing, which directory_names() would also return for a missing
    // directory.
    EXPECT_EQ(access("/sys/devices/system/cpu/cpu10/cpuidle/state0", F_OK), 0);

    // Removes the directory with everything made in it above; a second removal fails because
    // nothing is left to remove.
    ASSERT_TRUE(rig::remove_node("devices/system/cpu/cpu9")) << rig::last_error();
    EXPECT_NE(access("/sys/devices/system/cpu/cpu9", F_OK), 0);
    EXPECT_FALSE(rig::remove_node("devices/system/cpu/cpu9"));
    ASSERT_TRUE(rig::remove_node("/sys/devices/system/cpu/cpu0/cpufreq"));
    EXPECT_NE(access("/sys/devices/system/cpu/cpu0/cpufreq", F_OK), 0);
    EXPECT_EQ(access("/sys/devices/system/cpu/cpufreq/policy0", F_OK), 0) << "removing a link keeps its target";

    EXPECT_TRUE(rig::journal().empty());
}

TEST_F(RigTest, malformed_control_command_fails_with_einval)
{
    for (const char *bad :
         {"explode", "set", "remove", "mkdir", "symlink only-one-argument", "fault explode devices",
          "fault open-error devices/x", "fault short-write devices/x -1", "fault write-error devices/x ENOTANERRNO",
          "load relative/dir", "clear-faults now", "set .rig/marker 1", "remove .rig"}) {
        // Written straight to the control node instead of through the client functions, so that
        // the errno of the write itself can be checked.
        WriteResult wrote = write_text("/sys/.rig/control", bad);
        EXPECT_EQ(wrote.result, -1) << "'" << bad << "'";
        EXPECT_EQ(wrote.error, EINVAL) << "'" << bad << "'";
    }
    // Two of the bad commands aim at the rig's own directory, so the marker must be unchanged.
    EXPECT_EQ(rig::read_node("/sys/.rig/marker"), nonce_ + "\n");
}

TEST_F(RigTest, journal_names_each_writer_in_order_and_keeps_bytes_exactly)
{
    ASSERT_EQ(write_text(kCpu1Online, "0").result, 1);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child reports through its exit status, since a failed expectation in it would not
        // reach the parent. _exit skips the cleanup that belongs to the parent's copy of the
        // program.
        _exit(write_text(kCpu1Online, "1\n").result == 2 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ssize_t from_thread = 0;
    std::thread writer([&] { from_thread = write_text(kGovernor0, "a b\\c\x01\xff").result; });
    // Joining first makes the thread's result readable here and fixes the write as the third in
    // the journal.
    writer.join();
    ASSERT_EQ(from_thread, 7);

    std::vector<rig::JournalEntry> journal = rig::journal();
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal[0].pid, getpid());
    EXPECT_EQ(journal[1].pid, child);
    EXPECT_EQ(journal[1].bytes, "1\n");
    EXPECT_EQ(journal[2].pid, getpid()) << "a thread's write is the process's";
    EXPECT_EQ(journal[2].bytes, "a b\\c\x01\xff");
    EXPECT_LE(journal[0].mono_ns, journal[1].mono_ns);
    EXPECT_LE(journal[1].mono_ns, journal[2].mono_ns);

    // The file itself keeps one line per write, with the bytes escaped.
    std::ifstream file(rig::journal_path());
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(file, line)) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 3u);
    // A line end is stored as \x0a, so a write that contains one still takes a single line of the
    // file.
    EXPECT_NE(lines[1].find(std::string(" ") + kCpu1Online + " ok 1\\x0a"), std::string::npos) << lines[1];
    // Spaces and backslashes are escaped as well, since a space separates the fields of a line and
    // a backslash starts an escape.
    EXPECT_NE(lines[2].find(" ok a\\x20b\\x5cc\\x01\\xff"), std::string::npos) << lines[2];

    ASSERT_TRUE(rig::journal_clear());
    EXPECT_TRUE(rig::journal().empty());
}

TEST_F(RigTest, log_datagram_reaches_log_records_with_its_pid_fields_and_message)
{
    ASSERT_TRUE(rig::log_clear()) << rig::last_error();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A syslog record with structured data. Once C++ has read the literal, the format value
        // contains \", \] and \\, which the log reader must turn back into ", ] and a single
        // backslash.
        std::string record = "<11>1 2025-01-02T03:04:05.000006Z - L2Cache " + std::to_string(getpid()) +
                             " - [cohprobe@32473 type=\"3\" level=\"6\" domain=\"0xD004890\" tag=\"L2Cache\" "
                             "format=\"[%s] \\\"%d\\\" \\] \\\\\"] [read_node] \"5\" ] \\\nsecond line";
        _exit(send_log(record) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Sent after the child has ended, so the order of the two records is certain.
    ASSERT_TRUE(send_log("plain text, no header"));

    std::vector<rig::LogRecord> records = rig::log_records();
    ASSERT_EQ(records.size(), 2u) << rig::last_error();
    EXPECT_EQ(records[0].pid, child);
    EXPECT_EQ(records[0].app, "L2Cache");
    EXPECT_EQ(records[0].sd_id, "cohprobe@32473");
    EXPECT_EQ(records[0].fields.at("type"), "3");
    EXPECT_EQ(records[0].fields.at("domain"), "0xD004890");
    EXPECT_EQ(records[0].fields.at("format"), "[%s] \"%d\" ] \\");
    // The message after the structured data is taken as it is: its backslash, bracket and line end
    // are not treated as escapes.
    EXPECT_EQ(records[0].message, "[read_node] \"5\" ] \\\nsecond line");
    // Text without a header carries no process number, which reads as -1.
    EXPECT_EQ(records[1].pid, -1);
    EXPECT_EQ(records[1].message, "plain text, no header");

    ASSERT_TRUE(rig::log_clear()) << rig::last_error();
    EXPECT_TRUE(rig::log_records().empty()) << rig::last_error();
}

TEST_F(RigTest, private_dev_has_device_nodes_and_urandom_can_be_replaced)
{
    struct stat st {};
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
    ASSERT_EQ(stat("/dev/log", &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    ASSERT_EQ(stat("/dev/shm", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    // /dev is private to the rig, so a test may swap a device node here without touching the
    // host's.
    ASSERT_EQ(unlink("/dev/urandom"), 0);
    EXPECT_NE(access("/dev/urandom", F_OK), 0);
    ASSERT_EQ(mknod("/dev/urandom", S_IFCHR | 0666, makedev(1, 9)), 0) << strerror(errno);
    // Opening and reading show that the new node works as a device; mknod may succeed on a mount
    // where devices cannot be opened.
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    unsigned char bytes[4];
    EXPECT_EQ(read(fd, bytes, sizeof(bytes)), 4);
    close(fd);
}

} // namespace
