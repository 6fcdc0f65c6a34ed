// A record of published fields in shared memory, written by one process and read by another as the
// multi-pair run reads a pair process's figures. No node is touched.
#include "base/published_record.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

namespace {

using cohprobe::published;

struct shared_figures {
    published<int32_t> state;
    published<uint64_t> cycles;
    published<int64_t> elapsed;
    published<bool> final;
};

static_assert(sizeof(published<uint64_t>) == sizeof(uint64_t), "a field takes the room of its value");

TEST(PublishedRecordTest, what_a_child_publishes_in_shared_memory_its_parent_reads_field_by_field)
{
    void *page = mmap(nullptr, sizeof(shared_figures), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    auto *figures = static_cast<shared_figures *>(page);
    EXPECT_EQ(figures->state.read(), 0) << "a fresh mapping's zeros";
    EXPECT_FALSE(figures->final.read());
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        figures->cycles.publish(0x1'0000'0001ULL);
        figures->elapsed.publish(-5);
        figures->final.publish(true);
        figures->state.publish(3);
        _exit(0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(figures->state.read(), 3);
    EXPECT_EQ(figures->cycles.read(), 0x1'0000'0001ULL) << "all 64 bits";
    EXPECT_EQ(figures->elapsed.read(), -5);
    EXPECT_TRUE(figures->final.read());
    figures->state.publish(1);
    EXPECT_EQ(figures->state.read(), 1) << "a later value replaces the earlier one";
    (void)munmap(page, sizeof(shared_figures));
}

} // namespace
