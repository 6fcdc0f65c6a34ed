#include "driver_support.h"

#include "common/board_files.h"
#include "common/stdout_capture.h"
#include "common/sysfs_paths.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>

namespace driver_test {

using cohprobe_test::cpufreq_node;
using cohprobe_test::devfreq_node;
using cohprobe_test::idle_node;
using cohprobe_test::split_lines;
using cohprobe_test::start_child;
using cohprobe_test::without_line_numbers;

// A file that cannot be opened gives an empty list, not an error; the two range readers below turn
// that into a pair of empty strings.
std::vector<std::string> words_of(const std::string &path)
{
    std::ifstream in(path);
    std::vector<std::string> words;
    // The size is tested after the read, so a 21st word is taken from the stream and dropped.
    for (std::string word; in >> word && words.size() < 20;) {
        words.push_back(word);
    }
    return words;
}

frequency_range cpufreq_range(int cpu)
{
    auto list = words_of(cpufreq_node(cpu, "scaling_available_frequencies"));
    // The ends are taken by position, so the node has to list its frequencies in ascending order.
    // They stay text so that they compare directly with the bytes in the journal.
    return list.empty() ? frequency_range{} : frequency_range{list.front(), list.back()};
}

frequency_range devfreq_range(int device)
{
    auto list = words_of(devfreq_node(device, "available_frequencies"));
    return list.empty() ? frequency_range{} : frequency_range{list.front(), list.back()};
}

std::vector<pin> pins_of(const std::string &log_path)
{
    std::vector<pin> pins;
    std::ifstream in(log_path);
    std::string word;
    pin p{};
    // The leading word is read but not checked. Reading stops at the first record that does not
    // parse, so polling while the log still grows returns what is there so far.
    while (in >> word >> p.pid >> p.parent >> p.cpu) {
        pins.push_back(p);
    }
    return pins;
}

std::pair<int, int> pair_pinned_in(const std::vector<pin> &pins, pid_t runner)
{
    // INT_MIN stands for a side that has no record. With runner 100, the records (100, 1, 0) and
    // (101, 100, 4) give (0, 4); without the second the result is (0, INT_MIN).
    std::pair<int, int> pair = {INT_MIN, INT_MIN};
    for (const pin &p : pins) {
        if (p.pid == runner) {
            pair.first = p.cpu;
        } else if (p.parent == runner) {
            pair.second = p.cpu;
        }
    }
    return pair;
}

std::multiset<std::pair<int, int>> pairs_pinned_by(const std::vector<pin> &pins, pid_t runner)
{
    std::multiset<std::pair<int, int>> pairs;
    for (const pin &main_side : pins) {
        if (main_side.parent != runner) {
            continue;
        }
        int sub_cpu = INT_MIN;
        // The sub process is a grandchild of the runner, found through its parent's pid wherever
        // its record stands in the log. A main process without one still yields a pair, such as
        // (7, INT_MIN).
        for (const pin &sub_side : pins) {
            if (sub_side.parent == main_side.pid) {
                sub_cpu = sub_side.cpu;
            }
        }
        pairs.insert({main_side.cpu, sub_cpu});
    }
    return pairs;
}

std::set<std::pair<int, int>> every_pair_pinned(const std::vector<pin> &pins)
{
    std::set<std::pair<int, int>> pairs;
    for (const pin &main_side : pins) {
        for (const pin &sub_side : pins) {
            if (sub_side.parent == main_side.pid) {
                pairs.insert({main_side.cpu, sub_side.cpu});
            }
        }
    }
    return pairs;
}

void expect_device_put_back(const std::vector<rig::JournalEntry> &journal, const board &b)
{
    size_t last_idle_write = 0;
    for (int cpu = 0; cpu < b.cpus; ++cpu) {
        for (int state = 0; state < 3; ++state) {
            auto values = writes_to(journal, idle_node(cpu, state));
            // Two writes are the least that can show both the 1 and the later 0. The assertion
            // also guards front() and back() against an empty list, and on failure it leaves this
            // function only, not the calling test.
            ASSERT_GE(values.size(), 2u) << "cpu" << cpu << " state" << state;
            EXPECT_EQ(values.front(), "1") << "cpu" << cpu << " state" << state;
            EXPECT_EQ(values.back(), "0") << "cpu" << cpu << " state" << state;
            size_t at = 0;
            (void)last_write(journal, idle_node(cpu, state), &at);
            // Keeps the latest position over all CPUs and states, so each cluster's final minimum
            // must follow the whole idle restore, not just that of its own CPUs.
            last_idle_write = std::max(last_idle_write, at);
        }
    }
    for (int first_cpu : b.cluster_first_cpus) {
        frequency_range range = cpufreq_range(first_cpu);
        size_t min_at = 0;
        size_t max_at = 0;
        EXPECT_EQ(last_write(journal, cpufreq_node(first_cpu, "scaling_min_freq"), &min_at), range.lowest)
            << "cpu" << first_cpu;
        EXPECT_EQ(last_write(journal, cpufreq_node(first_cpu, "scaling_max_freq"), &max_at), range.highest)
            << "cpu" << first_cpu;
        // The restore follows the idle states, and its last maximum follows its minimum.
        EXPECT_GT(min_at, last_idle_write) << "cpu" << first_cpu;
        EXPECT_GT(max_at, min_at) << "cpu" << first_cpu;
    }
}

void expect_swept(const std::vector<rig::JournalEntry> &journal, const board &b)
{
    for (int first_cpu : b.cluster_first_cpus) {
        frequency_range range = cpufreq_range(first_cpu);
        auto minimums = writes_to(journal, cpufreq_node(first_cpu, "scaling_min_freq"));
        // Each lock writes the minimum once, so a pass gives four values; the fifth is at least
        // the restore's. Later passes are not compared here.
        ASSERT_GE(minimums.size(), 5u) << "cpu" << first_cpu;
        std::vector<std::string> first_pass(minimums.begin(), minimums.begin() + 4);
        EXPECT_EQ(first_pass, (std::vector<std::string>{range.lowest, range.highest, range.highest, range.lowest}))
            << "cpu" << first_cpu;
    }
}

std::set<std::string> policies_written(const std::vector<rig::JournalEntry> &journal)
{
    static const std::string directory = "/cpufreq/";
    std::set<std::string> policies;
    for (const auto &entry : journal) {
        size_t at = entry.path.find(directory + "policy");
        if (at != std::string::npos) {
            at += directory.size();
            // For ".../cpufreq/policy4/scaling_min_freq", at points to the "p" and the cut ends
            // before the next slash, giving "policy4". Without a further slash, substr runs to the
            // end of the path.
            policies.insert(entry.path.substr(at, entry.path.find('/', at) - at));
        }
    }
    return policies;
}

size_t locks_written_after(const std::vector<rig::JournalEntry> &journal, int64_t since_ns)
{
    size_t count = 0;
    for (const auto &entry : journal) {
        if (static_cast<int64_t>(entry.mono_ns) <= since_ns) {
            continue;
        }
        // Stopping here keeps the restore's own frequency writes out of the count, as they come
        // after the idle states. The time check stands first, so an earlier write of 0 cannot end
        // the loop.
        if (entry.path.find("/cpuidle/") != std::string::npos && entry.bytes == "0") {
            break;
        }
        if (entry.path.find("_freq") != std::string::npos) {
            ++count;
        }
    }
    return count;
}

bool sweep_under_way(const board &b)
{
    // The journal is fetched anew on each call, which lets wait_until poll this. The board needs
    // at least one cluster, since front() is taken unchecked.
    return !writes_to(rig::journal(), cpufreq_node(b.cluster_first_cpus.front(), "scaling_min_freq")).empty();
}

std::string discovery_lines_4_3_1()
{
    return cohprobe_test::expected_discovery(kPhone.name);
}

std::vector<std::string> run_lines(const std::string &output)
{
    std::vector<std::string> lines;
    // Line numbers are replaced before splitting, so expected lines can be written with "[#]" and
    // survive edits to the sources.
    for (const std::string &line : split_lines(without_line_numbers(output))) {
        if (line.find("[print_topo_and_cci_info]") == std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

std::vector<std::string> lines_by_step_or_prefix(const std::vector<std::string> &lines,
                                                 std::initializer_list<const char *> steps,
                                                 std::initializer_list<const char *> prefixes)
{
    std::vector<std::string> kept;
    for (const std::string &line : lines) {
        bool keep = false;
        for (const char *step : steps) {
            // The brackets make the match exact: "cci_main" does not pick up
            // "[initialize_cci_main]", which a bare search would.
            keep = keep || line.find(std::string("[") + step + "]") != std::string::npos;
        }
        for (const char *prefix : prefixes) {
            keep = keep || line.rfind(prefix, 0) == 0;
        }
        if (keep) {
            kept.push_back(line);
        }
    }
    return kept;
}

fields words_to_fields(std::istringstream &words)
{
    fields out;
    for (std::string word; words >> word;) {
        size_t equals = word.find('=');
        if (equals != std::string::npos) {
            out[word.substr(0, equals)] = std::stoll(word.substr(equals + 1));
        }
    }
    return out;
}

std::map<std::string, std::vector<fields>> printed_fields(const std::string &output)
{
    std::map<std::string, std::vector<fields>> printed;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        printed[kind].push_back(words_to_fields(words));
    }
    return printed;
}

std::map<pid_t, cycle_span> cycle_spans_of(const std::string &log_path)
{
    std::map<pid_t, cycle_span> spans;
    std::ifstream in(log_path);
    std::string event;
    pid_t pid = 0;
    pid_t parent = 0;
    int64_t ns = 0;
    while (in >> event >> pid >> parent >> ns) {
        cycle_span &span = spans[pid];
        span.parent = parent;
        (event == "first" ? span.first_ns : span.last_ns) = ns;
    }
    return spans;
}

bool exited_with(const child_result &result, int code)
{
    // The status means something only once the child has ended. Exit codes keep eight bits, so a
    // program returning -1 is matched with 255.
    return result.ended && WIFEXITED(result.status) && WEXITSTATUS(result.status) == code;
}

bool killed_by(const child_result &result, int signal_number)
{
    return result.ended && WIFSIGNALED(result.status) && WTERMSIG(result.status) == signal_number;
}

void DriverTest::SetUp()
{
    (void)rig::require_inside_or_die();
    cohprobe_test::become_subreaper();
    ASSERT_TRUE(rig::load_fixture(kPhone.name));
    ASSERT_TRUE(rig::clear_faults());
    ASSERT_TRUE(rig::journal_clear());
    ASSERT_TRUE(rig::log_clear());
    // A record of changes an earlier test's run left (its end not taken whole) is that test's.
    (void)unlink(COHPROBE_STATE_DIR "/changed-nodes");
    char name[] = "/tmp/cohprobe-pins-XXXXXX";
    int file = mkstemp(name);
    ASSERT_GE(file, 0);
    (void)close(file);
    pin_log_ = name;
}

void DriverTest::TearDown()
{
    std::string leftovers;
    EXPECT_TRUE(cohprobe_test::no_descendant_left(30, &leftovers)) << "processes outlived the run:\n" << leftovers;
    (void)rig::clear_faults();
    (void)unlink(pin_log_.c_str());
    (void)unlink(ends_log().c_str());
}

// Faults and the pin log are left as they are, so pins of earlier runs in the same test remain and
// have to be told apart by runner pid.
void DriverTest::use_board(const board &b)
{
    ASSERT_TRUE(rig::load_fixture(b.name));
    ASSERT_TRUE(rig::journal_clear());
    ASSERT_TRUE(rig::log_clear());
}

std::vector<rig::JournalEntry> DriverTest::expect_board_pressure_run(const board &b,
                                                                     const std::multiset<std::pair<int, int>> &pairs)
{
    use_board(b);
    child_process child = command({"1", "x", "y", "1"});
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, 0)) << result.output;
    EXPECT_EQ(run_lines(result.output), (std::vector<std::string>{"[main]cci pressure test pass!"}));
    std::string discovery;
    for (const std::string &line : lines_with(result.output, "[print_topo_and_cci_info]")) {
        discovery += line + "\n";
    }
    EXPECT_EQ(discovery, cohprobe_test::expected_discovery(b.name));
    EXPECT_EQ(pairs_pinned_by(pins(), child.pid), pairs);
    auto journal = rig::journal();
    expect_swept(journal, b);
    expect_device_put_back(journal, b);
    return journal;
}

std::vector<std::string> DriverTest::probe_env(const std::vector<std::string> &extra) const
{
    std::vector<std::string> env = {std::string("LD_PRELOAD=") + PAIR_PROBE_PATH, "COHPROBE_PROBE_LOG=" + pin_log_};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

child_process DriverTest::command(const std::vector<std::string> &args, const std::vector<std::string> &extra_env)
{
    return start_child(COHPROBE_COMMAND_PATH, args, probe_env(extra_env));
}

child_process DriverTest::host(const std::vector<std::string> &args, const std::vector<std::string> &extra_env)
{
    return start_child(PRESSURE_HOST_PATH, args, probe_env(extra_env));
}

std::vector<std::string> DriverTest::monotonic_step_env(long long step_s) const
{
    // Both libraries go into a single LD_PRELOAD entry, which is why probe_env is not reused. For
    // a run time of 60 s the step is 57: at 1.5 s the run's clock jumps to 58.5 s, leaving 1.5 s,
    // so it ends 3 s after its start.
    return {std::string("LD_PRELOAD=") + PAIR_PROBE_PATH + ":" + CLOCK_STEP_PROBE_PATH,
            "COHPROBE_PROBE_LOG=" + pin_log_, "COHPROBE_CLOCK_MONOTONIC_STEP=" + std::to_string(step_s) + "@1500",
            "COHPROBE_CLOCK_ENDS=" + ends_log()};
}

std::map<pid_t, int64_t> DriverTest::ends() const
{
    std::map<pid_t, int64_t> found;
    std::ifstream in(ends_log());
    std::string word;
    pid_t pid = 0;
    pid_t parent = 0;
    int64_t ms = 0;
    while (in >> word >> pid >> parent >> ms) {
        found[pid] = ms;
    }
    return found;
}

size_t DriverTest::expect_pinned_children_ended_after(pid_t runner, int64_t ms) const
{
    std::map<pid_t, int64_t> ended = ends();
    size_t children = 0;
    for (const pin &p : pins()) {
        if (p.parent != runner) {
            continue;
        }
        ++children;
        // Checked before the lookup, since operator[] would insert a 0 for a missing pid and
        // report it as ended too early. The child is already counted, so the returned number
        // covers those without a note as well.
        if (ended.count(p.pid) != 1) {
            ADD_FAILURE() << "process " << p.pid << " on cpu " << p.cpu << " did not end through _exit";
            continue;
        }
        EXPECT_GE(ended[p.pid], ms) << "the pair test on cpu " << p.cpu << " ended before its time";
    }
    return children;
}

std::set<pid_t> DriverTest::run_pids(pid_t runner) const
{
    // The runner is put in by hand because it may have no pin record, as in a pressure run.
    std::set<pid_t> pids = {runner};
    for (const pin &p : pins()) {
        pids.insert(p.pid);
    }
    return pids;
}

void DriverTest::expect_no_segment_of(pid_t runner) const
{
    std::set<pid_t> pids = run_pids(runner);
    // Segments are matched by creator pid, so those of unrelated processes on the machine do not
    // fail the test.
    for (pid_t creator : cohprobe_test::segment_creators()) {
        EXPECT_EQ(pids.count(creator), 0u) << "segment of process " << creator << " left behind";
    }
}

} // namespace driver_test
