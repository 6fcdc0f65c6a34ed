#include "node_rules.h"

#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <utility>

namespace rig {
namespace {

struct ErrnoName {
    const char *name;
    int value;
};

// The errors a sysfs attribute or its driver plausibly returns.
constexpr ErrnoName kErrnoNames[] = {
    {"EPERM", EPERM},     {"ENOENT", ENOENT}, {"EINTR", EINTR},           {"EIO", EIO},
    {"ENXIO", ENXIO},     {"E2BIG", E2BIG},   {"EBADF", EBADF},           {"EAGAIN", EAGAIN},
    {"ENOMEM", ENOMEM},   {"EACCES", EACCES}, {"EFAULT", EFAULT},         {"EBUSY", EBUSY},
    {"EEXIST", EEXIST},   {"ENODEV", ENODEV}, {"ENOTDIR", ENOTDIR},       {"EISDIR", EISDIR},
    {"EINVAL", EINVAL},   {"ENFILE", ENFILE}, {"EMFILE", EMFILE},         {"ENOSPC", ENOSPC},
    {"EROFS", EROFS},     {"ERANGE", ERANGE}, {"ENODATA", ENODATA},       {"ETIMEDOUT", ETIMEDOUT},
    {"ENOTSUP", ENOTSUP}, {"ENOSYS", ENOSYS}, {"EOPNOTSUPP", EOPNOTSUPP}, {"EOVERFLOW", EOVERFLOW},
};

// The words are views into text, so they are valid only as long as the caller's buffer. Runs of
// blanks give no empty words, and '\r' counts as a blank, so a line ending in CR LF parses like
// any other.
std::vector<std::string_view> split_words(std::string_view text)
{
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
            ++i;
        }
        size_t start = i;
        while (i < text.size() && !(text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
            ++i;
        }
        if (i > start) {
            words.push_back(text.substr(start, i - start));
        }
    }
    return words;
}

// The whole word must be a number from 0 to the largest int: "12x", "+3", "-1" and an overflowing
// number all fail. After a failure *value may still have been changed ("12x" leaves 12), so use it
// only on true.
bool parse_count(std::string_view text, int *value)
{
    auto [end, result] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return result == std::errc() && end == text.data() + text.size() && *value >= 0;
}

} // namespace

int parse_errno(std::string_view text)
{
    int value = 0;
    if (parse_count(text, &value)) {
        // Zero means no error and cannot be injected, so "0" is refused like an unknown name.
        return value > 0 ? value : -1;
    }
    for (const ErrnoName &known : kErrnoNames) {
        if (text == known.name) {
            return known.value;
        }
    }
    return -1;
}

bool parse_rule(std::string_view text, NodeRule *rule, std::string *error)
{
    static constexpr std::pair<std::string_view, RuleKind> kinds[] = {
        {"readonly", RuleKind::readonly},
        {"open-error", RuleKind::open_error},
        {"read-error", RuleKind::read_error},
        {"write-error", RuleKind::write_error},
        {"short-write", RuleKind::short_write},
        {"hotplug-after", RuleKind::hotplug_after},
        {"refuse-inverted-limits", RuleKind::refuse_inverted_limits},
    };
    std::vector<std::string_view> words = split_words(text);
    if (words.empty()) {
        *error = "empty rule";
        return false;
    }
    const RuleKind *kind = nullptr;
    for (const auto &[name, value] : kinds) {
        if (words[0] == name) {
            kind = &value;
        }
    }
    if (kind == nullptr) {
        *error = "unknown rule '" + std::string(words[0]) + "'";
        return false;
    }
    if (*kind == RuleKind::hotplug_after) {
        NodeRule parsed;
        parsed.kind = *kind;
        if (words.size() != 5) {
            *error = "rule 'hotplug-after' takes a glob, a write count, a CPU and 0 or 1";
            return false;
        }
        parsed.pattern = std::string(words[1]);
        if (!parse_count(words[2], &parsed.value) || parsed.value == 0) {
            *error = "bad write count '" + std::string(words[2]) + "'";
            return false;
        }
        if (!parse_count(words[3], &parsed.cpu)) {
            *error = "bad CPU '" + std::string(words[3]) + "'";
            return false;
        }
        if (words[4] != "0" && words[4] != "1") {
            *error = "bad CPU state '" + std::string(words[4]) + "'";
            return false;
        }
        parsed.online = words[4] == "1";
        *rule = std::move(parsed);
        return true;
    }
    bool takes_value =
        *kind == RuleKind::open_error || *kind == RuleKind::write_error || *kind == RuleKind::short_write;
    size_t expected = takes_value ? 3 : 2;
    if (words.size() != expected) {
        *error = "rule '" + std::string(words[0]) + "' takes " + (takes_value ? "a glob and a value" : "one glob");
        return false;
    }
    NodeRule parsed;
    parsed.kind = *kind;
    parsed.pattern = std::string(words[1]);
    if (*kind == RuleKind::short_write) {
        if (!parse_count(words[2], &parsed.value)) {
            *error = "bad byte count '" + std::string(words[2]) + "'";
            return false;
        }
    } else if (takes_value) {
        parsed.value = parse_errno(words[2]);
        if (parsed.value <= 0) {
            *error = "bad errno '" + std::string(words[2]) + "'";
            return false;
        }
    }
    *rule = std::move(parsed);
    return true;
}

std::vector<NodeRule> parse_rule_file(std::string_view text, const std::string &name)
{
    std::vector<NodeRule> rules;
    size_t line_number = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(start, end - start);
        // Steps over the line end. For a last line without one, start becomes text.size() + 1,
        // which ends the loop just the same.
        start = end + 1;
        // Counted before blank lines and comments are skipped, so the number in an error is the
        // line's place in the file.
        ++line_number;
        std::vector<std::string_view> words = split_words(line);
        // The first word is tested, not the first character, so an indented '#' starts a comment
        // too. A '#' after a rule is just one more word and fails the word count.
        if (words.empty() || words[0].front() == '#') {
            continue;
        }
        NodeRule rule;
        std::string error;
        if (!parse_rule(line, &rule, &error)) {
            throw std::runtime_error(name + ":" + std::to_string(line_number) + ": " + error);
        }
        rules.push_back(std::move(rule));
    }
    return rules;
}

} // namespace rig
