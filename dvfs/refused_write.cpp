/*
 * Keeps the first failed write of a series in a fixed-size record.
 */
#include "dvfs/refused_write.h"

#include "securec.h"

namespace cohprobe {

void note_refused(refused_write &refused, int error, const char *path, const char *text)
{
    // A nonzero error marks the record as taken, so later failures leave it alone.
    if (refused.error != 0 || error == 0) {
        return;
    }
    refused.error = error;
    (void)snprintf_s(refused.path, sizeof(refused.path), sizeof(refused.path) - 1, "%s", path);
    (void)snprintf_s(refused.text, sizeof(refused.text), sizeof(refused.text) - 1, "%s", text);
}

} // namespace cohprobe
