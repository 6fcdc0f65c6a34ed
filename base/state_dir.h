// Where the library keeps what must outlive a run: the record of the nodes a run changed, and the
// file of the device lock. A build for a device without /run sets another directory.
#ifndef COHPROBE_BASE_STATE_DIR_H
#define COHPROBE_BASE_STATE_DIR_H

#ifndef COHPROBE_STATE_DIR
#define COHPROBE_STATE_DIR "/run/cohprobe"
#endif

#endif
