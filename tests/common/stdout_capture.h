// Captures what the code under test writes to standard output (file descriptor 1).
#ifndef COHPROBE_TESTS_STDOUT_CAPTURE_H
#define COHPROBE_TESTS_STDOUT_CAPTURE_H

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace cohprobe_test {

// Runs body with fd 1 redirected to a temporary file and returns everything written meanwhile.
template <typename Body> std::string capture_stdout(Body body)
{
    (void)fflush(stdout);
    char name[] = "/tmp/cohprobe-stdout-XXXXXX";
    int file = mkstemp(name);
    if (file < 0) {
        std::abort();
    }
    (void)unlink(name);
    int saved = dup(1);
    (void)dup2(file, 1);
    body();
    (void)fflush(stdout);
    (void)dup2(saved, 1);
    (void)close(saved);
    std::string text;
    char chunk[4096];
    (void)lseek(file, 0, SEEK_SET);
    for (ssize_t got; (got = read(file, chunk, sizeof(chunk))) > 0;) {
        text.append(chunk, static_cast<size_t>(got));
    }
    (void)close(file);
    return text;
}

inline std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The report line as the library prints it, for a tag and a message already formatted.
inline std::string report_line(const std::string &tag, int line, const std::string &message)
{
    return "[L2Cache][E][" + tag + "][" + std::to_string(line) + "]" + message;
}

// Replaces the source line of every report in text by '#', so that expectations do not depend on
// where in its file a report stands: "[L2Cache][E][tag][57]msg" becomes "[L2Cache][E][tag][#]msg".
inline std::string without_line_numbers(const std::string &text)
{
    static const std::string prefix = "[L2Cache][E][";
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        size_t found = text.find(prefix, at);
        if (found == std::string::npos) {
            out.append(text, at, std::string::npos);
            break;
        }
        size_t tag_end = text.find("][", found + prefix.size());
        size_t line_end = tag_end == std::string::npos ? std::string::npos : text.find(']', tag_end + 2);
        if (line_end == std::string::npos) {
            out.append(text, at, std::string::npos);
            break;
        }
        out.append(text, at, tag_end + 2 - at);
        out.push_back('#');
        at = line_end;
    }
    return out;
}

// The lines of output, source lines masked, that contain part.
inline std::vector<std::string> lines_with(const std::string &output, const std::string &part)
{
    std::vector<std::string> found;
    for (const std::string &line : split_lines(without_line_numbers(output))) {
        if (line.find(part) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

} // namespace cohprobe_test

#endif
