/*
 * Returns the text of a board's discovery fixture unchanged, or a parenthesised line with the path
 * if the file cannot be opened.
 */
#include "common/board_files.h"

#include "rig/rig_client.h"

#include <fstream>
#include <sstream>

namespace cohprobe_test {

std::string expected_discovery(const std::string &board)
{
    std::string path = rig::fixture_path(board + ".discovery");
    std::ifstream in(path);
    if (!in) {
        return "(no expected discovery at \"" + path + "\")\n";
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace cohprobe_test
