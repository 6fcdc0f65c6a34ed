// The record of a run's changes, in its file under the state directory.
#include "dvfs/change_record.h"

#include "base/state_dir.h"
#include "cohprobe.h"
#include "cohprobe_log.h"
#include "dvfs/end_guardian.h"
#include "dvfs/freq_text.h"
#include "dvfs/refused_write.h"
#include "securec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cohprobe {
namespace {

constexpr char kRecordPath[] = COHPROBE_STATE_DIR "/changed-nodes";
constexpr char kNewRecordPath[] = COHPROBE_STATE_DIR "/changed-nodes.new";
constexpr char kTag[] = "dvfs_record";
constexpr char kHeader[] = "cohprobe changed nodes 1";
constexpr char kEnd[] = "end";
constexpr char kCpuPrefix[] = "/sys/devices/system/cpu/cpu";

// A line holds a step's kind, path and text with their separators.
constexpr size_t kLineSize = kKeptPathSize + kPlanTextSize + 8;
// A whole record: its header, every step of a plan and its end line.
constexpr size_t kRecordBytes = (kPlanSteps + 2) * kLineSize;
// A frequency list as the node gives it, to check a recorded value against.
constexpr size_t kListTextSize = 1024;

bool write_all(int fd, const char *text, size_t length)
{
    while (length > 0) {
        ssize_t written = write(fd, text, length);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            if (written == 0) {
                errno = EIO;
            }
            return false;
        }
        text += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// The state directory's own check; 0 when it is to be trusted, else the errno (EPERM for one that
// is not).
int directory_fault()
{
    int dir = -1;
    int error = 0;
    if (open_state_dir(&dir, &error) != state_dir_status::opened) {
        return error;
    }
    (void)close(dir);
    return 0;
}

// A decimal number of at most ten digits from 1 to 4294967295, the whole of text.
bool parse_frequency(const char *text, uint32_t &value)
{
    size_t length = strnlen(text, kPlanTextSize);
    if (length == 0 || length > 10) {
        return false;
    }
    uint64_t number = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        number = number * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    if (number < 1 || number > UINT32_MAX) {
        return false;
    }
    value = static_cast<uint32_t>(number);
    return true;
}

// Reads a node of the CPU's cpufreq directory quietly: a record that names a node which cannot
// be read fails its check without the lines of the node operations.
bool read_policy_node(const char *cpu_directory, size_t directory_length, const char *node, char *text, size_t size)
{
    char path[kKeptPathSize + 64] = {};
    int ret = snprintf_s(path, sizeof(path), sizeof(path) - 1, "%.*s/cpufreq/%s", static_cast<int>(directory_length),
                         cpu_directory, node);
    if (ret < 0) {
        return false;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    ssize_t got = read(fd, text, size - 1);
    (void)close(fd);
    if (got <= 0) {
        return false;
    }
    text[got] = '\0';
    return true;
}

// Whether the CPU's policy takes value as a limit: a frequency its list holds, or one within its
// cpuinfo range (a cap the kernel or a person set need not be a listed one).
bool policy_takes(const char *cpu_directory, size_t directory_length, uint32_t value)
{
    char list[kListTextSize] = {};
    if (read_policy_node(cpu_directory, directory_length, "scaling_available_frequencies", list, sizeof(list))) {
        // Every entry, also past the twentieth, which a row of the table does not keep.
        uint64_t entry = 0;
        bool digits = false;
        for (const char *at = list;; ++at) {
            if (*at >= '0' && *at <= '9') {
                // Held past the largest frequency, so that a long run of digits never wraps.
                entry = entry > UINT32_MAX ? entry : entry * 10 + static_cast<uint64_t>(*at - '0');
                digits = entry <= UINT32_MAX;
                continue;
            }
            if (digits && entry == value) {
                return true;
            }
            if (*at == '\0') {
                break;
            }
            entry = 0;
            digits = false;
        }
    }
    char low[kFreqTextSize] = {};
    char high[kFreqTextSize] = {};
    if (!read_policy_node(cpu_directory, directory_length, "cpuinfo_min_freq", low, sizeof(low)) ||
        !read_policy_node(cpu_directory, directory_length, "cpuinfo_max_freq", high, sizeof(high))) {
        return false;
    }
    uint32_t min = parse_freq(low);
    uint32_t max = parse_freq(high);
    return min >= 1 && min <= value && value <= max;
}

void report_ignored(const char *log_unit, const char *why)
{
    COHPROBE_REPORT_UNIT(log_unit, kTag, "record %s ignored, nothing of it written: %s\n", kRecordPath, why);
}

// Splits the next line off text: its start, with the line end made a NUL. Null at the end of the
// text, and for a last line without its line end, which a whole record never has.
char *next_line(char *&text, char *end)
{
    if (text >= end) {
        return nullptr;
    }
    char *line = text;
    char *line_end = static_cast<char *>(memchr(text, '\n', static_cast<size_t>(end - text)));
    if (line_end == nullptr) {
        return nullptr;
    }
    *line_end = '\0';
    text = line_end + 1;
    return line;
}

// One step line: "d PATH" (a directory check) or "w PATH TEXT" (a write).
bool parse_step(char *line, plan_step &step)
{
    step = {};
    if ((line[0] != 'd' && line[0] != 'w') || line[1] != ' ') {
        return false;
    }
    step.is_directory_check = line[0] == 'd';
    char *path = line + 2;
    char *text = strchr(path, ' ');
    if (step.is_directory_check != (text == nullptr)) {
        return false;
    }
    if (text != nullptr) {
        *text++ = '\0';
        size_t text_length = strlen(text);
        if (text_length == 0 || text_length >= kPlanTextSize) {
            return false;
        }
        (void)memcpy(step.text, text, text_length + 1);
        step.text_length = static_cast<uint8_t>(text_length);
    }
    size_t path_length = strlen(path);
    if (path_length == 0 || path_length >= kKeptPathSize) {
        return false;
    }
    (void)memcpy(step.path, path, path_length + 1);
    return true;
}

// The record's text as a plan; why says what is wrong when it is not one.
bool parse_record(char *text, size_t length, write_plan &plan, int &run, const char **why)
{
    char *at = text;
    char *end = text + length;
    char *header = next_line(at, end);
    if (header == nullptr || strncmp(header, kHeader, sizeof(kHeader) - 1) != 0 || header[sizeof(kHeader) - 1] != ' ' ||
        sscanf_s(header + sizeof(kHeader), "%d", &run) != 1) {
        *why = "not a record of changed nodes";
        return false;
    }
    plan = {};
    for (;;) {
        char *line = next_line(at, end);
        if (line == nullptr) {
            *why = "incomplete";
            return false;
        }
        if (strcmp(line, kEnd) == 0) {
            break;
        }
        if (plan.count >= kPlanSteps || !parse_step(line, plan.step[plan.count])) {
            *why = "a line that is no step";
            return false;
        }
        const char *step_fault = nullptr;
        if (!is_recordable_step(plan.step[plan.count], &step_fault)) {
            *why = step_fault;
            return false;
        }
        ++plan.count;
    }
    if (at != end) {
        *why = "text after its end";
        return false;
    }
    return true;
}

} // namespace

const char *change_record_path()
{
    return kRecordPath;
}

bool is_recordable_step(const plan_step &step, const char **why)
{
    *why = "a node outside the cpufreq limits and idle states of /sys/devices/system/cpu";
    const char *path = step.path;
    if (strncmp(path, kCpuPrefix, sizeof(kCpuPrefix) - 1) != 0) {
        return false;
    }
    const char *rest = path + sizeof(kCpuPrefix) - 1;
    size_t digits = strspn(rest, "0123456789");
    if (digits == 0 || digits > 5) {
        return false;
    }
    size_t cpu_directory_length = static_cast<size_t>(rest + digits - path);
    rest += digits;
    if (step.is_directory_check) {
        return strcmp(rest, "/cpufreq") == 0;
    }
    if (strncmp(rest, "/cpuidle/state", 14) == 0) {
        const char *state = rest + 14;
        size_t state_digits = strspn(state, "0123456789");
        if (state_digits == 0 || state_digits > 3 || strcmp(state + state_digits, "/disable") != 0) {
            return false;
        }
        *why = "a value an idle state's disable node does not take";
        return strcmp(step.text, "0") == 0 || strcmp(step.text, "1") == 0;
    }
    if (strcmp(rest, "/cpufreq/scaling_min_freq") != 0 && strcmp(rest, "/cpufreq/scaling_max_freq") != 0) {
        return false;
    }
    *why = "a frequency the policy neither lists nor has in its cpuinfo range";
    uint32_t value = 0;
    return parse_frequency(step.text, value) && policy_takes(path, cpu_directory_length, value);
}

int32_t write_change_record(const char *log_unit, const write_plan &plan)
{
    int error = directory_fault();
    if (error != 0) {
        COHPROBE_REPORT_UNIT(log_unit, kTag,
                             "directory %s for the record of the run's changes is not to be had (errno %d), it must "
                             "be root's own with mode 0700: run refused\n",
                             COHPROBE_STATE_DIR, error);
        return -1;
    }
    (void)unlink(kNewRecordPath);
    int fd = open(kNewRecordPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool written = fd >= 0 && fchmod(fd, 0600) == 0;
    char line[kLineSize] = {};
    int ret = snprintf_s(line, sizeof(line), sizeof(line) - 1, "%s %d\n", kHeader, static_cast<int>(getpid()));
    written = written && ret > 0 && write_all(fd, line, static_cast<size_t>(ret));
    for (size_t i = 0; written && i < plan.count; ++i) {
        const plan_step &step = plan.step[i];
        ret = step.is_directory_check
                  ? snprintf_s(line, sizeof(line), sizeof(line) - 1, "d %s\n", step.path)
                  : snprintf_s(line, sizeof(line), sizeof(line) - 1, "w %s %s\n", step.path, step.text);
        if (ret < 0) {
            errno = ENAMETOOLONG;
        }
        written = ret > 0 && write_all(fd, line, static_cast<size_t>(ret));
    }
    ret = snprintf_s(line, sizeof(line), sizeof(line) - 1, "%s\n", kEnd);
    written = written && ret > 0 && write_all(fd, line, static_cast<size_t>(ret)) && fsync(fd) == 0;
    error = written ? 0 : errno;
    if (fd >= 0 && close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && rename(kNewRecordPath, kRecordPath) != 0) {
        error = errno;
    }
    if (error != 0) {
        (void)unlink(kNewRecordPath);
        COHPROBE_REPORT_UNIT(log_unit, kTag,
                             "the record of the run's changes cannot be written to %s, errno %d: run "
                             "refused\n",
                             kRecordPath, error);
        return -1;
    }
    return 0;
}

void remove_change_record()
{
    (void)unlink(kRecordPath);
}

found_record put_back_change_record(const char *log_unit)
{
    int fd = open(kRecordPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int open_errno = errno;
        if (open_errno == ENOENT) {
            return found_record::none;
        }
        if (open_errno == ELOOP) {
            report_ignored(log_unit, "a link");
            return found_record::ignored;
        }
        // Whether a dead run's record is there is not known: a run that went on would write its
        // own over it, and what that run had found would be lost.
        COHPROBE_REPORT_UNIT(log_unit, kTag, "record %s cannot be opened, errno %d: run refused\n", kRecordPath,
                             open_errno);
        return found_record::unreadable;
    }
    // Checked on the file opened, not on its name, which could be swapped in between.
    struct stat info = {};
    const char *why = nullptr;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        why = "not a regular file";
    } else if (info.st_uid != geteuid()) {
        why = "another user's";
    } else if ((info.st_mode & 07777) != 0600) {
        why = "a mode other than 0600";
    } else if (directory_fault() != 0) {
        why = "in a directory that is not root's own with mode 0700";
    } else if (info.st_size <= 0 || static_cast<size_t>(info.st_size) >= kRecordBytes) {
        why = "of a size no record has";
    }
    char text[kRecordBytes] = {};
    size_t length = 0;
    while (why == nullptr && length < sizeof(text) - 1) {
        ssize_t got = read(fd, text + length, sizeof(text) - 1 - length);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            int read_errno = errno;
            (void)close(fd);
            COHPROBE_REPORT_UNIT(log_unit, kTag, "record %s cannot be read, errno %d: run refused\n", kRecordPath,
                                 read_errno);
            return found_record::unreadable;
        }
        if (got == 0) {
            break;
        }
        length += static_cast<size_t>(got);
    }
    (void)close(fd);
    write_plan plan = {};
    int run = 0;
    if (why != nullptr || !parse_record(text, length, plan, run, &why)) {
        report_ignored(log_unit, why);
        return found_record::ignored;
    }
    int error[kPlanSteps] = {};
    size_t made = make_plan_writes(plan, error);
    COHPROBE_REPORT_UNIT(log_unit, kTag, "run %d did not put the device back: %zu of %zu writes of its record made\n",
                         run, made, planned_writes(plan));
    bool refused = false;
    for (size_t i = 0; i < plan.count; ++i) {
        if (error[i] != 0) {
            refused = true;
            COHPROBE_REPORT_UNIT(log_unit, kTag, COHPROBE_RESTORE_REFUSED, plan.step[i].text, plan.step[i].path,
                                 error[i]);
        }
    }
    // This run's own record takes its place; until then, a refused write keeps it for the next.
    if (!refused) {
        remove_change_record();
    }
    return found_record::put_back;
}

} // namespace cohprobe
