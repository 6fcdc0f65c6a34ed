// The manual page cohprobe(1) as man renders it: without a warning, and naming every argument of
// the command's own usage lines in its synopsis and its list of arguments.
#include "common/stdout_capture.h"
#include "man_render.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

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

// man exits with 0 even when groff warned: the warnings are only text on standard error.
TEST(ManPage, renders_without_any_warning)
{
    Finished warnings = run(man_command + " 2>&1 >/dev/null");
    ASSERT_EQ(warnings.status, 0);
    EXPECT_EQ(warnings.out, "");
    Finished page = run(man_command + " 2>/dev/null");
    ASSERT_EQ(page.status, 0);
    EXPECT_NE(page.out.find("COHPROBE(1)"), std::string::npos) << page.out;
}

// The bracketed names of the command's usage lines, in the order they first appear there.
std::vector<std::string> usage_arguments()
{
    Finished usage = run(std::string(COHPROBE_COMMAND_PATH) + " 2>&1");
    std::vector<std::string> names;
    std::set<std::string> seen;
    static const std::regex bracketed(R"(\[([a-z]+)\])");
    for (std::sregex_iterator it(usage.out.begin(), usage.out.end(), bracketed), end; it != end; ++it) {
        if (seen.insert((*it)[1]).second) {
            names.push_back((*it)[1]);
        }
    }
    return names;
}

TEST(ManPage, the_synopsis_names_the_usage_arguments_in_their_order)
{
    std::vector<std::string> names = usage_arguments();
    ASSERT_FALSE(names.empty());
    std::string expected = "cohprobe";
    for (const std::string &name : names) {
        expected += " " + name;
    }
    std::vector<std::string> synopsis = section(run(man_command + " 2>/dev/null").out, "SYNOPSIS");
    ASSERT_FALSE(synopsis.empty());
    EXPECT_EQ(synopsis[0], "       " + expected);
}

TEST(ManPage, every_usage_argument_has_an_entry_of_its_own)
{
    std::vector<std::string> names = usage_arguments();
    ASSERT_FALSE(names.empty());
    std::vector<std::string> arguments = section(run(man_command + " 2>/dev/null").out, "ARGUMENTS");
    for (const std::string &name : names) {
        // An entry's tag starts a line at the section's indent, followed by its text or alone.
        const std::regex entry("^       " + name + "( .*)?$");
        bool found = false;
        for (const std::string &line : arguments) {
            found = found || std::regex_match(line, entry);
        }
        EXPECT_TRUE(found) << "no entry for " << name;
    }
}

// The page's own date and the version it describes, as man shows them in the footer line.
TEST(ManPage, the_footer_names_the_version_and_a_date)
{
    std::vector<std::string> lines = cohprobe_test::split_lines(run(man_command + " 2>/dev/null").out);
    while (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    ASSERT_FALSE(lines.empty());
    const std::regex footer(std::string(R"(^cohprobe )") + COHPROBE_VERSION +
                            R"( +20[0-9][0-9]-[01][0-9]-[0-3][0-9] +COHPROBE\(1\)$)");
    EXPECT_TRUE(std::regex_match(lines.back(), footer)) << lines.back();
}

TEST(ManPage, says_where_to_report_faults_and_what_else_to_read)
{
    std::string page = run(man_command + " 2>/dev/null").out;
    for (const char *heading : {"REPORTING BUGS", "SEE ALSO"}) {
        std::vector<std::string> text = section(page, heading);
        bool has_text = false;
        for (const std::string &line : text) {
            has_text = has_text || line.find_first_not_of(' ') != std::string::npos;
        }
        EXPECT_TRUE(has_text) << "no section " << heading;
    }
}

} // namespace
