// The manual page cohprobe-run(1) as man renders it: without a warning, with an entry for every
// option that the runner's own --help names, with every exit status the runner gives, and with
// every value its JSON schema allows.
#include "common/stdout_capture.h"
#include "man_render.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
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
    std::set<std::string> options;
    static const std::regex long_option(R"(--[a-z]+(-[a-z]+)*)");
    for (std::sregex_iterator it(help.out.begin(), help.out.end(), long_option), end; it != end; ++it) {
        options.insert(it->str());
    }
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

// Every text value an enumeration of the schema holds (categories, outcomes, states, results).
std::set<std::string> schema_values()
{
    std::ifstream in(RUNNER_SCHEMA_PATH);
    std::stringstream text;
    text << in.rdbuf();
    std::string schema = text.str();
    std::set<std::string> values;
    static const std::regex enumeration(R"re("enum": \[([^\]]*)\])re");
    static const std::regex value(R"re("([a-z_]+)")re");
    for (std::sregex_iterator it(schema.begin(), schema.end(), enumeration), end; it != end; ++it) {
        std::string list = (*it)[1].str();
        for (std::sregex_iterator v(list.begin(), list.end(), value); v != end; ++v) {
            values.insert((*v)[1].str());
        }
    }
    return values;
}

TEST(RunnerManPage, every_value_of_the_json_schema_is_explained)
{
    std::set<std::string> values = schema_values();
    // The categories of runs, pairs and the sweep at the least.
    ASSERT_GE(values.size(), 30u);
    std::string page = run(man_command + " 2>/dev/null").out;
    for (const std::string &value : values) {
        const std::regex word("(^|[^a-z_])" + value + "([^a-z_]|$)");
        EXPECT_TRUE(std::regex_search(page, word)) << "the page does not name " << value;
    }
}

} // namespace
