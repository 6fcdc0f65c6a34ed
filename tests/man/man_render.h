// Rendering a manual page as the tests read it: man's output and status, one section's lines.
// MAN_PAGE_PATH names the page of the test program that includes this.
#ifndef COHPROBE_TESTS_MAN_MAN_RENDER_H
#define COHPROBE_TESTS_MAN_MAN_RENDER_H

#include "common/stdout_capture.h"

#include <cstdio>
#include <string>
#include <vector>

namespace man_test {

struct Finished {
    std::string out;
    int status = -1;
};

inline Finished run(const std::string &command)
{
    Finished result;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char chunk[4096];
    for (size_t got; (got = fread(chunk, 1, sizeof(chunk), pipe)) > 0;) {
        result.out.append(chunk, got);
    }
    result.status = pclose(pipe);
    return result;
}

// A fixed width and locale and none of the caller's man settings, so that the text is the same for
// whoever runs it.
inline const std::string man_command =
    std::string("env -u MANOPT -u MAN_KEEP_FORMATTING MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l ") + MAN_PAGE_PATH;

// The lines under one heading of the rendered page, up to the next heading.
inline std::vector<std::string> section(const std::string &page, const std::string &heading)
{
    std::vector<std::string> lines;
    bool inside = false;
    for (const std::string &line : cohprobe_test::split_lines(page)) {
        bool is_heading = !line.empty() && line[0] != ' ';
        if (is_heading) {
            inside = line == heading;
        } else if (inside) {
            lines.push_back(line);
        }
    }
    return lines;
}

} // namespace man_test

#endif
