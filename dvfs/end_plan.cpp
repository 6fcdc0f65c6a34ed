// The plan of a DVFS run's end, and the writer that fills it or writes the device.
#include "dvfs/end_plan.h"

#include "base/node.h"

#include <dirent.h>

#include <cstring>

namespace cohprobe {
namespace {

void add_step(write_plan &plan, bool is_directory_check, const char *path, const char *text)
{
    size_t path_length = strnlen(path, kKeptPathSize);
    size_t text_length = strnlen(text, kPlanTextSize);
    if (plan.count >= kPlanSteps || path_length >= kKeptPathSize || text_length >= kPlanTextSize) {
        plan.overflow = true;
        return;
    }
    plan_step &step = plan.step[plan.count++];
    step.is_directory_check = is_directory_check;
    step.text_length = static_cast<uint8_t>(text_length);
    (void)memcpy(step.path, path, path_length + 1);
    (void)memcpy(step.text, text, text_length + 1);
}

} // namespace

int node_writer::write(const char *path, const char *text) const
{
    if (plan_ == nullptr) {
        return write_node_error(path, text, static_cast<int32_t>(strlen(text)));
    }
    // An overflow does not show in the result: the 0 lets the recorded sequence run on.
    add_step(*plan_, false, path, text);
    return 0;
}

bool node_writer::find_directory(const char *path) const
{
    if (plan_ != nullptr) {
        // The true that follows leads the caller on to its writes, which are recorded behind this
        // check.
        add_step(*plan_, true, path, "");
        return true;
    }
    DIR *directory = opendir(path);
    if (directory == nullptr) {
        return false;
    }
    (void)closedir(directory);
    return true;
}

size_t planned_writes(const write_plan &plan)
{
    size_t writes = 0;
    for (size_t i = 0; i < plan.count; ++i) {
        // A frequency window's four steps, one check and three writes, add 3.
        writes += plan.step[i].is_directory_check ? 0 : 1;
    }
    return writes;
}

} // namespace cohprobe
