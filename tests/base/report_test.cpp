// One error report, seen on both sides: the standard-output line and the platform-log record.
#include "cohprobe.h"
#include "common/stdout_capture.h"
#include "rig/rig_client.h"

#include <gtest/gtest.h>

#include <elf.h>
#include <link.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

// The linker supplies this symbol at the start of the section named cohprobe_log_formats. It is
// the base to which the offset in a log record is added.
extern "C" const char __start_cohprobe_log_formats[];

namespace {

// Before any test touches /sys: outside the rig this program refuses to run.
const std::string rig_nonce = rig::require_inside_or_die();

constexpr char kMissing[] = "/sys/devices/system/cpu/cpu0/no_such_node";

// The first four bytes of the main program's build id, found through the loader's list of
// objects (a different route from the library's own).
uint32_t main_program_build_id()
{
    // The id stays 0 when no build-id note is found, and the test rejects 0 so that a failed
    // search cannot pass as a match.
    uint32_t id = 0;
    dl_iterate_phdr(
        [](struct dl_phdr_info *info, size_t, void *data) -> int {
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr) &segment = info->dlpi_phdr[i];
                if (segment.p_type != PT_NOTE) {
                    continue;
                }
                // Segment addresses in the header are relative to where the object was loaded, so
                // the load address has to be added for a position-independent program.
                const auto *at = reinterpret_cast<const unsigned char *>(info->dlpi_addr + segment.p_vaddr);
                const auto *end = at + segment.p_memsz;
                while (at + sizeof(ElfW(Nhdr)) <= end) {
                    const auto *note = reinterpret_cast<const ElfW(Nhdr) *>(at);
                    const unsigned char *name = at + sizeof(*note);
                    // Name and descriptor are each padded to a multiple of 4, so a length of 5
                    // takes up 8 bytes. Without the rounding, the walk would lose step with the
                    // next note.
                    const unsigned char *desc = name + ((note->n_namesz + 3) & ~3u);
                    // The comparison covers four bytes, so the terminator of "GNU" has to match as
                    // well. The id is then built with its first byte highest: ab cd ef 01 becomes
                    // 0xABCDEF01, whatever the byte order of the machine.
                    if (note->n_type == NT_GNU_BUILD_ID && memcmp(name, "GNU", 4) == 0) {
                        *static_cast<uint32_t *>(data) =
                            uint32_t(desc[0]) << 24 | uint32_t(desc[1]) << 16 | uint32_t(desc[2]) << 8 | desc[3];
                        return 1;
                    }
                    at = desc + ((note->n_descsz + 3) & ~3u);
                }
            }
            return 1; // the first object is the main program
        },
        &id);
    return id;
}

int reported_line(const std::string &stdout_line)
{
    // "[L2Cache][E][read_node][57]..."
    size_t open = stdout_line.find("][", strlen("[L2Cache][E][")) + 2;
    // The search starts at offset 13, past the "][" pairs of the fixed prefix. In the example the
    // pair after the name is at 22, so parsing starts at 24 and stops at the bracket, which gives
    // 57.
    return std::stoi(stdout_line.substr(open));
}

TEST(ReportTest, stdout_line_and_log_record_carry_the_same_report)
{
    rig::log_clear();
    char buffer[8];
    std::string out = cohprobe_test::capture_stdout([&] { EXPECT_EQ(read_node(kMissing, buffer, 7), -1); });
    ASSERT_EQ(cohprobe_test::without_line_numbers(out),
              std::string("[L2Cache][E][read_node][#]invalid file path:") + kMissing + "\n");
    // The line number is taken from the printed text and put into the expected log message, so the
    // two sides must agree without the test fixing a number that moves with every edit.
    int line = reported_line(out);

    auto records = rig::log_records();
    ASSERT_EQ(records.size(), 1u);
    const rig::LogRecord &record = records[0];
    EXPECT_EQ(record.pid, getpid());
    EXPECT_EQ(record.fields.at("type"), "3");
    EXPECT_EQ(record.fields.at("level"), "6");
    EXPECT_EQ(record.fields.at("domain"), "0xD004890");
    EXPECT_EQ(record.fields.at("tag"), "L2Cache");
    const std::string format = "[%{public}s:%{public}s:%{public}d] [L2Cache][E][%s][%d]invalid file path:%s\n\n";
    EXPECT_EQ(record.fields.at("format"), format);
    // The captured line already ends in a newline. The format ends in two, which accounts for the
    // one added here.
    EXPECT_EQ(record.message, "[node:read_node:" + std::to_string(line) + "] " + out + "\n");

    // The offset locates this very format inside the log-format section.
    unsigned long offset = std::stoul(record.fields.at("offset"));
    // A string comparison at base plus offset fails if the offset points into the middle of a
    // format or at another one.
    EXPECT_STREQ(__start_cohprobe_log_formats + offset, format.c_str());

    char module[16];
    snprintf(module, sizeof(module), "0x%08X", main_program_build_id());
    EXPECT_NE(main_program_build_id(), 0u);
    EXPECT_EQ(record.fields.at("module"), module);
}

TEST(ReportTest, each_report_has_its_own_format_offset)
{
    rig::log_clear();
    char buffer[8];
    (void)cohprobe_test::capture_stdout([&] {
        (void)read_node(nullptr, buffer, 7);
        (void)read_node(kMissing, buffer, 7);
        (void)get_passed_usec(nullptr);
    });
    auto records = rig::log_records();
    ASSERT_EQ(records.size(), 3u);
    // Neighbouring records are compared. The first two come from the same function, so the offset
    // must tell apart its individual reports, not just the functions.
    EXPECT_NE(records[0].fields.at("offset"), records[1].fields.at("offset"));
    EXPECT_NE(records[1].fields.at("offset"), records[2].fields.at("offset"));
    EXPECT_EQ(records[2].message.rfind("[local_time:get_passed_usec:", 0), 0u) << records[2].message;
}

TEST(ReportTest, line_survives_exit_without_flush_through_a_pipe)
{
    // A pipe is not a terminal, so stdio would hold the line in its buffer, and _exit would
    // discard it. The text arrives only if the report is already written out when the call
    // returns.
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        (void)dup2(pipe_ends[1], 1);
        (void)close(pipe_ends[0]);
        (void)close(pipe_ends[1]);
        char buffer[8];
        (void)read_node(nullptr, buffer, 7);
        _exit(0); // no exit handlers, no stdio flush
    }
    (void)close(pipe_ends[1]);
    std::string text;
    char chunk[512];
    // The read returns 0 only once every write end is closed. That is why the parent closes its
    // own copy first; otherwise this loop would never finish.
    for (ssize_t got; (got = read(pipe_ends[0], chunk, sizeof(chunk))) > 0;) {
        text.append(chunk, static_cast<size_t>(got));
    }
    (void)close(pipe_ends[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(cohprobe_test::without_line_numbers(text), "[L2Cache][E][read_node][#]invalid param\n");
}

} // namespace
