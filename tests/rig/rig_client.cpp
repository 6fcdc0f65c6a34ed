/*
 * Lets a test process drive the rig and look at what it recorded. Changes go out as one-line text
 * commands written to the control node; results come back by reading sysfs nodes, the journal file
 * and the log file, whose paths are taken from environment variables. The log is filled by another
 * process, so its readers first send a marker datagram and wait until it turns up in the file.
 * Failures come back as false or an empty result, with the reason kept per thread for
 * last_error().
 */
#include "rig_client.h"

#include "journal_format.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace rig {
namespace {

constexpr char kMarker[] = "/sys/.rig/marker";
constexpr char kControl[] = "/sys/.rig/control";
constexpr char kLogSocket[] = "/dev/log";
constexpr char kSyncPrefix[] = "rig-sync ";

// Success does not clear it, so it describes a call only when that call has just failed. Being per
// thread, it must be read on the thread that made the call.
thread_local std::string error_text;

bool fail(const std::string &message)
{
    error_text = message;
    return false;
}

// Reads errno, so it has to run before any other call that may change it, close() included.
std::string errno_text(const std::string &what)
{
    return what + ": " + strerror(errno);
}

// A variable set to nothing counts as unset, so callers need to test only for an empty result.
std::string environment(const char *name)
{
    const char *value = getenv(name);
    if (value == nullptr || *value == '\0') {
        error_text = std::string(name) + " is not set: not running under the rig";
        return {};
    }
    return value;
}

// Accepts a path with or without the mount point: "devices/system/cpu" and "/devices/system/cpu"
// both become "/sys/devices/system/cpu", while a path already below /sys/ is kept. The slash in
// the test matters: "/sysfoo" becomes "/sys/sysfoo".
std::string sysfs_path(const std::string &path)
{
    if (path.rfind("/sys/", 0) == 0 || path == "/sys") {
        return path;
    }
    size_t start = path.find_first_not_of('/');
    return "/sys/" + (start == std::string::npos ? std::string() : path.substr(start));
}

// Reads until end of file instead of trusting a size from stat(), which for sysfs attributes is
// not the length of the content. After a read error *text may hold the part read so far.
bool read_file(const std::string &path, std::string *text)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return fail(errno_text("cannot open " + path));
    }
    text->clear();
    char buffer[8192];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            // The message is made before close(), which could overwrite errno.
            std::string message = errno_text("cannot read " + path);
            (void)close(fd);
            return fail(message);
        }
        if (got == 0) {
            break;
        }
        text->append(buffer, static_cast<size_t>(got));
    }
    (void)close(fd);
    return true;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            // A line still being written is not a record yet.
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The collector writes a line end inside a record as the two characters "\n".
std::string restore_line_ends(const std::string &line)
{
    std::string out;
    for (size_t i = 0; i < line.size(); ++i) {
        // A backslash followed by anything but 'n', or at the very end, is copied as it is.
        if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += line[i];
        }
    }
    return out;
}

bool send_datagram(const std::string &text)
{
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        return fail(errno_text("socket"));
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sizeof counts the terminating NUL, so the path in the address is terminated.
    memcpy(address.sun_path, kLogSocket, sizeof(kLogSocket));
    ssize_t sent =
        sendto(sock, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    // Built even when the send succeeded, because errno would not surely survive the close() that
    // follows.
    std::string message = errno_text(std::string("cannot send to ") + kLogSocket);
    (void)close(sock);
    if (sent != static_cast<ssize_t>(text.size())) {
        return fail(message);
    }
    return true;
}

// Datagrams on one socket are taken in the order they were sent, so once a marker sent now is
// in the log file, so is everything this process sent before it.
bool sync_log(std::string *log_text)
{
    static std::atomic<unsigned> counter{0};
    std::string log = environment("RIG_LOG");
    if (log.empty()) {
        return false;
    }
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    // The process id, a counter shared by all threads and the monotonic time make the token
    // unique, so a marker left in the log by an earlier call or another process cannot end the
    // wait too soon.
    std::string token = std::string(kSyncPrefix) + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" +
                        std::to_string(now.tv_sec) + "." + std::to_string(now.tv_nsec);
    if (!send_datagram(token)) {
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto pause = std::chrono::microseconds(200);
    for (;;) {
        // The whole file is read afresh each round, so on success *log_text holds everything up to
        // the marker and perhaps later records too.
        if (!read_file(log, log_text)) {
            return false;
        }
        for (const std::string &line : lines_of(*log_text)) {
            if (line == token) {
                return true;
            }
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return fail("the log collector did not write " + token + " within 20 s");
        }
        std::this_thread::sleep_for(pause);
        // The pause doubles from 200 microseconds (400, 800, up to 12800) and then stays at 20 ms:
        // a quick collector costs little waiting, a slow one few rereads.
        pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
}

// One structured-data value after its opening quote; *at ends after the closing quote.
bool parse_sd_value(const std::string &text, size_t *at, std::string *value)
{
    value->clear();
    size_t i = *at;
    while (i < text.size()) {
        char c = text[i];
        if (c == '"') {
            *at = i + 1;
            return true;
        }
        if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\' || text[i + 1] == ']')) {
            *value += text[i + 1];
            i += 2;
            continue;
        }
        *value += c;
        ++i;
    }
    // The text ended without a closing quote; *at has not moved.
    return false;
}

// The structured data from *at on; *at ends where the message begins.
bool parse_structured_data(const std::string &text, size_t *at, LogRecord *record)
{
    size_t i = *at;
    // A lone '-' stands for no structured data, leaving sd_id and fields as they were.
    if (i < text.size() && text[i] == '-') {
        *at = i + 1;
        return true;
    }
    if (i >= text.size() || text[i] != '[') {
        return false;
    }
    // Elements follow each other without a gap, as in [a x="1"][b y="2"]. The first id is kept,
    // here "a", and the parameters of all elements go into the same fields, where a repeated name
    // keeps its last value.
    while (i < text.size() && text[i] == '[') {
        ++i;
        size_t id_end = text.find_first_of(" ]", i);
        if (id_end == std::string::npos) {
            return false;
        }
        if (record->sd_id.empty()) {
            record->sd_id = text.substr(i, id_end - i);
        }
        i = id_end;
        for (;;) {
            while (i < text.size() && text[i] == ' ') {
                ++i;
            }
            if (i >= text.size()) {
                return false;
            }
            if (text[i] == ']') {
                ++i;
                break;
            }
            size_t equals = text.find('=', i);
            // A name must be followed directly by =" and the bound is checked first, so that a
            // text ending in '=' is refused without reading past it.
            if (equals == std::string::npos || equals + 1 >= text.size() || text[equals + 1] != '"') {
                return false;
            }
            std::string name = text.substr(i, equals - i);
            // Skips = and the opening quote, which is where parse_sd_value() expects to begin.
            i = equals + 2;
            std::string value;
            if (!parse_sd_value(text, &i, &value)) {
                return false;
            }
            record->fields[name] = value;
        }
    }
    *at = i;
    return true;
}

} // namespace

bool inside()
{
    std::string text;
    bool readable = read_file(kMarker, &text) && !text.empty();
    if (!readable) {
        error_text = "not inside the rig: " + error_text;
    }
    return readable;
}

// For programs that must not run on against a real /sys: without a readable, non-empty marker the
// process exits with status 2. Otherwise returns the marker's text less one final line end.
std::string require_inside_or_die()
{
    std::string text;
    if (!read_file(kMarker, &text) || text.empty()) {
        fprintf(stderr, "not inside the rig: refusing to touch the host /sys\n");
        exit(2);
    }
    if (text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

std::string fixture_path(const std::string &name)
{
    std::string root = environment("RIG_FIXTURES");
    return root.empty() ? std::string() : root + "/" + name;
}

std::string journal_path()
{
    return environment("RIG_JOURNAL");
}

std::string log_path()
{
    return environment("RIG_LOG");
}

const std::string &last_error()
{
    return error_text;
}

// The command goes out in a single write and counts as done only if all its bytes were taken. A
// refusal shows up as the errno of that write, which ends up in last_error().
bool command(const std::string &text)
{
    int fd = open(kControl, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return fail(errno_text(std::string("cannot open ") + kControl));
    }
    ssize_t wrote = write(fd, text.data(), text.size());
    std::string message = errno_text("control command '" + text + "' failed");
    (void)close(fd);
    if (wrote != static_cast<ssize_t>(text.size())) {
        return fail(message);
    }
    return true;
}

bool load(const std::string &dir)
{
    return command("load " + dir);
}

bool load_fixture(const std::string &name)
{
    std::string dir = fixture_path(name);
    // Without RIG_FIXTURES the directory is empty, and no command is sent.
    return !dir.empty() && load(dir);
}

bool set_node(const std::string &path, const std::string &text)
{
    // The path is passed on as given; only read_node() puts /sys/ in front. Everything after the
    // space following the path is the text, further blanks included.
    return command("set " + path + " " + text);
}

bool remove_node(const std::string &path)
{
    return command("remove " + path);
}

bool make_symlink(const std::string &path, const std::string &target)
{
    return command("symlink " + path + " " + target);
}

bool make_dir(const std::string &path)
{
    return command("mkdir " + path);
}

bool fault(const std::string &rule)
{
    return command("fault " + rule);
}

bool hotplug(int cpu, bool online)
{
    return command("hotplug " + std::to_string(cpu) + (online ? " 1" : " 0"));
}

bool clear_faults()
{
    return command("clear-faults");
}

bool journal_clear()
{
    return command("journal-clear");
}

// An empty result can mean an empty node or a failed read.
std::string read_node(const std::string &path)
{
    std::string text;
    if (!read_file(sysfs_path(path), &text)) {
        return {};
    }
    return text;
}

std::vector<JournalEntry> journal()
{
    std::vector<JournalEntry> entries;
    std::string path = journal_path();
    std::string text;
    if (path.empty() || !read_file(path, &text)) {
        return entries;
    }
    for (const std::string &line : lines_of(text)) {
        // <ns> <pid> <path> <status> <bytes>; bytes may be empty but its separator is there.
        size_t cuts[4];
        size_t from = 0;
        bool complete = true;
        // Finds the four separators. In "123 45 a/b 0 x" they are at 3, 6, 10 and 12, so the path
        // is the three characters from 7 and the bytes start at 13.
        for (size_t &cut : cuts) {
            cut = line.find(' ', from);
            if (cut == std::string::npos) {
                complete = false;
                break;
            }
            from = cut + 1;
        }
        if (!complete) {
            // A bad line is skipped and noted in last_error(), while the entries around it are
            // still returned.
            fail("malformed journal line: " + line);
            continue;
        }
        JournalEntry entry;
        entry.mono_ns = strtoull(line.substr(0, cuts[0]).c_str(), nullptr, 10);
        entry.pid = atoi(line.substr(cuts[0] + 1, cuts[1] - cuts[0] - 1).c_str());
        entry.path = line.substr(cuts[1] + 1, cuts[2] - cuts[1] - 1);
        entry.status = line.substr(cuts[2] + 1, cuts[3] - cuts[2] - 1);
        // Taken to the end of the line, so spaces among the bytes survive. With nothing after the
        // last separator, substr() starts at the line's end and gives an empty string.
        entry.bytes = unescape_bytes(line.substr(cuts[3] + 1));
        entries.push_back(std::move(entry));
    }
    return entries;
}

// A text that does not parse comes back whole as the message. Parsing fills a second record, so a
// failure halfway leaks no partial fields into the result. For "<14>1 T host app 77 - - hello" the
// app is "app", the pid 77 and the message "hello".
LogRecord parse_log_record(const std::string &raw)
{
    LogRecord record;
    record.raw = raw;
    record.message = raw;
    // <PRI>VERSION TIMESTAMP HOSTNAME APP-NAME PROCID MSGID STRUCTURED-DATA [MSG]
    std::string header[6];
    size_t at = 0;
    for (std::string &field : header) {
        size_t space = raw.find(' ', at);
        if (space == std::string::npos) {
            return record;
        }
        field = raw.substr(at, space - at);
        at = space + 1;
    }
    if (header[0].empty() || header[0][0] != '<' || header[0].find('>') == std::string::npos) {
        return record;
    }
    LogRecord parsed;
    parsed.raw = raw;
    parsed.app = header[3];
    char *end = nullptr;
    long pid = strtol(header[4].c_str(), &end, 10);
    // The whole field must be a number; "-" converts nothing and gives -1. The test for empty is
    // needed because strtol() also stops at the NUL of an empty field.
    parsed.pid = (!header[4].empty() && *end == '\0') ? static_cast<int>(pid) : -1;
    if (!parse_structured_data(raw, &at, &parsed)) {
        return record;
    }
    if (at < raw.size() && raw[at] == ' ') {
        ++at;
    }
    parsed.message = raw.substr(at);
    static constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
    // A UTF-8 message may begin with a byte order mark; its three bytes are dropped so that texts
    // compare equal with or without it.
    if (parsed.message.rfind(kByteOrderMark, 0) == 0) {
        parsed.message.erase(0, 3);
    }
    return parsed;
}

std::vector<LogRecord> log_records()
{
    std::vector<LogRecord> records;
    std::string text;
    if (!sync_log(&text)) {
        return records;
    }
    for (const std::string &line : lines_of(text)) {
        // Markers, from this call or earlier ones, are part of the file but not records. An empty
        // result may also mean that the sync failed.
        if (line.rfind(kSyncPrefix, 0) == 0) {
            continue;
        }
        records.push_back(parse_log_record(restore_line_ends(line)));
    }
    return records;
}

bool log_clear()
{
    std::string text;
    // Waits until what was sent earlier is in the file; a record still queued would otherwise be
    // written after the truncation and show up as new.
    if (!sync_log(&text)) {
        return false;
    }
    std::string log = log_path();
    int fd = open(log.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        return fail(errno_text("cannot truncate " + log));
    }
    (void)close(fd);
    return true;
}

} // namespace rig
