// What a test program running under the rig uses to drive and observe the emulated device.
//
// Paths of nodes may be given as the program sees them ("/sys/devices/...") or relative to the
// sysfs root ("devices/..."). Functions that can fail return false (or an empty result) and leave
// a message in last_error(), which a test prints with its assertion:
//     ASSERT_TRUE(rig::set_node("devices/system/cpu/online", "0-3\n")) << rig::last_error();
#ifndef RIG_CLIENT_H
#define RIG_CLIENT_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace rig {

// True when this process sees the rig's emulated sysfs (its marker is readable).
bool inside();

// Call first in any test program that touches /sys: outside the rig it prints
// "not inside the rig: refusing to touch the host /sys" and exits with status 2. Returns the
// run's nonce.
std::string require_inside_or_die();

// RIG_FIXTURES/name: the directory of a fixture board.
std::string fixture_path(const std::string &name);
// The files the rig keeps for this run (RIG_JOURNAL and RIG_LOG).
std::string journal_path();
std::string log_path();

// Why the last call that failed did so.
const std::string &last_error();

// One control command, exactly as written to /sys/.rig/control.
bool command(const std::string &text);
// Replaces the whole device with the fixture tree at dir (absolute), or with the board name
// under RIG_FIXTURES; faults injected so far are dropped.
bool load(const std::string &dir);
bool load_fixture(const std::string &name);
// Creates or replaces a node's text, creating missing directories; not journaled.
bool set_node(const std::string &path, const std::string &text);
bool remove_node(const std::string &path);
bool make_symlink(const std::string &path, const std::string &target);
bool make_dir(const std::string &path);
// Adds one rule in the fixture rule syntax, e.g. "write-error devices/system/cpu/cpu1/online EBUSY".
bool fault(const std::string &rule);
// Takes a CPU down (online false) or brings it up as a write of 0 or 1 to its online node does
// (topology/ goes and comes back, an all-offline policy answers EBUSY), even where that node is
// read-only to programs; not journaled. Fails for a CPU the board has not, and with EBUSY for the
// last online CPU.
bool hotplug(int cpu, bool online);
bool clear_faults();
bool journal_clear();

// The node's current text, read through /sys; empty (with last_error() set) when unreadable.
std::string read_node(const std::string &path);

struct JournalEntry {
    uint64_t mono_ns = 0; // CLOCK_MONOTONIC when the device took the write
    int pid = 0;          // the writing process
    std::string path;     // "/sys/..." with every link resolved
    std::string status;   // "ok", "short:N" (N bytes kept) or "err:ERRNO" (a number)
    std::string bytes;    // what the program passed to write(), unescaped
};

// Every write the device has taken since the start or the last journal_clear(), in order.
std::vector<JournalEntry> journal();

struct LogRecord {
    std::string raw;                           // the datagram as sent
    int pid = -1;                              // PROCID of the syslog header, -1 if none
    std::string app;                           // APP-NAME of the header
    std::string sd_id;                         // the first structured-data element's id
    std::map<std::string, std::string> fields; // every structured-data parameter, unescaped
    std::string message;                       // the text after the structured data
};

// Every record sent to /dev/log so far, after making sure that each one this process has sent
// is in the log file.
std::vector<LogRecord> log_records();
// Empties the log, after the same wait.
bool log_clear();

// Parses one RFC 5424 line; a line that is not one comes back with only raw and message set.
LogRecord parse_log_record(const std::string &raw);

} // namespace rig

#endif
