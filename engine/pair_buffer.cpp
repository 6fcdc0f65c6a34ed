// The fills and compares of the shared buffer, and the pattern table each side walks.
#include "engine/pair_buffer.h"

#include "cohprobe_log.h"
#include "engine/pair_protocol.h"
#include "engine/pair_report.h"
#include "engine/pair_state.h"
#include "securec.h"

namespace {

using namespace cohprobe;

constexpr const auto &log_unit = kEngineLogUnit;

// Offset of the first byte that is not expected, or kSharedMemSize when there is none. Single
// bytes, lowest offset first, so that a failing cycle stops at its first bad byte.
size_t first_mismatch(uint8_t expected)
{
    const uint8_t *mem = g_info.global_mem;
    for (size_t offset = 0; offset < kSharedMemSize; ++offset) {
        if (mem[offset] != expected) {
            return offset;
        }
    }
    return kSharedMemSize;
}

bool compare_buffer(const char *tag, uint8_t expected)
{
    size_t offset = first_mismatch(expected);
    if (offset == kSharedMemSize) {
        return true;
    }
    unsigned int found = g_info.global_mem[offset];
    pair_report_mismatch(static_cast<uint32_t>(offset), expected, static_cast<uint8_t>(found));
    COHPROBE_REPORT(tag, "error. expect:0x%2x, ectually:0x%2x\n", static_cast<unsigned int>(expected), found);
    return false;
}

void fill_buffer(uint8_t value)
{
    (void)memset_s(g_info.global_mem, kSharedMemSize, value, kSharedMemSize);
}

} // namespace

namespace cohprobe {

void fullfill_global_mem(uint8_t pattern)
{
    fill_buffer(pattern);
}

void fullfill_global_mem_reverse(uint8_t pattern)
{
    fill_buffer(static_cast<uint8_t>(pattern ^ 0xFF));
}

bool cmp_global_mem(uint8_t pattern)
{
    return compare_buffer("cmp_global_mem", pattern);
}

bool cmp_global_mem_reverse(uint8_t pattern)
{
    return compare_buffer("cmp_global_mem_reverse", static_cast<uint8_t>(pattern ^ 0xFF));
}

void advance_pattern()
{
    g_info.pattern_index = (g_info.pattern_index + 1) % static_cast<int32_t>(kPatternCount);
}

uint8_t current_pattern()
{
    return g_info.pattern[g_info.pattern_index];
}

} // namespace cohprobe
