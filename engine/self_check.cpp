// The self-check's fault. The byte is changed where it was written, before the hand-over, so that
// it reaches the checking side the way a real fault would: written on one CPU, read on the other.
#include "engine/self_check.h"

#include "cohprobe.h"
#include "cohprobe_log.h"
#include "engine/pair_protocol.h"
#include "engine/pair_state.h"

namespace {

using namespace cohprobe;

constexpr const auto &log_unit = kEngineLogUnit;

constexpr int32_t kFirstCheckedStep = 2;
constexpr int32_t kLastCheckedStep = 4;
// A single flipped bit: the smallest fault there is, and one that differs from any pattern.
constexpr uint8_t kFlippedBit = 0x01;

struct armed_fault {
    bool armed;
    int32_t cpux;
    int32_t cpuy;
    uint64_t cycle;
    int32_t step;
    uint32_t offset;
};
armed_fault g_armed = {};

// Of the current pair test, in this process (the sub's copy counts in its own steps).
bool g_this_pair = false;
uint64_t g_cycles_seen = 0;

#ifdef COHPROBE_SELF_CHECK_DISABLED
constexpr bool kInjectionBuilt = false;
#else
constexpr bool kInjectionBuilt = true;
#endif

void inject(const armed_fault &fault)
{
    uint8_t *byte = &g_info.global_mem[fault.offset];
    unsigned int was = *byte;
    *byte = static_cast<uint8_t>(was ^ kFlippedBit);
    COHPROBE_REPORT("cci_self_check_inject",
                    "self-check: byte %u of the buffer changed from 0x%2x to 0x%2x in cycle %llu, for step %d\n",
                    static_cast<unsigned int>(fault.offset), was, static_cast<unsigned int>(*byte),
                    static_cast<unsigned long long>(fault.cycle), static_cast<int>(fault.step));
}

} // namespace

namespace cohprobe {

bool self_check_injection_built()
{
    return kInjectionBuilt;
}

void self_check_begin_pair(int32_t cpux, int32_t cpuy)
{
    g_this_pair = g_armed.armed && g_armed.cpux == cpux && g_armed.cpuy == cpuy;
    g_cycles_seen = 0;
}

// Each side fills once per cycle for the check of step 2 (the main process) or step 3 (the sub):
// that fill counts the cycle in its process, so that both name the same one.
void self_check_before_handover(int32_t step)
{
    if (!g_this_pair || g_info.global_mem == nullptr) {
        return;
    }
    if (step != kLastCheckedStep) {
        ++g_cycles_seen;
    }
    if (g_cycles_seen == g_armed.cycle && step == g_armed.step) {
        inject(g_armed);
    }
}

} // namespace cohprobe

extern "C" int32_t cci_arm_self_check(int32_t cpux, int32_t cpuy, uint64_t cycle, int32_t step, uint32_t offset)
{
    if (cycle == 0) {
        g_armed = {};
        return 0;
    }
    if (step < kFirstCheckedStep || step > kLastCheckedStep || offset >= kSharedMemSize) {
        COHPROBE_REPORT("cci_arm_self_check", "invalid param\n");
        return -1;
    }
    if (kInjectionBuilt) {
        g_armed = {true, cpux, cpuy, cycle, step, offset};
    }
    return 0;
}
