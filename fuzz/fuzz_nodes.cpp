// The node operations of the fuzz builds (see fuzz_nodes.h). Writes are accepted and dropped for
// nodes that exist, so that code which writes before or after it parses keeps going.
#include "fuzz_nodes.h"

#include "base/node.h"
#include "cohprobe.h"

#include <cerrno>
#include <cstring>

namespace {

// Answers the library's node calls from a fixed table of path-suffix rules: serve and fail_reads
// append rules through add, and the existence, write and read calls look a path up through find.
// The table and the read counter are shared by the whole process without a lock. A target resets
// them before serving each input, otherwise rules left from the previous input would match first
// and use up slots.
constexpr size_t kMaxRules = 8;
constexpr size_t kMaxSuffix = 96;
// Longer than any kernel attribute the library reads (page-sized), so that a read may be cut.
constexpr size_t kMaxContent = 8192;

struct rule {
    char suffix[kMaxSuffix];
    unsigned char content[kMaxContent];
    size_t size;
    bool fails;
};

rule g_rules[kMaxRules];
size_t g_rule_count = 0;
size_t g_reads = 0;

bool ends_with(const char *path, const char *suffix)
{
    size_t path_length = strlen(path);
    size_t suffix_length = strlen(suffix);
    // The length test comes first so that the subtraction cannot point before the start of path.
    // An empty suffix compares zero bytes and so matches.
    return suffix_length <= path_length && memcmp(path + path_length - suffix_length, suffix, suffix_length) == 0;
}

const rule *find(const char *path)
{
    for (size_t i = 0; i < g_rule_count; ++i) {
        if (ends_with(path, g_rules[i].suffix)) {
            return &g_rules[i];
        }
    }
    return nullptr;
}

rule *add(const char *suffix)
{
    // A suffix may have at most 95 characters, which leaves room for the NUL that strcpy writes.
    // The callers drop a rule that gets no slot.
    if (g_rule_count == kMaxRules || strlen(suffix) >= kMaxSuffix) {
        return nullptr;
    }
    rule *added = &g_rules[g_rule_count++];
    strcpy(added->suffix, suffix);
    // reset only zeroes the count, so a reused slot still holds its old size and failure mark
    // until they are cleared here.
    added->size = 0;
    added->fails = false;
    return added;
}

} // namespace

namespace fuzz_nodes {

void reset()
{
    g_rule_count = 0;
    g_reads = 0;
}

void serve(const char *suffix, const void *data, size_t size)
{
    rule *added = add(suffix);
    if (added != nullptr) {
        added->size = size < kMaxContent ? size : kMaxContent;
        // An empty input may come with a null data pointer, which memcpy must not be given even
        // for zero bytes.
        if (added->size != 0) {
            memcpy(added->content, data, added->size);
        }
    }
}

void serve_text(const char *suffix, const char *text)
{
    serve(suffix, text, strlen(text));
}

// Both references are advanced, so the caller goes on with the payload alone: the bytes '1' '4'
// '2' (0x31 is odd) choose devfreq and leave "42" with size 2.
bool serve_for_backend(const uint8_t *&data, size_t &size, const char *cpufreq_suffix, const char *devfreq_suffix)
{
    bool devfreq = (data[0] & 1) != 0;
    data += 1;
    size -= 1;
    reset();
    serve(devfreq ? devfreq_suffix : cpufreq_suffix, data, size);
    return devfreq;
}

void fail_reads(const char *suffix)
{
    rule *added = add(suffix);
    if (added != nullptr) {
        added->fails = true;
    }
}

size_t read_count()
{
    return g_reads;
}

} // namespace fuzz_nodes

extern "C" bool is_node_existed(const char *path)
{
    return path != nullptr && find(path) != nullptr;
}

int cohprobe::write_node_error(const char *path, const void *data, int32_t count)
{
    if (path == nullptr || data == nullptr || count < 0) {
        return EINVAL;
    }
    return find(path) == nullptr ? ENOENT : 0;
}

extern "C" int32_t write_node(const char *path, const void *data, int32_t count)
{
    return cohprobe::write_node_error(path, data, count) == 0 ? 0 : -1;
}

extern "C" int32_t write_str_to_node(const char *path, const char *text)
{
    if (text == nullptr) {
        return -1;
    }
    return write_node(path, text, static_cast<int32_t>(strlen(text)));
}

int cohprobe::read_node_error(const char *path, void *buf, int32_t count, int32_t &bytes)
{
    bytes = -1;
    if (path == nullptr || buf == nullptr || count < 0) {
        return EINVAL;
    }
    const rule *found = find(path);
    ++g_reads;
    if (found == nullptr) {
        return ENOENT;
    }
    if (found->fails) {
        return EIO;
    }
    // Like one read(2): at most count bytes, no terminator added.
    size_t size = found->size < static_cast<size_t>(count) ? found->size : static_cast<size_t>(count);
    memcpy(buf, found->content, size);
    bytes = static_cast<int32_t>(size);
    return 0;
}

extern "C" int32_t read_node(const char *path, void *buf, int32_t count)
{
    int32_t bytes = -1;
    (void)cohprobe::read_node_error(path, buf, count, bytes);
    return bytes;
}
