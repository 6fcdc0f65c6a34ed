// The manual page cohprobe-run(1) as man renders it: without a warning, with an entry for every
// option that the runner's own --help names, and with every exit status the runner gives.
#include "common/stdout_capture.h"
#include "man_render.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using man_test::Finished;
using man_test::man_command;
using man_test::run;
using man_test::section;

// The tag goes into the pattern unescaped, so it must hold no regex characters. It has to be
// followed by a space or the end of the line, so "1" does not match an entry "10".
bool has_entry(const std::vector<std::string> &lines, const std::string &tag)
{
    const std::regex entry("^       " + tag + "( .*)?$");
    for (const std::string &line : lines) {
        if (std::regex_match(line, entry)) {
            return true;
        }
    }
    return false;
}

TEST(RunnerManPage, renders_without_any_warning)
{
    // The order of the redirections matters: standard error is sent to the pipe first, then
    // standard output is dropped. Reversed, both would be lost.
    Finished warnings = run(man_command + " 2>&1 >/dev/null");
    ASSERT_EQ(warnings.status, 0);
    EXPECT_EQ(warnings.out, "");
    Finished page = run(man_command + " 2>/dev/null");
    ASSERT_EQ(page.status, 0);
    EXPECT_NE(page.out.find("COHPROBE-RUN(1)"), std::string::npos) << page.out;
}

TEST(RunnerManPage, every_option_of_the_help_has_an_entry_of_its_own)
{
    Finished help = run(std::string(COHPROBE_RUN_PATH) + " --help");
    // A set, because the help may name an option more than once.
    std::set<std::string> options;
    static const std::regex long_option(R"(--[a-z]+)");
    for (std::sregex_iterator it(help.out.begin(), help.out.end(), long_option), end; it != end; ++it) {
        options.insert(it->str());
    }
    // Without this floor, a help text that came back empty would leave the loop below nothing to
    // check and the test would pass.
    ASSERT_GE(options.size(), 7u) << help.out;
    std::vector<std::string> entries = section(run(man_command + " 2>/dev/null").out, "OPTIONS");
    for (const std::string &option : options) {
        EXPECT_TRUE(has_entry(entries, option)) << "no entry for " << option;
    }
}

TEST(RunnerManPage, every_exit_status_has_an_entry)
{
    std::vector<std::string> entries = section(run(man_command + " 2>/dev/null").out, "EXIT STATUS");
    // This list is kept by hand, so a new exit status has to be added here to be checked.
    for (const char *status : {"0", "1", "2", "4"}) {
        EXPECT_TRUE(has_entry(entries, status)) << "no entry for " << status;
    }
}

} // namespace
