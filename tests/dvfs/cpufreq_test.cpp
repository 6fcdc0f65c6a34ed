// Frequency tables, locks and restores through cpufreq, on the emulated 4 + 3 + 1 board.
#include "common/dvfs_test_support.h"
#include "common/monotonic_clock.h"
#include "dvfs/freq_backend.h"
#include "refused_opendir.h"

using cohprobe_test::capture_stdout;
using cohprobe_test::monotonic_ns;
using cohprobe_test::without_line_numbers;
using namespace dvfs_test;

namespace {

// Drives the frequency functions against emulated sysfs nodes and judges them by their return
// value, their printed lines and the writes in the rig's journal. Nodes and faults are put in
// place before the call, since the code under test reads them while it runs. The journal keeps
// refused attempts beside landed ones, so an entry's status has to be checked before it counts as
// a change. Parameterised fixtures pair a case struct with one test body, and the case name
// becomes the test's suffix. The tests go from single-CPU calls through the table read to locking,
// restoring and a full do_dvfs step.
class CpufreqTest : public RigTest {};

TEST_F(CpufreqTest, platform_config_holds_its_constants_and_dvfs_flag_keeps_what_is_set)
{
    EXPECT_EQ(g_platform_config.cfg_value, 4194304u);
    EXPECT_EQ(g_platform_config.dvfs_delay_us, 200000u);
    // A negative value and zero are included because the setter stores its argument without range
    // checks.
    for (int flag : {4, -7, 0}) {
        set_dvfs_flag(flag);
        EXPECT_EQ(get_dvfs_flag(), flag);
    }
    // The loop ends on 0, so a distinct value is set again before the fork; otherwise an inherited
    // flag would look the same as a zeroed one.
    set_dvfs_flag(4);
    std::vector<int32_t> seen = run_in_child([] { return std::vector<int32_t>{get_dvfs_flag()}; });
    EXPECT_EQ(seen, std::vector<int32_t>{4}) << "a forked child starts with its parent's flag";
}

// One way for the minimum write to fail while the maximum writes succeed, with the output expected
// for it.
struct RefusedMinimumCase {
    const char *name;
    const char *rule;            // a fault rule on policy4's scaling_min_freq
    const char *write_node_line; // what write_node says of it, if anything
    // Does double duty: it is the errno expected in the output and, except for 13, the number
    // appended to the fault rule.
    int error;
};

class RefusedMinimumTest : public RigTest, public ::testing::WithParamInterface<RefusedMinimumCase> {};

TEST_P(RefusedMinimumTest, unlock_freq_cpu_with_a_refused_minimum_fails_with_the_errno)
{
    const RefusedMinimumCase &c = GetParam();
    // cpufreq_path gives the spelling that appears in printed messages; cpufreq_node, used below,
    // gives the one the rig takes and the journal records. Swapping them breaks the comparisons.
    std::string min = cpufreq_path(4, "scaling_min_freq");
    // For the busy case this builds "write-error
    // devices/system/cpu/cpufreq/policy4/scaling_min_freq 16". A readonly rule carries no number,
    // because it brings errno 13 by itself.
    ASSERT_TRUE(rig::fault(std::string(c.rule) + " devices/system/cpu/cpufreq/policy4/scaling_min_freq" +
                           (c.error == 13 ? "" : " " + std::to_string(c.error))));
    int32_t result = 0;
    std::string out = capture_stdout([&] { result = unlock_freq_cpu(4, "710400", "710400"); });
    EXPECT_EQ(result, -1);
    // without_line_numbers puts # where the source line number was printed, so these texts survive
    // edits to the code under test.
    EXPECT_EQ(without_line_numbers(out), std::string(c.write_node_line) +
                                             "[L2Cache][E][unlock_freq_cpu][#]write of 710400 to " + min +
                                             " refused, errno " + std::to_string(c.error) + "\n");
    // The two maximum writes still landed.
    std::string max = cpufreq_node(4, "scaling_max_freq");
    // Refused attempts are journalled as well, so the list is filtered down to entries with status
    // ok before comparing.
    std::vector<Write> landed;
    for (const auto &entry : rig::journal()) {
        if (entry.status == "ok") {
            landed.push_back({entry.path, entry.bytes});
        }
    }
    // unlock_freq_cpu writes maximum, minimum, maximum. Both maximum entries must be here, which
    // shows that a refused minimum does not stop the second maximum write.
    EXPECT_EQ(landed, (std::vector<Write>{{max, "710400"}, {max, "710400"}}));
    EXPECT_EQ(rig::read_node(max), "710400\n");
}

// The readonly node already fails at open, so write_node prints a line of its own. With
// write-error the open succeeds and the write is refused, so the errno line from unlock_freq_cpu
// stands alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedMinimumTest,
    ::testing::Values(RefusedMinimumCase{"not_writable", "readonly",
                                         "[L2Cache][E][write_node][#]node "
                                         "/sys/devices/system/cpu/cpu4/cpufreq/scaling_min_freq open fail errno 13\n",
                                         13},
                      // What an all-offline policy answers.
                      RefusedMinimumCase{"busy", "write-error", "", 16},
                      // What the kernel answers to a value that is not a number.
                      RefusedMinimumCase{"invalid", "write-error", "", 22}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CpufreqTest, unlock_freq_cpu_with_texts_that_are_not_numbers_fails_with_the_kernels_einval)
{
    int32_t result = 0;
    // The texts are passed on unparsed, so it is the node that rejects them. Using two different
    // texts shows which argument went to which node.
    std::string out = capture_stdout([&] { result = unlock_freq_cpu(0, "abc", "xyz"); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(without_line_numbers(out), "[L2Cache][E][unlock_freq_cpu][#]write of abc to " +
                                             cpufreq_path(0, "scaling_min_freq") +
                                             " refused, errno 22\n"
                                             "[L2Cache][E][unlock_freq_cpu][#]write of xyz to " +
                                             cpufreq_path(0, "scaling_max_freq") + " refused, errno 22\n");
    for (const auto &entry : rig::journal()) {
        EXPECT_EQ(entry.status, "err:22") << entry.path;
    }
    // Three attempts but two printed errors: the first maximum write fails without a message, and
    // the minimum and the second maximum are reported.
    EXPECT_EQ(rig::journal().size(), 3u);
}

TEST_F(CpufreqTest, unlock_freq_cpu_rejects_missing_texts)
{
    // Each argument is null once while the other is valid, so a check on just one of them would be
    // caught.
    for (auto [min, max] : {std::pair<const char *, const char *>{nullptr, "1"}, {"1", nullptr}}) {
        int32_t result = 0;
        std::string out = capture_stdout([&] { result = unlock_freq_cpu(0, min, max); });
        EXPECT_EQ(result, -1);
        EXPECT_EQ(without_line_numbers(out), "[L2Cache][E][unlock_freq_cpu][#]invalid param\n");
    }
    // Both pointers are checked before the first write, so a rejected call leaves no half-applied
    // limits.
    EXPECT_TRUE(rig::journal().empty());
}

// Pairs a node text with the outcome of reading it. Parsing is lenient: leading blanks are
// skipped, anything after the digits is ignored, and a text without digits succeeds with 0.
struct CurrentCase {
    const char *name;
    const char *text; // contents of scaling_cur_freq
    int32_t result;
    int32_t freq; // stored value; untouched (-5) when the call fails
    const char *out;
};

class CurrentFreqTest : public RigTest, public ::testing::WithParamInterface<CurrentCase> {};

TEST_P(CurrentFreqTest, get_current_cpufreq_reads_the_cpus_scaling_cur_freq)
{
    const CurrentCase &c = GetParam();
    ASSERT_TRUE(rig::set_node(cpufreq_node(4, "scaling_cur_freq"), c.text));
    // No case reads -5 from the node, so finding it afterwards proves that a failing call left the
    // caller's variable alone.
    int32_t freq = -5;
    int32_t result = 0;
    std::string out = capture_stdout([&] { result = get_current_cpufreq(4, &freq); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(freq, c.freq);
    EXPECT_EQ(without_line_numbers(out), c.out);
}

// In the empty case the number in the message is the read result: 0 bytes were read, and that
// counts as failure although the read itself raised no error.
INSTANTIATE_TEST_SUITE_P(Cases, CurrentFreqTest,
                         ::testing::Values(CurrentCase{"number", "1574400\n", 0, 1574400, ""},
                                           CurrentCase{"leading_blanks", "  710400 kHz", 0, 710400, ""},
                                           CurrentCase{"not_a_number", "busy\n", 0, 0, ""},
                                           CurrentCase{"empty", "", -1, -5,
                                                       "[L2Cache][E][get_current_cpufreq][#]read freq fail = 0\n"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CpufreqTest, get_current_cpufreq_rejects_null_and_reports_missing_cpu)
{
    int32_t result = 0;
    // The pointer is checked before the node is read, so there is one line and none from
    // read_node.
    EXPECT_EQ(without_line_numbers(capture_stdout([&] { result = get_current_cpufreq(0, nullptr); })),
              "[L2Cache][E][get_current_cpufreq][#]invalid param\n");
    EXPECT_EQ(result, -1);

    int32_t freq = -5;
    // The board has 4 + 3 + 1 = 8 cores, numbered 0 to 7, so core 12 has no node. Two lines
    // result: read_node names the path, then the caller reports the -1 it got back.
    std::string out = capture_stdout([&] { result = get_current_cpufreq(12, &freq); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(freq, -5);
    EXPECT_EQ(without_line_numbers(out),
              "[L2Cache][E][read_node][#]invalid file path:/sys/devices/system/cpu/cpu12/cpufreq/scaling_cur_freq\n"
              "[L2Cache][E][get_current_cpufreq][#]read freq fail = -1\n");
}

// ---- the frequency table --------------------------------------------------------------------------

std::string numbers(uint32_t first, int count)
{
    // Values rise by 1000 with a blank after each, the last included: numbers(100000, 2) gives
    // "100000 101000 \n".
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += std::to_string(first + static_cast<uint32_t>(i) * 1000) + " ";
    }
    return text + "\n";
}

struct ListCase {
    const char *name;
    std::string text; // available list of the little cluster
    // Number of entries stored for the cluster, or -1 when the list yields none.
    int32_t count;
    std::vector<uint32_t> row; // the first entries of row 0 that must hold
    std::string out;
};

class AvailableListTest : public RigTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(AvailableListTest, get_all_freq_parses_the_little_clusters_list)
{
    const ListCase &c = GetParam();
    ASSERT_TRUE(rig::set_node(cpufreq_node(0, "scaling_available_frequencies"), c.text));
    cohprobe::freq_table_t table = {};
    cohprobe::freq_count_t count = {77, 77, 77};
    int32_t result = 0;
    std::string out = capture_stdout([&] { result = cohprobe::get_all_freq(cohprobe::cpufreq_backend, table, count); });
    EXPECT_EQ(without_line_numbers(out), c.out);
    EXPECT_EQ(count[0], c.count);
    for (size_t i = 0; i < c.row.size(); ++i) {
        EXPECT_EQ(table[0][i], c.row[i]) << "entry " << i;
    }
    // A little cluster without a frequency is that cluster's refused list while the others list
    // theirs: the table read goes on to them.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(count[1], 3);
    EXPECT_EQ(count[2], 2);
    EXPECT_EQ(table[1][0], 1574400u);
    EXPECT_EQ(table[2][1], 2995200u);
    EXPECT_TRUE(rig::journal().empty()) << "reading the table writes nothing";
}

// The table-side twin of numbers(): both must use the same step of 1000, or the expected rows no
// longer match the generated lists.
std::vector<uint32_t> numbers_row(uint32_t first, int count)
{
    std::vector<uint32_t> row;
    for (int i = 0; i < count; ++i) {
        row.push_back(first + static_cast<uint32_t>(i) * 1000);
    }
    return row;
}

constexpr char kNotEnabled[] = "[L2Cache][E][get_all_freq][#]cpufreq is not enabled. Exit dvfs process!\n";
constexpr char kLittleUnlisted[] = "[L2Cache][E][get_available_freq][#]node "
                                   "/sys/devices/system/cpu/cpu0/cpufreq/scaling_available_frequencies lists no "
                                   "frequency: list refused, cluster left alone\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, AvailableListTest,
    ::testing::Values(ListCase{"kernel_order_kept", "1804800 300000 1000000 \n", 3, {1804800, 300000, 1000000}, ""},
                      ListCase{"twenty_kept", numbers(100000, 20), 20, numbers_row(100000, 20), ""},
                      // Only 20 numbers are taken: the 20th listed value becomes the highest.
                      ListCase{"more_than_twenty_cut_at_twenty", numbers(100000, 25), 20, numbers_row(100000, 20), ""},
                      // Only the first 1023 bytes are read: 1020 blanks, then "123" of "12345678".
                      ListCase{"longer_than_1023_bytes_cut", std::string(1020, ' ') + "12345678 \n", 1, {123}, ""},
                      ListCase{"empty", "", -2, {}, kLittleUnlisted},
                      ListCase{"blanks_only", " \n", -2, {}, kLittleUnlisted}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- lists that are not lists of frequencies ------------------------------------------------------

struct RefusedListCase {
    const char *name;
    std::string text;  // the mid cluster's list
    const char *shown; // the entry as the line shows it
};

// Covers the milder of two failures. An unreadable or empty list gives -1 and ends the table read,
// while a malformed one gives -2, drops that cluster and lets the read continue.
class RefusedListTest : public RigTest, public ::testing::WithParamInterface<RefusedListCase> {};

TEST_P(RefusedListTest, a_list_with_an_entry_that_is_not_a_frequency_leaves_its_cluster_alone_and_fails)
{
    const RefusedListCase &c = GetParam();
    std::string list = cpufreq_node(4, "scaling_available_frequencies");
    ASSERT_TRUE(rig::set_node(list, c.text));
    cohprobe::freq_table_t table = {};
    cohprobe::freq_count_t count = {};
    // Both results start at the opposite of what is expected, 0 for the read and -1 for the lock,
    // so neither check can pass on a leftover value.
    int32_t read = -1;
    int32_t locked = 0;
    std::string out = capture_stdout([&] {
        read = cohprobe::get_all_freq(cohprobe::cpufreq_backend, table, count);
        locked = lock_highest_freq();
    });
    std::string line = "[L2Cache][E][get_available_freq][#]node " + cpufreq_path(4, "scaling_available_frequencies") +
                       " lists \"" + c.shown +
                       "\", not a frequency from 1 to 4294967295: list refused, cluster left alone\n";
    // The same line appears twice because lock_highest_freq reads the table again for itself
    // instead of using the one filled above.
    EXPECT_EQ(without_line_numbers(out), line + line);
    // The table read goes on to the big cluster; the mid row keeps nothing of the list.
    EXPECT_EQ(read, 0);
    EXPECT_EQ(count[1], -2);
    EXPECT_EQ(table[1][0], 0u);
    EXPECT_EQ(count[2], 2);
    // The other clusters are locked, the mid cluster is not touched, and the lock fails.
    EXPECT_EQ(locked, -1);
    // Locking targets the last entry of a cluster's list and goes through its first core, 0 for
    // little and 7 for big, in cluster order.
    std::vector<Write> expected = lock(Backend::cpufreq, 0, kCpufreqLists[0].last);
    append(expected, lock(Backend::cpufreq, 7, kCpufreqLists[2].last));
    EXPECT_EQ(journal_writes(), expected);
}

// NUL cases pass an explicit length, since a plain literal would end at the NUL. The literal
// "7104\0" is kept apart from "00" because joined they would read as the single octal escape \000.
// The last case puts x after 21 valid numbers: entries beyond the 20 that fit are still validated.
// Where several entries are bad, the first one is shown.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedListTest,
    ::testing::Values(RefusedListCase{"negative_numbers", "-1 -300000\n", "-1"},
                      RefusedListCase{"does_not_fit_32_bits", "710400 99999999999\n", "99999999999"},
                      RefusedListCase{"one_past_the_largest", "710400 4294967296\n", "4294967296"},
                      RefusedListCase{"zeros", "0 0\n", "0"},
                      RefusedListCase{"nul_byte", std::string("710400 \0 2419200\n", 17), "\\x00"},
                      RefusedListCase{"nul_byte_inside_an_entry",
                                      std::string("7104\0"
                                                  "00 2419200\n",
                                                  15),
                                      "7104\\x0000"},
                      RefusedListCase{"not_a_number", "n/a\n", "n/a"},
                      RefusedListCase{"a_unit", "710400kHz 2419200kHz\n", "710400kHz"},
                      RefusedListCase{"a_plus_sign", "+710400 2419200\n", "+710400"},
                      RefusedListCase{"a_bad_entry_past_the_twentieth", numbers(100000, 21) + "x\n", "x"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CpufreqTest, get_all_freq_unreadable_list_fails_with_the_read_result)
{
    ASSERT_TRUE(rig::fault("read-error devices/system/cpu/cpufreq/policy0/scaling_available_frequencies"));
    cohprobe::freq_table_t table = {};
    cohprobe::freq_count_t count = {};
    int32_t result = 0;
    std::string out = capture_stdout([&] { result = cohprobe::get_all_freq(cohprobe::cpufreq_backend, table, count); });
    // A list that is there but cannot be read is no device without cpufreq: the read fails with
    // the node and its errno, never as "not enabled", and the later clusters are not read.
    EXPECT_EQ(result, cohprobe::kUnreadableList);
    EXPECT_EQ(count[0], -1);
    EXPECT_EQ(count[1], 0);
    EXPECT_EQ(without_line_numbers(out), "[L2Cache][E][read_node][#]node "
                                         "/sys/devices/system/cpu/cpu0/cpufreq/scaling_available_frequencies read fail "
                                         "err -1\n"
                                         "[L2Cache][E][get_available_freq][#]node "
                                         "/sys/devices/system/cpu/cpu0/cpufreq/scaling_available_frequencies cannot be "
                                         "read, errno 5: run refused\n");
}

TEST_F(CpufreqTest, get_all_freq_skips_absent_clusters_and_reads_through_first_cores)
{
    g_cpu_topo_config.has_cluster[1] = 0;
    // The mid list is unreadable, but the mid cluster is absent: nothing of it is read.
    ASSERT_TRUE(rig::set_node(cpufreq_node(4, "scaling_available_frequencies"), ""));
    cohprobe::freq_table_t table = {};
    cohprobe::freq_count_t count = {};
    // Had the empty mid list been read, the call would have returned -1 and printed an error, so a
    // result of 0 with no output proves the cluster was skipped.
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(cohprobe::get_all_freq(cohprobe::cpufreq_backend, table, count), 0); }),
              "");
    EXPECT_EQ(count[0], 3);
    EXPECT_EQ(count[1], 0);
    EXPECT_EQ(count[2], 2);
}

// ---- locking and restoring --------------------------------------------------------------------------

TEST_F(CpufreqTest, lock_and_restore_with_no_cluster_present_write_nothing)
{
    // Replaces the fixture's topology with one in which no cluster is marked present.
    init_topo_config_all_cluster();
    int32_t locked = -1;
    int32_t restored = -1;
    EXPECT_EQ(capture_stdout([&] {
                  locked = lock_highest_freq();
                  restored = restore_freq();
              }),
              "");
    EXPECT_EQ(locked, 0);
    EXPECT_EQ(restored, 0);
    EXPECT_TRUE(rig::journal().empty());
}

TEST_F(CpufreqTest, lock_and_restore_fail_when_a_list_cannot_be_read)
{
    // The big cluster lists nothing: it is left alone, the others are locked and restored, and
    // both calls fail for it.
    ASSERT_TRUE(rig::set_node(cpufreq_node(7, "scaling_available_frequencies"), ""));
    for (auto call : {lock_highest_freq, restore_freq}) {
        int32_t result = 0;
        std::string out = capture_stdout([&] { result = call(); });
        EXPECT_EQ(result, -1);
        EXPECT_EQ(without_line_numbers(out), "[L2Cache][E][get_available_freq][#]node "
                                             "/sys/devices/system/cpu/cpu7/cpufreq/scaling_available_frequencies lists "
                                             "no frequency: list refused, cluster left alone\n");
    }
    std::vector<Write> expected;
    for (int index : {0, 1}) {
        append(expected, lock(Backend::cpufreq, kCpufreqLists[index].device, kCpufreqLists[index].last));
    }
    for (int index : {0, 1}) {
        const ClusterList &list = kCpufreqLists[index];
        append(expected, window(Backend::cpufreq, list.device, list.first, list.last));
    }
    EXPECT_EQ(journal_writes(), expected) << "nothing of the big cluster";
}

TEST_F(CpufreqTest, restore_freq_gives_a_list_too_long_to_read_whole_the_hardwares_highest)
{
    // 150 entries of 8 bytes: the read takes 1023 of 1200 bytes and ends inside an entry, so the
    // list's real end is cpuinfo_max_freq's.
    std::string list;
    for (int i = 0; i < 150; ++i) {
        list += std::to_string(300000 + i * 10000) + " ";
    }
    ASSERT_TRUE(rig::set_node(cpufreq_node(0, "scaling_available_frequencies"), list + "\n"));
    ASSERT_TRUE(rig::set_node(cpufreq_node(0, "cpuinfo_max_freq"), "1790000\n"));
    int32_t result = -1;
    EXPECT_EQ(capture_stdout([&] { result = restore_freq(); }), "");
    EXPECT_EQ(result, 0);
    std::vector<Write> expected = window(Backend::cpufreq, 0, 300000, 1790000);
    for (int index : {1, 2}) {
        const ClusterList &other = kCpufreqLists[index];
        append(expected, window(Backend::cpufreq, other.device, other.first, other.last));
    }
    EXPECT_EQ(journal_writes(), expected);
}

TEST_F(CpufreqTest, restore_freq_inner_stops_at_the_first_cluster_without_cpufreq)
{
    cohprobe::freq_table_t table = {};
    cohprobe::freq_count_t count = {};
    // The table has to be filled while the topology is still valid; reading it after the core
    // number changes would fail before the restore is reached.
    ASSERT_EQ(cohprobe::get_all_freq(cohprobe::cpufreq_backend, table, count), 0);
    // The mid cluster's first core becomes one without a cpufreq directory.
    g_cpu_topo_config.coreid_start[1] = 12;
    int32_t result = 0;
    std::string out =
        capture_stdout([&] { result = cohprobe::restore_freq_inner(cohprobe::cpufreq_backend, table, count); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(without_line_numbers(out), "[L2Cache][E][unlock_freq_cpu][#]opendir fail\n");
    // Little has already been reopened to its lowest and highest frequencies, 300000 to 1804800,
    // and stays that way: a later failure does not roll earlier clusters back.
    EXPECT_EQ(journal_writes(), window(Backend::cpufreq, 0, 300000, 1804800)) << "cluster 2 is left as it is";
}

// ---- one DVFS step ----------------------------------------------------------------------------------

TEST_F(CpufreqTest, do_dvfs_takes_its_frequencies_as_unsigned_32_bit)
{
    // The text is the unsigned value; a cpufreq limit holds nothing above 2^31 - 1 (the kernel's
    // frequency requests are signed), so the kernel refuses both locks and do_dvfs says so.
    int32_t result = 0;
    // As int the arguments are -1875767296 and -1; converting back to unsigned gives 2419200000
    // and 4294967295, which is what must reach the nodes.
    std::string out =
        capture_stdout([&] { result = do_dvfs(2, static_cast<int>(2419200000u), static_cast<int>(4294967295u)); });
    EXPECT_EQ(result, -1);
    std::string refused;
    for (const char *freq : {"2419200000", "4294967295"}) {
        // A lock writes the same value as minimum and maximum, and its refusals are reported
        // minimum first. Two frequencies therefore give four lines, although six writes are
        // attempted.
        for (const char *node : {"scaling_min_freq", "scaling_max_freq"}) {
            refused += std::string("[L2Cache][E][unlock_freq_cpu][#]write of ") + freq + " to " +
                       cpufreq_path(7, node) + " refused, errno 22\n";
        }
    }
    EXPECT_EQ(without_line_numbers(out), refused);
    // Unlike the filtered list in the refused-minimum test, journal_writes includes refused
    // attempts, so the full sequences of both locks are expected.
    std::vector<Write> expected = lock(Backend::cpufreq, 7, 2419200000u);
    append(expected, lock(Backend::cpufreq, 7, 4294967295u));
    EXPECT_EQ(journal_writes(), expected);
}

struct policy_lock_case {
    uint32_t first;
    uint32_t second;
    // What policy5 is locked to, beside policy2 at first and second.
    uint32_t policy5_first;
    uint32_t policy5_second;
};

TEST_F(CpufreqTest, do_dvfs_locks_every_policy_of_the_cluster_each_within_its_own_list)
{
    // The four-domain phone: the mid cluster, CPUs 2-6, holds policy2 (710400 to 2419200) and
    // policy5, here with a list of its own.
    ASSERT_TRUE(rig::load_fixture("phone_2_3_2_1_domains"));
    g_cpu_topo_config.coreid_start[1] = 2;
    g_cpu_topo_config.core_num[1] = 5;
    g_cpu_topo_config.coreid_start[2] = 7;
    g_cpu_topo_config.core_num[2] = 1;
    ASSERT_TRUE(rig::set_node(cpufreq_node(5, "scaling_available_frequencies"), "576000 1056000 1804800 \n"));
    ASSERT_TRUE(rig::set_node(cpufreq_node(5, "scaling_min_freq"), "576000\n"));
    ASSERT_TRUE(rig::set_node(cpufreq_node(5, "scaling_max_freq"), "1804800\n"));
    const policy_lock_case cases[] = {
        // The first policy's ends are each policy's own ends.
        {710400, 2419200, 576000, 1804800},
        // A frequency between them is kept within the policy's own ends.
        {1056000, 2131200, 1056000, 1804800},
    };
    for (const policy_lock_case &c : cases) {
        SCOPED_TRACE(c.second);
        ASSERT_TRUE(rig::journal_clear());
        int32_t result = -1;
        std::string out =
            capture_stdout([&] { result = do_dvfs(1, static_cast<int>(c.first), static_cast<int>(c.second)); });
        EXPECT_EQ(result, 0) << out;
        std::vector<Write> expected = lock(Backend::cpufreq, 2, c.first);
        append(expected, lock(Backend::cpufreq, 5, c.policy5_first));
        append(expected, lock(Backend::cpufreq, 2, c.second));
        append(expected, lock(Backend::cpufreq, 5, c.policy5_second));
        EXPECT_EQ(journal_writes(), expected);
    }
}

TEST_F(CpufreqTest, do_dvfs_with_refused_writes_still_waits_both_settle_times_and_fails)
{
    std::string max = cpufreq_node(7, "scaling_max_freq");
    std::string min = cpufreq_node(7, "scaling_min_freq");
    // Saved before the fault is set, to show at the end that neither limit moved.
    std::string max_before = rig::read_node(max);
    std::string min_before = rig::read_node(min);
    // The pattern scaling_m*_freq matches both scaling_min_freq and scaling_max_freq, so one rule
    // blocks every write of the step.
    ASSERT_TRUE(rig::fault("readonly devices/system/cpu/cpufreq/policy7/scaling_m*_freq"));
    int64_t start = monotonic_ns();
    int32_t result = 0;
    std::string out = capture_stdout([&] { result = do_dvfs(2, 844800, 2995200); });
    // Just a lower bound is checked, since a loaded machine can only make the call longer. A
    // refused first lock must not cut its wait short or skip the second frequency.
    EXPECT_GE(monotonic_ns() - start, 2 * kSettleNs);
    EXPECT_EQ(result, -1);
    // Six refused writes, each reported by write_node; the minimum and the second maximum of each
    // lock also with their errno.
    std::vector<std::string> lines = cohprobe_test::split_lines(out);
    // Each lock prints five lines: write_node for the first maximum, write_node and errno for the
    // minimum, then write_node and errno for the second maximum. Index 2 is thus the first lock's
    // minimum, and index 9 the second lock's final maximum.
    ASSERT_EQ(lines.size(), 10u) << out;
    EXPECT_EQ(without_line_numbers(lines[2]), "[L2Cache][E][unlock_freq_cpu][#]write of 844800 to " +
                                                  cpufreq_path(7, "scaling_min_freq") + " refused, errno 13");
    EXPECT_EQ(without_line_numbers(lines[9]), "[L2Cache][E][unlock_freq_cpu][#]write of 2995200 to " +
                                                  cpufreq_path(7, "scaling_max_freq") + " refused, errno 13");
    for (const auto &entry : rig::journal()) {
        EXPECT_NE(entry.status, "ok") << entry.path;
    }
    EXPECT_EQ(rig::read_node(max), max_before);
    EXPECT_EQ(rig::read_node(min), min_before);
}

} // namespace
