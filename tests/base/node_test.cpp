// Guarded node operations against the emulated device.
#include "base/local_time.h"
#include "cohprobe.h"
#include "common/stdout_capture.h"
#include "rig/rig_client.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstring>
#include <functional>
#include <string>

using cohprobe_test::capture_stdout;
using cohprobe_test::without_line_numbers;

namespace {

// Before any test touches /sys: outside the rig this program refuses to run.
const std::string rig_nonce = rig::require_inside_or_die();

// The cpu0 path runs through a link to policy0, so this name and the next reach the same node.
// Tests write through this one and expect the journal to record the resolved one.
constexpr char kMaxFreq[] = "/sys/devices/system/cpu/cpu0/cpufreq/scaling_max_freq";
constexpr char kMaxFreqTarget[] = "/sys/devices/system/cpu/cpufreq/policy0/scaling_max_freq";
constexpr char kCurFreq[] = "/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq";
constexpr char kMissing[] = "/sys/devices/system/cpu/cpu0/no_such_node";

class NodeTest : public ::testing::Test {
protected:
    // The journal is cleared after the fixture is loaded, so the entries a test counts are its own
    // writes. A failed assertion here keeps the test body from running.
    void SetUp() override
    {
        ASSERT_TRUE(rig::load_fixture("phone_4_3_1"));
        ASSERT_TRUE(rig::journal_clear());
    }
};

// A path of exactly n characters that names node, padded with "./" after the root.
std::string padded_path(const std::string &node, size_t n)
{
    // Each "./" adds two characters without changing what the path names. For "/a/b" and n = 8 the
    // loop gives "/././a/b". When n is below the node's own length the node comes back unpadded.
    std::string path = "/";
    std::string rest = node.substr(1);
    while (path.size() + rest.size() + 2 <= n) {
        path += "./";
    }
    // An odd remainder is filled with a second slash, which path lookup treats as one. For "/a/b"
    // and n = 9 the result is "/././/a/b".
    if (path.size() + rest.size() < n) {
        path += "/";
    }
    return path + rest;
}

TEST_F(NodeTest, is_node_existed_reports_null_and_missing_paths_and_accepts_files_dirs_devices)
{
    // The result starts as true so that the false checked below has to come from the call.
    bool result = true;
    EXPECT_EQ(without_line_numbers(capture_stdout([&] { result = is_node_existed(nullptr); })),
              "[L2Cache][E][is_node_existed][#]invalid param\n");
    EXPECT_FALSE(result);

    EXPECT_EQ(without_line_numbers(capture_stdout([&] { result = is_node_existed(kMissing); })),
              std::string("[L2Cache][E][is_node_existed][#]invalid file path:") + kMissing + "\n");
    EXPECT_FALSE(result);

    // A file behind a link, a directory and a character device all count as existing, and none of
    // them may print anything.
    for (const char *present : {kMaxFreq, "/sys/devices/system/cpu/cpu0", "/dev/null"}) {
        EXPECT_EQ(capture_stdout([&] { result = is_node_existed(present); }), "") << present;
        EXPECT_TRUE(result) << present;
    }
}

TEST_F(NodeTest, path_length_limit_is_4096_characters_for_every_operation)
{
    // The node name has 53 characters, so 4096 needs 2021 pairs of "./" and one extra slash, while
    // 4097 needs 2022 pairs. Both strings name the same existing node, which leaves length as the
    // only reason for a refusal.
    std::string longest = padded_path(kMaxFreq, 4096);
    std::string too_long = padded_path(kMaxFreq, 4097);
    ASSERT_EQ(longest.size(), 4096u);
    ASSERT_EQ(too_long.size(), 4097u);

    char buffer[32] = {};
    EXPECT_EQ(capture_stdout([&] { EXPECT_TRUE(is_node_existed(longest.c_str())); }), "");
    EXPECT_GT(read_node(longest.c_str(), buffer, sizeof(buffer) - 1), 0);
    EXPECT_EQ(write_str_to_node(longest.c_str(), "1804800"), 0);

    // The wrappers give four different signatures one shape. They capture nothing, so they convert
    // to plain function pointers. The string variant expects the write_node tag because an
    // overlong path is reported from there, unlike a null argument, which it reports under its own
    // name.
    struct Case {
        const char *tag;
        int (*call)(const char *);
    } cases[] = {
        {"is_node_existed", [](const char *p) { return is_node_existed(p) ? 0 : -1; }},
        {"read_node",
         [](const char *p) {
             char b[8];
             return read_node(p, b, 7);
         }},
        {"write_node", [](const char *p) { return write_node(p, "1", 1); }},
        {"write_node", [](const char *p) { return write_str_to_node(p, "1"); }},
    };
    for (const Case &c : cases) {
        int result = 0;
        std::string out = capture_stdout([&] { result = c.call(too_long.c_str()); });
        EXPECT_EQ(result, -1) << c.tag;
        EXPECT_EQ(without_line_numbers(out),
                  std::string("[L2Cache][E][") + c.tag + "][#]invalid file path:" + too_long + "\n");
    }
    // Only the one write through the 4096-character path reached the device.
    EXPECT_EQ(rig::journal().size(), 1u);
}

TEST_F(NodeTest, symlinked_node_is_opened_at_its_target_and_messages_name_the_callers_path)
{
    ASSERT_EQ(write_str_to_node(kMaxFreq, "1248000"), 0);
    // The journal shows what arrived at the device, so it can tell the resolved path and the raw
    // bytes apart from what the caller passed in.
    auto journal = rig::journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].path, kMaxFreqTarget);
    EXPECT_EQ(journal[0].bytes, "1248000");
    EXPECT_EQ(journal[0].status, "ok");
    EXPECT_EQ(rig::read_node(kMaxFreqTarget), "1248000\n");

    // The read-only node behind the same link: the refusal names the link path and errno 13.
    int result = 0;
    std::string out = capture_stdout([&] { result = write_str_to_node(kCurFreq, "1"); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(without_line_numbers(out),
              std::string("[L2Cache][E][write_node][#]node ") + kCurFreq + " open fail errno 13\n");
}

// The expected message is the one for an invalid path, not the one for a failed open, so the
// refusal comes before any open is tried. The stat and the empty journal then confirm that nothing
// appeared on disk or reached the device.
TEST_F(NodeTest, write_node_never_creates_a_node)
{
    int result = 0;
    std::string out = capture_stdout([&] { result = write_node(kMissing, "1", 1); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(without_line_numbers(out),
              std::string("[L2Cache][E][write_node][#]invalid file path:") + kMissing + "\n");
    struct stat info;
    EXPECT_NE(stat(kMissing, &info), 0);
    EXPECT_TRUE(rig::journal().empty());
}

TEST_F(NodeTest, zero_count_write_opens_and_closes_and_changes_nothing)
{
    // The text passed below is "9" with a count of 0. Comparing the node with its earlier value
    // shows that the count decides what is written, not the string's length.
    std::string before = rig::read_node(kMaxFreqTarget);
    int result = -1;
    EXPECT_EQ(capture_stdout([&] { result = write_node(kMaxFreq, "9", 0); }), "");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(rig::read_node(kMaxFreqTarget), before);
}

TEST_F(NodeTest, short_and_failed_writes_fail_without_a_message)
{
    struct Case {
        const char *rule;
        const char *status_prefix;
    } cases[] = {
        {"short-write devices/system/cpu/cpufreq/policy0/scaling_max_freq 3", "short:"},
        {"write-error devices/system/cpu/cpufreq/policy0/scaling_max_freq 22", "err:"},
    };
    for (const Case &c : cases) {
        // Faults and journal carry over between rounds unless cleared: the first rule would still
        // act on the second case, and the count of one entry below would include the earlier
        // write.
        ASSERT_TRUE(rig::clear_faults());
        ASSERT_TRUE(rig::journal_clear());
        ASSERT_TRUE(rig::fault(c.rule));
        int result = 0;
        EXPECT_EQ(capture_stdout([&] { result = write_str_to_node(kMaxFreq, "1804800"); }), "") << c.rule;
        EXPECT_EQ(result, -1) << c.rule;
        auto journal = rig::journal();
        // A failed attempt is journaled too, so exactly one entry also shows that write_node
        // neither retries nor sends the remainder after a short write.
        ASSERT_EQ(journal.size(), 1u) << c.rule;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The rest of the status is left open.
        EXPECT_EQ(journal[0].status.rfind(c.status_prefix, 0), 0u) << journal[0].status;
    }
}

TEST_F(NodeTest, negative_count_write_is_a_failure)
{
    // Only the return value is pinned down here. The captured output is dropped, so a message is
    // neither required nor forbidden.
    int result = 0;
    (void)capture_stdout([&] { result = write_node(kMaxFreq, "1", -1); });
    EXPECT_EQ(result, -1);
}

// The journal holds the single byte "1", while reading the node back gives "1\n". The newline
// therefore comes from the device side, and a newline sent by the writer would show up in the
// journal.
TEST_F(NodeTest, exactly_the_text_is_written_without_terminator_or_newline)
{
    ASSERT_EQ(write_str_to_node("/sys/devices/system/cpu/cpu1/cpuidle/state0/disable", "1"), 0);
    auto journal = rig::journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].bytes, "1");
    EXPECT_EQ(rig::read_node("/sys/devices/system/cpu/cpu1/cpuidle/state0/disable"), "1\n");
}

TEST_F(NodeTest, read_node_returns_counts_and_leaves_the_rest_of_the_buffer_alone)
{
    ASSERT_TRUE(rig::set_node("devices/system/cpu/cpu0/empty_node", ""));
    ASSERT_TRUE(rig::set_node("devices/system/cpu/cpu0/short_node", "42\n"));
    char buffer[16];
    // The fill character makes untouched bytes visible. An empty node must return 0, which is not
    // an error, and leave the first byte as 'x'. After "42\n" the fourth byte must still be 'x',
    // so read_node adds no terminator and callers have to reserve and set one themselves.
    memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(read_node("/sys/devices/system/cpu/cpu0/empty_node", buffer, 15), 0);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(read_node("/sys/devices/system/cpu/cpu0/short_node", buffer, 15), 3);
    EXPECT_EQ(std::string(buffer, 4), "42\nx");
    // At most count bytes are taken.
    EXPECT_EQ(read_node("/sys/devices/system/cpu/cpu0/short_node", buffer, 1), 1);
}

TEST_F(NodeTest, failed_read_reports_minus_one_and_open_errors_report_errno)
{
    // The two faults sit on different CPUs' nodes so that both can be active at once. The messages
    // differ in what they carry: a failed read prints the -1 that was returned, a failed open
    // prints errno.
    ASSERT_TRUE(rig::fault("read-error devices/system/cpu/cpu0/topology/physical_package_id"));
    ASSERT_TRUE(rig::fault("open-error devices/system/cpu/cpu1/topology/physical_package_id 16"));
    char buffer[16] = {};
    int result = 0;
    std::string out = capture_stdout(
        [&] { result = read_node("/sys/devices/system/cpu/cpu0/topology/physical_package_id", buffer, 15); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(without_line_numbers(out),
              "[L2Cache][E][read_node][#]node "
              "/sys/devices/system/cpu/cpu0/topology/physical_package_id read fail err -1\n");
    out = capture_stdout(
        [&] { result = read_node("/sys/devices/system/cpu/cpu1/topology/physical_package_id", buffer, 15); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(without_line_numbers(out),
              "[L2Cache][E][read_node][#]node "
              "/sys/devices/system/cpu/cpu1/topology/physical_package_id open fail errno 16\n");
}

TEST_F(NodeTest, null_arguments_are_reported_by_each_operation)
{
    char buffer[4];
    // One capture around all six calls also checks their order and that each prints exactly one
    // line. write_str_to_node reports a null under its own tag and must not go on to write_node,
    // which would add a second line.
    std::string out = capture_stdout([&] {
        EXPECT_EQ(read_node(nullptr, buffer, 3), -1);
        EXPECT_EQ(read_node(kMaxFreq, nullptr, 3), -1);
        EXPECT_EQ(write_node(nullptr, "1", 1), -1);
        EXPECT_EQ(write_node(kMaxFreq, nullptr, 1), -1);
        EXPECT_EQ(write_str_to_node(nullptr, "1"), -1);
        EXPECT_EQ(write_str_to_node(kMaxFreq, nullptr), -1);
    });
    EXPECT_EQ(without_line_numbers(out), "[L2Cache][E][read_node][#]invalid param\n"
                                         "[L2Cache][E][read_node][#]invalid param\n"
                                         "[L2Cache][E][write_node][#]invalid param\n"
                                         "[L2Cache][E][write_node][#]invalid param\n"
                                         "[L2Cache][E][write_str_to_node][#]invalid param\n"
                                         "[L2Cache][E][write_str_to_node][#]invalid param\n");
    EXPECT_TRUE(rig::journal().empty());
}

// ---- descriptors: every node operation closes what it opened -----------------------------------

// Descriptors open in this process; the listing's own descriptor counts in every listing alike.
int open_descriptor_count()
{
    // A failed listing gives -1, which the caller's check for a positive count turns into a test
    // failure instead of a false match.
    DIR *listing = opendir("/proc/self/fd");
    if (listing == nullptr) {
        return -1;
    }
    int count = 0;
    // The entries "." and ".." are counted as well, so the number is not the true count of
    // descriptors. Only the difference between two listings means anything.
    while (readdir(listing) != nullptr) {
        ++count;
    }
    (void)closedir(listing);
    return count;
}

TEST_F(NodeTest, every_node_operation_closes_its_descriptor_on_success_and_failure_alike)
{
    // A run writes thousands of nodes: one descriptor left behind per call ends in EMFILE.
    constexpr char kReadFails[] = "/sys/devices/system/cpu/cpu0/topology/physical_package_id";
    // Each failing operation gets a node of its own, so the four faults stay active together
    // through the whole table and the order of the rows does not matter.
    constexpr char kOpenFails[] = "/sys/devices/system/cpu/cpu1/topology/physical_package_id";
    constexpr char kWriteFails[] = "/sys/devices/system/cpu/cpu1/cpuidle/state0/disable";
    constexpr char kWriteShort[] = "/sys/devices/system/cpu/cpu1/cpuidle/state1/disable";
    ASSERT_TRUE(rig::fault("read-error devices/system/cpu/cpu0/topology/physical_package_id"));
    ASSERT_TRUE(rig::fault("open-error devices/system/cpu/cpu1/topology/physical_package_id EBUSY"));
    ASSERT_TRUE(rig::fault("write-error devices/system/cpu/cpu1/cpuidle/state0/disable EINVAL"));
    ASSERT_TRUE(rig::fault("short-write devices/system/cpu/cpu1/cpuidle/state1/disable 1"));
    ASSERT_TRUE(rig::set_node("devices/system/cpu/cpu0/short_node", "42\n"));
    // Some of the calls capture local names, which a plain function pointer cannot hold, hence
    // std::function. The expected result is part of each row because it proves that the intended
    // exit path ran: without it, a fault that failed to trigger would test the success path twice.
    struct Case {
        const char *name;
        int expected;
        std::function<int()> call;
    } cases[] = {
        {"exists", 1, [] { return is_node_existed(kMaxFreq) ? 1 : 0; }},
        {"exists_missing", 0, [] { return is_node_existed(kMissing) ? 1 : 0; }},
        {"read", 3,
         [] {
             char b[32] = {};
             return read_node("/sys/devices/system/cpu/cpu0/short_node", b, 31);
         }},
        {"read_fails", -1,
         [&] {
             char b[32] = {};
             return read_node(kReadFails, b, 31);
         }},
        {"read_open_fails", -1,
         [&] {
             char b[32] = {};
             return read_node(kOpenFails, b, 31);
         }},
        {"read_missing", -1,
         [] {
             char b[32] = {};
             return read_node(kMissing, b, 31);
         }},
        {"write", 0, [] { return write_node(kMaxFreq, "1804800", 7); }},
        {"write_zero_bytes", 0, [] { return write_node(kMaxFreq, "1", 0); }},
        {"write_negative_count", -1, [] { return write_node(kMaxFreq, "1", -1); }},
        {"write_fails", -1, [&] { return write_node(kWriteFails, "1", 1); }},
        {"write_short", -1, [&] { return write_node(kWriteShort, "10", 2); }},
        {"write_refused", -1, [] { return write_node(kCurFreq, "1", 1); }},
        {"write_missing", -1, [] { return write_node(kMissing, "1", 1); }},
        {"write_str", 0, [] { return write_str_to_node(kMaxFreq, "1804800"); }},
        {"write_str_fails", -1, [&] { return write_str_to_node(kWriteFails, "1"); }},
        {"write_str_refused", -1, [] { return write_str_to_node(kCurFreq, "1"); }},
    };
    for (const Case &c : cases) {
        // The count is taken afresh for each row, so a leak in one row is not blamed on the next.
        // The capture lies between the two counts, so it has to close its own descriptors too.
        int before = open_descriptor_count();
        ASSERT_GT(before, 0);
        int result = 0;
        (void)capture_stdout([&] { result = c.call(); });
        EXPECT_EQ(result, c.expected) << c.name;
        EXPECT_EQ(open_descriptor_count(), before) << c.name << " left a descriptor open";
    }
}

// ---- the clock -----------------------------------------------------------------------------------

TEST(ClockTest, elapsed_time_and_expiry)
{
    struct timeval start = {};
    ASSERT_EQ(gettimeofday(&start, nullptr), 0);
    // A stamp 2.5 s in the past, without sleeping.
    start.tv_sec -= 2;
    // Half a second is taken off with a borrow when the microseconds are too few. From 10.2 s, the
    // seconds go 10 - 2 - 1 = 7 and the microseconds 200000 + 500000 = 700000, which is 7.7 s.
    // This keeps tv_usec below one million.
    if (start.tv_usec >= 500000) {
        start.tv_usec -= 500000;
    } else {
        start.tv_sec -= 1;
        start.tv_usec += 500000;
    }
    int64_t passed = get_passed_usec(&start);
    // The lower bound is exact, since time has passed since the stamp was built. The upper bound
    // leaves a second for a slow machine.
    EXPECT_GE(passed, 2500000);
    EXPECT_LT(passed, 3500000);
    EXPECT_TRUE(is_time_expired(&start, 0));
    // Limits are whole seconds: 2.5 s is past a limit of 2 but not of 3.
    EXPECT_TRUE(is_time_expired(&start, 2));
    EXPECT_FALSE(is_time_expired(&start, 3));
    // This is the largest 32-bit limit. Taken as a signed number it would be -1 and look expired
    // at once.
    EXPECT_FALSE(is_time_expired(&start, 4294967295u));

    struct timeval now = {};
    ASSERT_EQ(gettimeofday(&now, nullptr), 0);
    // Both clock readings can fall in the same microsecond, so a limit of 0 has to count as
    // expired when no time at all has passed.
    EXPECT_TRUE(is_time_expired(&now, 0));
}

TEST(ClockTest, limits_above_4295_seconds_are_not_cut_to_32_bits)
{
    // 4295 s is the first limit whose microseconds exceed 32 bits; a limit wrapped there would
    // read 6000 s as about 1705 s.
    struct timeval start = {};
    ASSERT_EQ(gettimeofday(&start, nullptr), 0);
    // With 5000 s elapsed, the limits above that are the telling ones. Wrapped to 32 bits, 5001 s
    // would become about 706 s and 8590 s about 0.07 s, and both would wrongly read as expired.
    start.tv_sec -= 5000;
    struct {
        uint32_t limit;
        bool expired;
    } cases[] = {{4295, true}, {4296, true}, {4999, true}, {5001, false}, {6000, false}, {8590, false}};
    for (const auto &c : cases) {
        EXPECT_EQ(is_time_expired(&start, c.limit), c.expired) << "limit " << c.limit;
    }
}

// The library's own limits: a start on the monotonic clock, the same limits as above.
TEST(ClockTest, monotonic_limits_expire_as_the_wall_clock_ones_do)
{
    // The start is a single 64-bit number of microseconds, so no borrow is needed as it is with a
    // timeval.
    const int64_t start_usec = cohprobe::monotonic_usec() - 2500000;
    EXPECT_GE(cohprobe::monotonic_usec() - start_usec, 2500000);
    EXPECT_TRUE(cohprobe::monotonic_expired(start_usec, 0));
    EXPECT_TRUE(cohprobe::monotonic_expired(start_usec, 2));
    EXPECT_FALSE(cohprobe::monotonic_expired(start_usec, 3));
    EXPECT_FALSE(cohprobe::monotonic_expired(start_usec, 4294967295u));
    EXPECT_TRUE(cohprobe::monotonic_expired(cohprobe::monotonic_usec(), 0));
    // The LL suffix matters: 5000 times 1000000 does not fit in a 32-bit int. On a machine that
    // has been up for less than 5000 s the start is negative, and the elapsed time must still come
    // out right.
    const int64_t long_ago_usec = cohprobe::monotonic_usec() - 5000LL * 1000000;
    EXPECT_TRUE(cohprobe::monotonic_expired(long_ago_usec, 4296));
    EXPECT_FALSE(cohprobe::monotonic_expired(long_ago_usec, 6000));
}

TEST(ClockTest, null_start_is_reported)
{
    // Both values start as the opposite of what is expected, so the calls have to set them. A null
    // start counts as not expired even with a limit of 0, which expires at once for a valid start.
    int64_t passed = 0;
    bool expired = true;
    std::string out = capture_stdout([&] {
        passed = get_passed_usec(nullptr);
        expired = is_time_expired(nullptr, 0);
    });
    EXPECT_EQ(passed, -1);
    EXPECT_FALSE(expired);
    EXPECT_EQ(without_line_numbers(out), "[L2Cache][E][get_passed_usec][#]invalid param\n"
                                         "[L2Cache][E][is_time_expired][#]invalid param\n");
}

} // namespace
