// The public header compiles as C++ on its own, with nothing included before it.
#include "cohprobe.h"

static_assert(MID_CLUSTER == 4, "selectors are part of the interface");
