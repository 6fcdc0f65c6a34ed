// The library as host programs see it: record layouts from a C host, and one main shared by the
// command and the library.
#include "cohprobe.h"
#include "common/stdout_capture.h"
#include "rig/rig_client.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>

#include <cstddef>
#include <cstdio>
#include <map>
#include <string>

namespace {

// The shared library's own reports go to the rig's log socket.
const std::string rig_nonce = rig::require_inside_or_die();

// Collects only the standard output of a shell command. The exit status is dropped, so a caller
// that needs it, or standard error, must ask for it within the command itself. A pipe that cannot
// be opened gives an empty string.
std::string run(const std::string &command)
{
    std::string text;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return text;
    }
    char chunk[1024];
    // Appending by count keeps the last, shorter chunk exact; the chunk has no terminating null.
    for (size_t got; (got = fread(chunk, 1, sizeof(chunk), pipe)) > 0;) {
        text.append(chunk, got);
    }
    (void)pclose(pipe);
    return text;
}

// Turns the C host's output into a map from label to the rest of the line: "cci_stats.cycles 0 8"
// would give the key "cci_stats.cycles" and the value "0 8".
std::map<std::string, std::string> c_host_view()
{
    std::map<std::string, std::string> view;
    for (const std::string &line : cohprobe_test::split_lines(run(C_HOST_PATH))) {
        size_t space = line.find(' ');
        // Without a space, find gives npos and npos + 1 wraps to 0, so the whole line becomes both
        // key and value and nothing throws.
        view[line.substr(0, space)] = line.substr(space + 1);
    }
    return view;
}

// Builds the same "offset size" text as the host's SHOW, but with the C++ compiler's numbers.
#define LAYOUT(type, field) std::to_string(offsetof(type, field)) + " " + std::to_string(sizeof(type::field))

TEST(InterfaceTest, a_c_host_sees_the_records_as_the_library_lays_them_out)
{
    auto view = c_host_view();
    EXPECT_EQ(view["sizeof.cpu_topo_config"], std::to_string(sizeof(cpu_topo_config)));
    EXPECT_EQ(view["cpu_topo_config.has_cluster"], LAYOUT(cpu_topo_config, has_cluster));
    EXPECT_EQ(view["cpu_topo_config.coreid_start"], LAYOUT(cpu_topo_config, coreid_start));
    EXPECT_EQ(view["cpu_topo_config.core_num"], LAYOUT(cpu_topo_config, core_num));
    EXPECT_EQ(view["cpu_topo_config.cci_pair_num"], LAYOUT(cpu_topo_config, cci_pair_num));
    EXPECT_EQ(view["cpu_topo_config.cci_pair_x"], LAYOUT(cpu_topo_config, cci_pair_x));
    EXPECT_EQ(view["cpu_topo_config.cci_pair_y"], LAYOUT(cpu_topo_config, cci_pair_y));
    EXPECT_EQ(view["sizeof.cci_stats"], std::to_string(sizeof(cci_stats)));
    EXPECT_EQ(view["cci_stats.cycles"], LAYOUT(cci_stats, cycles));
    EXPECT_EQ(view["cci_stats.elapsed_usec"], LAYOUT(cci_stats, elapsed_usec));
    EXPECT_EQ(view["cci_stats.fail_step"], LAYOUT(cci_stats, fail_step));
    EXPECT_EQ(view["sizeof.platform_config"], std::to_string(sizeof(platform_config)));
    EXPECT_EQ(view["platform_config.cfg_value"], LAYOUT(platform_config, cfg_value));
    EXPECT_EQ(view["platform_config.dvfs_delay_us"], LAYOUT(platform_config, dvfs_delay_us));
    // The field order and types the record is read with: 3 bytes, then 32-bit words from offset 4.
    EXPECT_EQ(view["cpu_topo_config.coreid_start"], "4 12");
    EXPECT_EQ(view["cpu_topo_config.cci_pair_y"], "44 12");
    EXPECT_EQ(view["sizeof.cpu_topo_config"], "56");
    EXPECT_EQ(view["enum"], "0 1 2 3 4 5");
    // The values a host finds in the shared library before anything ran.
    EXPECT_EQ(view["builtin"], "1 1 1 | 0 4 7 | 4 3 1 | 3 | 0 1 2 | 3 4 5");
    EXPECT_EQ(view["platform_config"], "4194304 200000");
    // The storm's figures as the header gives their offsets.
    EXPECT_EQ(view["sizeof.dvfs_storm_policy_figures"], "72");
    EXPECT_EQ(view["dvfs_storm_policy_figures.kernel_transitions"], "24 8");
    EXPECT_EQ(view["dvfs_storm_policy_figures.first_cpu"], "32 4");
    EXPECT_EQ(view["dvfs_storm_policy_figures.result"], "68 4");
    EXPECT_EQ(view["sizeof.dvfs_storm_figures"], "608");
    EXPECT_EQ(view["dvfs_storm_figures.elapsed_usec"], "16 8");
    EXPECT_EQ(view["dvfs_storm_figures.policies"], "24 576");
    EXPECT_EQ(view["dvfs_storm_figures.temp_highest"], "604 4");
    // What a multi-pair run stressed, as the header gives the offsets.
    EXPECT_EQ(view["sizeof.cci_domain_policy_figures"], "20");
    EXPECT_EQ(view["cci_domain_policy_figures.swept"], "8 4");
    EXPECT_EQ(view["cci_domain_policy_figures.refused_writes"], "16 4");
    EXPECT_EQ(view["sizeof.cci_domain_cluster_figures"], "16");
    EXPECT_EQ(view["cci_domain_cluster_figures.policy_count"], "12 4");
    EXPECT_EQ(view["sizeof.cci_domain_figures"], "240");
    EXPECT_EQ(view["cci_domain_figures.idle"], "12 4");
    EXPECT_EQ(view["cci_domain_figures.policies_not_kept"], "24 4");
    EXPECT_EQ(view["cci_domain_figures.clusters"], "32 48");
    EXPECT_EQ(view["cci_domain_figures.policies"], "80 160");
}

TEST(InterfaceTest, the_command_has_no_main_of_its_own)
{
    std::string symbols = run(std::string("nm ") + COHPROBE_COMMAND_PATH);
    bool undefined_main = false;
    bool defined_main = false;
    for (const std::string &line : cohprobe_test::split_lines(symbols)) {
        // The leading space keeps out names such as __libc_start_main. The size check comes first
        // because size() - 5 would wrap on a shorter line.
        if (line.size() >= 6 && line.compare(line.size() - 5, 5, " main") == 0) {
            (line.find(" U main") != std::string::npos ? undefined_main : defined_main) = true;
        }
    }
    // Both checks are needed: if nm printed nothing, the second one alone would pass.
    EXPECT_TRUE(undefined_main) << symbols;
    EXPECT_FALSE(defined_main) << symbols;
}

TEST(InterfaceTest, the_library_main_and_the_command_run_the_same_code)
{
    const std::string usage = "usage: cohprobe [pressure] [cpux] [cpuy] [runtime]\n"
                              "[pressure] - 0:off 1:on\n"
                              "[cpux]     - 0~3\n"
                              "[cpuy]     - 4~7\n"
                              "[runtime] -  How many seconds the test should run.\n"
                              "\n"
                              "When pressure is 1, cpux and cpuy has no usage.\n";
    // The shell appends the status because run() discards it. An exit status keeps only the low 8
    // bits, so the -1 seen below from the direct call shows up here as 255.
    EXPECT_EQ(run(std::string(COHPROBE_COMMAND_PATH) + " 2>&1; echo status=$?"), usage + "status=255\n");

    // RTLD_NOW makes an unresolved function fail here rather than at its first call, and
    // RTLD_LOCAL keeps the library's main out of the global symbol scope.
    void *library = dlopen(COHPROBE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto library_main = reinterpret_cast<int (*)(int, char **)>(dlsym(library, "main"));
    ASSERT_NE(library_main, nullptr);
    // argv takes non-const pointers, so the name is a writable array and not a string literal.
    char program[] = "host";
    char *argv[] = {program, nullptr};
    int result = 0;
    EXPECT_EQ(cohprobe_test::capture_stdout([&] { result = library_main(1, argv); }), usage);
    EXPECT_EQ(result, -1);
    (void)dlclose(library);
}

TEST(InterfaceTest, the_shared_librarys_records_carry_its_build_id_as_module)
{
    // readelf prints the build id as hex digits: "Build ID: 3f2a..."
    std::string notes = run(std::string("readelf -n ") + COHPROBE_LIBRARY_PATH);
    size_t at = notes.find("Build ID: ");
    ASSERT_NE(at, std::string::npos) << notes;
    // Skips the 10 characters of "Build ID: " and takes 8 digits, the first four bytes of the id.
    // For example, 3f2a9c01 becomes 0x3F2A9C01: the loop raises the x as well, so it is put back
    // afterwards.
    std::string expected = "0x" + notes.substr(at + 10, 8);
    for (char &c : expected) {
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    expected[1] = 'x';

    void *library = dlopen(COHPROBE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto library_read_node = reinterpret_cast<int32_t (*)(const char *, void *, int32_t)>(dlsym(library, "read_node"));
    ASSERT_NE(library_read_node, nullptr);
    // Emptying the log just before the call lets the count below stand for this one call.
    ASSERT_TRUE(rig::log_clear());
    char buffer[4];
    (void)cohprobe_test::capture_stdout([&] { EXPECT_EQ(library_read_node(nullptr, buffer, 3), -1); });
    auto records = rig::log_records();
    // Must stop the test on a mismatch, since records[0] is read next.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].fields.at("module"), expected);
    EXPECT_NE(records[0].fields.at("offset"), "");
    (void)dlclose(library);
}

// The readers of a multi-pair run's records: a null pointer is reported under the reader's name,
// and before any run there is nothing to give, without a report.
TEST(InterfaceTest, the_run_records_readers_refuse_a_null_pointer_and_give_nothing_before_a_run)
{
    ASSERT_TRUE(rig::log_clear());
    cci_pressure_figures pressure = {};
    cci_domain_figures domains = {};
    std::string before_any_run = cohprobe_test::capture_stdout([&] {
        EXPECT_EQ(get_cci_pressure_figures(&pressure), -1);
        EXPECT_EQ(get_cci_domain_figures(&domains), -1);
    });
    EXPECT_EQ(before_any_run, "");
    std::string null_pressure = cohprobe_test::capture_stdout([] { EXPECT_EQ(get_cci_pressure_figures(nullptr), -1); });
    std::string null_domains = cohprobe_test::capture_stdout([] { EXPECT_EQ(get_cci_domain_figures(nullptr), -1); });
    EXPECT_NE(null_pressure.find("[get_cci_pressure_figures]"), std::string::npos) << null_pressure;
    EXPECT_NE(null_pressure.find("invalid param"), std::string::npos) << null_pressure;
    EXPECT_NE(null_domains.find("[get_cci_domain_figures]"), std::string::npos) << null_domains;
    EXPECT_NE(null_domains.find("invalid param"), std::string::npos) << null_domains;
    EXPECT_EQ(rig::log_records().size(), 2u);
}

} // namespace
