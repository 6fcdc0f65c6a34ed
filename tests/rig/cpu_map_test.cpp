// The rig's CPU mapping, as a program under the rig sees it: the board's CPU numbers go to
// sched_setaffinity and come back from sched_getaffinity, the kernel holds the process on the
// machine CPU the board CPU is put onto, and a CPU the board does not let a process use is refused
// as the kernel refuses it. Runs on the 4 + 3 + 1 phone (CPUs 0-7).
#include "rig/rig_client.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr int kBoardCpus = 8;

// The machine CPUs the rig put the board onto, from RIG_MACHINE_CPUS ("0-3,6").
std::vector<int> machine_cpus()
{
    std::vector<int> cpus;
    const char *list = getenv("RIG_MACHINE_CPUS");
    std::string text = list != nullptr ? list : "";
    size_t at = 0;
    while (at < text.size()) {
        size_t comma = text.find(',', at);
        std::string range = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        size_t dash = range.find('-');
        int first = std::stoi(range.substr(0, dash));
        int last = dash == std::string::npos ? first : std::stoi(range.substr(dash + 1));
        for (int cpu = first; cpu <= last; ++cpu) {
            cpus.push_back(cpu);
        }
        at = comma == std::string::npos ? text.size() : comma + 1;
    }
    return cpus;
}

std::string cpus_allowed_list()
{
    std::ifstream status("/proc/self/status");
    const std::string prefix = "Cpus_allowed_list:\t";
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            return line.substr(prefix.size());
        }
    }
    return "";
}

int pin(const std::vector<int> &cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) {
        CPU_SET(cpu, &set);
    }
    return sched_setaffinity(0, sizeof(set), &set);
}

std::vector<int> read_back()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof(set), &set) != 0) {
        return {-1};
    }
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            cpus.push_back(cpu);
        }
    }
    return cpus;
}

std::vector<int> all_board_cpus()
{
    std::vector<int> cpus;
    for (int cpu = 0; cpu < kBoardCpus; ++cpu) {
        cpus.push_back(cpu);
    }
    return cpus;
}

// Each case runs in a child of its own, so that its affinity and environment end with it; the
// child's exit status is the number of the first check that failed.
class CpuMap : public ::testing::Test {
protected:
    void SetUp() override
    {
        (void)rig::require_inside_or_die();
        ASSERT_TRUE(rig::load_fixture("phone_4_3_1")) << rig::last_error();
        machine_ = machine_cpus();
        ASSERT_FALSE(machine_.empty()) << "RIG_MACHINE_CPUS is not set: the rig ran without its CPU mapping";
    }

    int machine_cpu_of(int board_cpu) const { return machine_[static_cast<size_t>(board_cpu) % machine_.size()]; }

    std::vector<int> machine_;
};

int in_child(const std::function<int()> &body)
{
    pid_t pid = fork();
    if (pid == 0) {
        _exit(body());
    }
    int status = 0;
    (void)waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(CpuMap, a_board_cpu_is_pinned_on_its_machine_cpu_and_read_back_by_its_board_number)
{
    for (int board_cpu = 0; board_cpu < kBoardCpus; ++board_cpu) {
        int machine_cpu = machine_cpu_of(board_cpu);
        EXPECT_EQ(in_child([&] {
                      if (pin({board_cpu}) != 0) {
                          return 1;
                      }
                      if (cpus_allowed_list() != std::to_string(machine_cpu)) {
                          return 2;
                      }
                      if (read_back() != std::vector<int>{board_cpu}) {
                          return 3;
                      }
                      // A forked process has its parent's affinity, and reads it back so.
                      return in_child([&] { return read_back() == std::vector<int>{board_cpu} ? 0 : 4; });
                  }),
                  0)
            << "board cpu " << board_cpu << " onto machine cpu " << machine_cpu;
    }
}

struct refused_case {
    const char *name;
    int cpu;
    int offline_cpu;    // whose online node reads 0, or -1
    const char *cpuset; // RIG_CPUSET, or nullptr
};

// Failure messages name the case rather than dump its bytes.
void PrintTo(const refused_case &c, std::ostream *out)
{
    *out << c.name;
}

class RefusedCpu : public CpuMap, public ::testing::WithParamInterface<refused_case> {};

// As the kernel does: EINVAL, and the affinity stays what it was.
TEST_P(RefusedCpu, fails_with_einval_and_leaves_the_affinity_as_it_was)
{
    const refused_case &c = GetParam();
    if (c.offline_cpu >= 0) {
        ASSERT_TRUE(rig::set_node("devices/system/cpu/cpu" + std::to_string(c.offline_cpu) + "/online", "0\n"))
            << rig::last_error();
    }
    EXPECT_EQ(in_child([&] {
                  if (c.cpuset != nullptr) {
                      (void)setenv("RIG_CPUSET", c.cpuset, 1);
                  }
                  if (pin({1}) != 0) {
                      return 1;
                  }
                  errno = 0;
                  if (pin({c.cpu}) != -1 || errno != EINVAL) {
                      return 2;
                  }
                  if (read_back() != std::vector<int>{1} || cpus_allowed_list() != std::to_string(machine_cpu_of(1))) {
                      return 3;
                  }
                  // With a CPU it may use beside it, only that one is taken.
                  if (pin({c.cpu, 2}) != 0 || read_back() != std::vector<int>{2}) {
                      return 4;
                  }
                  return 0;
              }),
              0);
}

INSTANTIATE_TEST_SUITE_P(Board, RefusedCpu,
                         ::testing::Values(refused_case{"absent", 99, -1, nullptr},
                                           refused_case{"offline", 5, 5, nullptr},
                                           refused_case{"outside_the_cpuset", 6, -1, "0-3"}),
                         [](const ::testing::TestParamInfo<refused_case> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(CpuMap, a_process_that_never_pinned_itself_reads_back_every_usable_board_cpu)
{
    EXPECT_EQ(in_child([] { return read_back() == all_board_cpus() ? 0 : 1; }), 0);
    ASSERT_TRUE(rig::set_node("devices/system/cpu/cpu3/online", "0\n")) << rig::last_error();
    EXPECT_EQ(in_child([] {
                  std::vector<int> expected = all_board_cpus();
                  expected.erase(expected.begin() + 3);
                  return read_back() == expected ? 0 : 1;
              }),
              0);
}

} // namespace
