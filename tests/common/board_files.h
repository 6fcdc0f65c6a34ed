// The expectations kept beside a fixture board's tree (tests/fixtures/BOARD.*), written by
// make-boards.sh with the board.
#ifndef COHPROBE_TESTS_BOARD_FILES_H
#define COHPROBE_TESTS_BOARD_FILES_H

#include <string>

namespace cohprobe_test {

// The lines discovery prints on board, every report's source line as '#' (BOARD.discovery under
// the rig's fixtures root). A missing file comes back as a line that names it, so that a
// comparison against it fails and says why.
std::string expected_discovery(const std::string &board);

} // namespace cohprobe_test

#endif
