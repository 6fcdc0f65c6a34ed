#include "cohprobe.h"
