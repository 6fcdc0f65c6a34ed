// Runs a fuzz target over recorded inputs, without libFuzzer: every file named on the command line
// and every file in a directory named there. The test suite replays the regression inputs and the
// seed corpus of each target with it, in every build of the suite.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

bool replay_file(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fprintf(stderr, "replaying %s (%zu bytes)\n", path.c_str(), bytes.size());
    // A copy of exactly the input's size, so that a read past its end is caught by ASan.
    std::vector<uint8_t> input(bytes.begin(), bytes.end());
    static uint8_t no_bytes;
    LLVMFuzzerTestOneInput(input.empty() ? &no_bytes : input.data(), input.size());
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    size_t replayed = 0;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path arg(argv[i]);
        std::error_code error;
        if (std::filesystem::is_directory(arg, error)) {
            std::vector<std::filesystem::path> files;
            for (const auto &entry : std::filesystem::directory_iterator(arg, error)) {
                if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') {
                    files.push_back(entry.path());
                }
            }
            std::sort(files.begin(), files.end());
            for (const auto &file : files) {
                if (!replay_file(file)) {
                    return 1;
                }
                ++replayed;
            }
        } else if (std::filesystem::exists(arg, error)) {
            if (!replay_file(arg)) {
                return 1;
            }
            ++replayed;
        } else {
            fprintf(stderr, "no such input: %s\n", argv[i]);
            return 1;
        }
    }
    fprintf(stderr, "replayed %zu inputs\n", replayed);
    // Nothing to replay means the test lost its inputs, not that they passed.
    return replayed == 0 ? 1 : 0;
}
