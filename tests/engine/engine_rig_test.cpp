// The pair test where it needs the rig: a private /dev whose /dev/urandom can go missing, a
// private IPC namespace whose shared-memory segments can be counted, and an emulated device for a
// multi-pair run.
#include "cohprobe.h"
#include "common/stdout_capture.h"
#include "engine/cohprobe_process.h"
#include "engine/pair_protocol.h"
#include "engine/pair_state.h"
#include "engine_probe.h"
#include "rig/rig_client.h"

#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sched.h>
#include <string>
#include <sys/ipc.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

using namespace cohprobe;
using cohprobe_test::without_line_numbers;
using engine_probe::bytes_at;
using engine_probe::child_result;
using engine_probe::config;
using engine_probe::cpu_pair;
using engine_probe::event;
using engine_probe::shared;

namespace {

constexpr char kRandomDevice[] = "/dev/urandom";
constexpr unsigned kMarkedForRemoval = 01000; // SHM_DEST in the segment's mode

class EngineRig : public ::testing::Test {
protected:
    static void SetUpTestSuite() { (void)rig::require_inside_or_die(); }
};

std::string segment_listing()
{
    std::ifstream file("/proc/sysvipc/shm");
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The listing after a run, kept by the run process for the test's checks.
void keep_listing_after_the_run()
{
    std::string after = segment_listing();
    shared().after_listing_bytes = static_cast<uint32_t>(after.size());
    after.copy(shared().after_listing, sizeof(shared().after_listing));
}

// No segment may be left in that listing.
void expect_no_segment_after_the_run()
{
    std::string after(shared().after_listing, shared().after_listing_bytes);
    EXPECT_TRUE(engine_probe::parse_segments(after).empty()) << after;
}

TEST_F(EngineRig, missing_urandom_is_reported_and_the_test_runs_on_fixed_and_zero_patterns)
{
    ASSERT_TRUE(rig::log_clear()) << rig::last_error();
    ASSERT_EQ(unlink(kRandomDevice), 0);
    auto [x, y] = cpu_pair();
    config probe;
    probe.record = true;
    child_result run = engine_probe::run_cci_main(x, y, 0, probe);
    ASSERT_EQ(mknod(kRandomDevice, S_IFCHR | 0666, makedev(1, 9)), 0);

    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(without_line_numbers(run.main_output),
              "[L2Cache][E][is_node_existed][#]invalid file path:/dev/urandom\n"
              "[L2Cache][E][get_random_pattern][#][get_random_pattern] /dev/urandom is not existed\n"
              "[L2Cache][E][_prepare_cohprobe][#]get_random_pattern fail!\n");
    EXPECT_EQ(run.sub_output, "");

    std::vector<uint8_t> patterns;
    for (const event &e : engine_probe::events()) {
        if (e.signal == SIG_SUB_STEP_TWO) {
            patterns.push_back(e.first_byte);
        }
    }
    EXPECT_EQ(patterns, (std::vector<uint8_t>{0x5A, 0xA5, 0x3C, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x5A, 0xA5}));
    EXPECT_EQ(shared().stats.cycles, 10u);
    EXPECT_EQ(shared().stats.fail_step, kCyclePassed);

    // The engine's own report names its source unit in the platform log.
    bool found = false;
    for (const rig::LogRecord &record : rig::log_records()) {
        if (record.pid == run.pid && record.message.find("[cohprobe_process:_prepare_cohprobe:") == 0) {
            found = true;
            EXPECT_NE(record.message.find("get_random_pattern fail!"), std::string::npos) << record.message;
        }
    }
    EXPECT_TRUE(found) << "no platform-log record of _prepare_cohprobe from the run";
}

TEST_F(EngineRig, a_fresh_ipc_namespace_hands_out_identifier_zero_first)
{
    // The premise of the next test, checked on this kernel.
    engine_probe::reset_shared();
    child_result run = engine_probe::run_child(
        [] {
            if (unshare(CLONE_NEWIPC) != 0) {
                return 2;
            }
            long id = syscall(SYS_shmget, IPC_PRIVATE, 1024, 0600);
            shared().extra[0] = static_cast<int32_t>(id);
            (void)syscall(SYS_shmctl, id, IPC_RMID, nullptr);
            return 0;
        },
        30, config{});
    ASSERT_TRUE(run.exited);
    ASSERT_EQ(run.exit_status, 0);
    EXPECT_EQ(shared().extra[0], 0);
}

TEST_F(EngineRig, identifier_zero_is_not_used_and_not_left_behind)
{
    auto [x, y] = cpu_pair();
    config probe;
    probe.list_segments_in_first_cycle = true;
    engine_probe::reset_shared();
    child_result run = engine_probe::run_child(
        [x = x, y = y] {
            if (unshare(CLONE_NEWIPC) != 0) {
                return 2;
            }
            shared().result = cci_main(x, y, 0);
            shared().shmid = g_info.shmid;
            keep_listing_after_the_run();
            return 0;
        },
        60, probe);
    ASSERT_TRUE(run.exited);
    ASSERT_EQ(run.exit_status, 0);
    EXPECT_EQ(shared().result, 0);
    EXPECT_EQ(run.main_output, "");

    // While the test ran: one segment, the second one asked for, already marked for removal and
    // attached by both processes.
    std::vector<engine_probe::segment> during =
        engine_probe::parse_segments(std::string(shared().listing, shared().listing_bytes));
    ASSERT_EQ(during.size(), 1u) << std::string(shared().listing, shared().listing_bytes);
    EXPECT_NE(during[0].shmid, 0);
    EXPECT_EQ(during[0].shmid, shared().shmid);
    EXPECT_EQ(during[0].size, 1024);
    EXPECT_EQ(during[0].mode & 0777u, 0644u);
    EXPECT_NE(during[0].mode & kMarkedForRemoval, 0u);
    EXPECT_EQ(during[0].nattch, 2);

    expect_no_segment_after_the_run();
}

TEST_F(EngineRig, fifty_runs_leave_no_segment)
{
    // Counted against what is there already, so that the result does not depend on other tests.
    std::string before = segment_listing();
    auto [x, y] = cpu_pair();
    engine_probe::reset_shared();
    child_result run = engine_probe::run_child(
        [x = x, y = y] {
            int passed = 0;
            for (int i = 0; i < 50; ++i) {
                passed += cci_main(x, y, 0) == 0 ? 1 : 0;
            }
            shared().extra[0] = passed;
            return 0;
        },
        240, config{});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(shared().extra[0], 50);
    EXPECT_EQ(run.main_output, "");
    std::string after = segment_listing();
    EXPECT_EQ(engine_probe::parse_segments(after).size(), engine_probe::parse_segments(before).size())
        << "before:\n"
        << before << "after:\n"
        << after;
}

// The self-check's fault goes with the pair processes that a multi-pair run forks from the
// process that armed it, and fails only the pair it was armed for.
TEST_F(EngineRig, an_armed_fault_fails_only_its_pair_of_a_multi_pair_run)
{
    constexpr int32_t kArmedX = 4;
    constexpr int32_t kArmedY = 7;
    constexpr uint32_t kOffset = 5;
    constexpr int kFieldsPerPair = 5;
    engine_probe::reset_shared();
    child_result run = engine_probe::run_child(
        [] {
            (void)update_topo_config();
            if (cci_arm_self_check(kArmedX, kArmedY, 2, 3, kOffset) != 0) {
                return 20;
            }
            shared().result = cci_pressure(1);
            cci_pressure_figures figures = {};
            if (get_cci_pressure_figures(&figures) != 0 || figures.pair_end - figures.first_pair != 3) {
                return 21;
            }
            for (uint32_t i = 0; i < 3; ++i) {
                const cci_pair_figures &pair = figures.pairs[figures.first_pair + i];
                int32_t *out = &shared().extra[i * kFieldsPerPair];
                out[0] = pair.cpux * 100 + pair.cpuy;
                out[1] = pair.outcome;
                out[2] = pair.category;
                out[3] = pair.fail_step;
                out[4] = pair.mismatch_seen != 0 ? static_cast<int32_t>(pair.mismatch_offset) : -1;
            }
            return 0;
        },
        120, config{});
    ASSERT_TRUE(run.exited) << run.main_output;
    ASSERT_EQ(run.exit_status, 0) << run.main_output;
    EXPECT_EQ(shared().result, -1);
    int armed_pairs = 0;
    for (int i = 0; i < 3; ++i) {
        const int32_t *pair = &shared().extra[i * kFieldsPerPair];
        SCOPED_TRACE("pair " + std::to_string(pair[0]));
        if (pair[0] == kArmedX * 100 + kArmedY) {
            ++armed_pairs;
            EXPECT_EQ(pair[1], CCI_PAIR_FAILED);
            EXPECT_EQ(pair[2], CCI_PAIR_CATEGORY_COHERENCY);
            EXPECT_EQ(pair[3], 3);
            EXPECT_EQ(pair[4], static_cast<int32_t>(kOffset));
        } else {
            EXPECT_EQ(pair[1], CCI_PAIR_PASSED);
            EXPECT_EQ(pair[2], CCI_PAIR_CATEGORY_NONE);
            EXPECT_EQ(pair[4], -1);
        }
    }
    EXPECT_EQ(armed_pairs, 1) << "the board's pairs are 0,4 4,7 7,0";
    // The sub process of the armed pair made the fault; the probe gives every forked process the
    // sub's output.
    EXPECT_NE(run.sub_output.find("self-check: byte 5 of the buffer changed from"), std::string::npos)
        << run.sub_output;
}

// ---- the random half of the pattern table, and the set-up failures ----------------------------

TEST_F(EngineRig, the_low_order_byte_of_each_random_entry_is_the_pattern_of_cycles_five_to_eight)
{
    // A plain file in place of the device: each 4-byte read of it gives the same four bytes, and
    // the first of them is the entry's low-order byte.
    static_assert(std::endian::native == std::endian::little, "the low-order byte is the first one read");
    ASSERT_EQ(unlink(kRandomDevice), 0);
    std::ofstream file(kRandomDevice, std::ios::binary);
    file.write("\x96\x11\x22\x33", 4);
    file.close();
    bool written = !file.fail();
    auto [x, y] = cpu_pair();
    config probe;
    probe.record = true;
    child_result run = engine_probe::run_cci_main(x, y, 0, probe);
    ASSERT_EQ(unlink(kRandomDevice), 0);
    ASSERT_EQ(mknod(kRandomDevice, S_IFCHR | 0666, makedev(1, 9)), 0);
    ASSERT_TRUE(written);

    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.main_output, "");
    EXPECT_EQ(run.sub_output, "");
    std::vector<event> events = engine_probe::events();
    EXPECT_EQ(bytes_at(events, SIG_SUB_STEP_TWO),
              (std::vector<uint8_t>{0x5A, 0xA5, 0x3C, 0x0F, 0x96, 0x96, 0x96, 0x96, 0x5A, 0xA5}));
    EXPECT_EQ(bytes_at(events, SIG_MAIN_STEP_TWO_OK),
              (std::vector<uint8_t>{0xA5, 0x5A, 0xC3, 0xF0, 0x69, 0x69, 0x69, 0x69, 0xA5, 0x5A}));
    EXPECT_EQ(shared().stats.fail_step, kCyclePassed);
}

// One write whose result is seen (a stream would report a refused sysctl only at its close).
bool write_text(const std::string &path, const char *text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    size_t size = strlen(text);
    bool written = write(fd, text, size) == static_cast<ssize_t>(size);
    return close(fd) == 0 && written;
}

struct setup_failure_case {
    const char *name;
    int sem_init_errno;
    int fork_errno;
    // A limit of the run's own IPC namespace, under /proc/sys/kernel, and its value (or null).
    const char *ipc_limit;
    const char *limit_value;
    const char *line;
};

class SetupFailure : public ::testing::TestWithParam<setup_failure_case> {
protected:
    static void SetUpTestSuite() { (void)rig::require_inside_or_die(); }
};

TEST_P(SetupFailure, prints_its_line_returns_minus_one_and_leaves_no_process_and_no_segment)
{
    const setup_failure_case &c = GetParam();
    auto [x, y] = cpu_pair();
    config probe;
    probe.sem_init_errno = c.sem_init_errno;
    probe.fork_errno = c.fork_errno;
    engine_probe::reset_shared();
    child_result run = engine_probe::run_child(
        [x = x, y = y, &c] {
            // A fresh namespace: its first segment gets identifier 0, and its limits are its own.
            if (unshare(CLONE_NEWIPC) != 0) {
                return 2;
            }
            if (c.ipc_limit != nullptr && !write_text(std::string("/proc/sys/kernel/") + c.ipc_limit, c.limit_value)) {
                return 3;
            }
            shared().result = cci_main(x, y, 0);
            shared().children_left = !engine_probe::no_child_left();
            keep_listing_after_the_run();
            return 0;
        },
        60, probe);
    ASSERT_TRUE(run.exited);
    ASSERT_EQ(run.exit_status, 0);
    EXPECT_EQ(shared().result, -1);
    EXPECT_EQ(without_line_numbers(run.main_output), std::string(c.line) + "\n");
    EXPECT_EQ(run.sub_output, "");
    EXPECT_EQ(shared().sub_pid.load(), 0) << "a sub process was made";
    EXPECT_FALSE(shared().children_left);
    EXPECT_TRUE(engine_probe::no_child_left());
    expect_no_segment_after_the_run();
}

INSTANTIATE_TEST_SUITE_P(
    Engine, SetupFailure,
    ::testing::Values(
        setup_failure_case{"sem_init", ENOSYS, 0, nullptr, nullptr, "[L2Cache][E][_prepare_cohprobe][#]sem_init fail"},
        setup_failure_case{"no_segment_allowed", 0, 0, "shmmni", "0",
                           "[L2Cache][E][_prepare_cohprobe][#]create share memory error. shmid: -1, errno: 28"},
        // Identifier 0 is granted, and the request that replaces it is refused.
        setup_failure_case{"one_segment_allowed", 0, 0, "shmmni", "1",
                           "[L2Cache][E][_prepare_cohprobe][#]create share memory error. shmid: -1, errno: 28"},
        setup_failure_case{"segments_smaller_than_the_buffer", 0, 0, "shmmax", "1023",
                           "[L2Cache][E][_prepare_cohprobe][#]create share memory error. shmid: -1, errno: 22"},
        setup_failure_case{"fork", 0, EAGAIN, nullptr, nullptr,
                           "[L2Cache][E][initialize_cci_main][#]create child process failed"}),
    [](const ::testing::TestParamInfo<setup_failure_case> &info) { return std::string(info.param.name); });

} // namespace
