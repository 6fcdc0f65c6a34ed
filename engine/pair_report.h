// What a pair test makes known of itself while it runs and when it ends: its CPUs, its start, its
// cycles, its outcome and the first byte that differed. The record lives in memory shared with
// the processes that need it: the sub process finds a mismatch that the main process reports,
// and a multi-pair run reads the record of a pair process that it stopped or that died.
#ifndef COHPROBE_ENGINE_PAIR_REPORT_H
#define COHPROBE_ENGINE_PAIR_REPORT_H

#include "base/published_record.h"
#include "cohprobe.h"

#include <stdint.h>
#include <sys/time.h>

namespace cohprobe {

enum class pair_report_state : int32_t {
    empty = 0,
    set_up = 1,  // CPUs known, no cycle yet
    cycling = 2, // start stamped, cycles counted at every time check
    ended = 3,   // final figures written
};

// Written by one process at a time (the mismatch by whichever side found it), read by others
// once the writer has ended or, for live figures, at any moment: each field is published on its
// own.
struct pair_report {
    published<int32_t> state;
    published<int32_t> cpux;
    published<int32_t> cpuy;
    published<int32_t> fail_step;
    published<int32_t> passed;   // cci_main's result was 0
    published<int32_t> category; // CCI_PAIR_CATEGORY_...
    published<uint64_t> cycles;
    published<int64_t> start_usec; // on the monotonic clock, as the run time is
    published<int64_t> elapsed_usec;
    published<int32_t> mismatch_seen;
    published<uint32_t> mismatch_offset;
    published<uint32_t> expected;
    published<uint32_t> found;
};

// cci_main's side: opened before the fork, so that the sub process inherits it; closed after the
// teardown, when the call's figures are final. sink is where the call reports: null, and the call
// makes a record of its own, shared with its sub process only; a multi-pair run gives each pair
// process the pair's slot in memory it shares with them.
void pair_report_open(int32_t cpux, int32_t cpuy, pair_report *sink);
void pair_report_started(int64_t start_usec);
void pair_report_cycles(uint64_t cycles);
// The first differing byte of the test; async-signal-safe, called in the handlers.
void pair_report_mismatch(uint32_t offset, uint8_t expected, uint8_t found);
// What ended the test, as the sub process knows it before it ends (it could not pin itself or
// install its handlers); the main process, which sees only that its sub ended, keeps it.
void pair_report_sub_failed(int32_t category);
// category: what ended a failed test as the main process knows it (CCI_PAIR_CATEGORY_...).
void pair_report_close(uint64_t cycles, int64_t elapsed_usec, int32_t fail_step, bool passed, int32_t category);

// Whether the record's pair test has begun its cycles (or ended them), and whether it has ended
// with its verdict.
bool pair_report_cycling(const pair_report &report);
bool pair_report_ended(const pair_report &report);

// The figures of a record as the public record carries them. The outcome is the record's own
// (passed or failed) once it has ended, running before; elapsed_usec of a record that never ended
// is measured from its start until now.
void pair_report_read(const pair_report &report, cci_pair_figures &figures);

} // namespace cohprobe

#endif
