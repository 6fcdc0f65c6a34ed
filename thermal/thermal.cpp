// Temperatures of the CPU clusters, read from the kernel's thermal zones. A cluster's zone is the
// lowest-numbered zone whose type begins with the cluster's thermal type name; the number found is
// kept for the life of the process, so only the first reading of a cluster scans the zones.
#include "thermal/thermal.h"
#include "base/node.h"
#include "base/path_size.h"
#include "cohprobe.h"
#include "cohprobe_log.h"
#include "platform/platform_morvane.h"
#include "platform/topology_discovery.h"
#include "platform/topology_record.h"
#include "securec.h"

#include <array>
#include <cstdlib>
#include <cstring>

// Both paths are opened, so both take the bound of an opened path; the tests build a second copy
// with tiny ones to reach the branches where a path does not fit.
#ifndef COHPROBE_THERMAL_TEMP_PATH_BYTES
#define COHPROBE_THERMAL_TEMP_PATH_BYTES cohprobe::kNodePathSize
#endif
#ifndef COHPROBE_THERMAL_TYPE_PATH_BYTES
#define COHPROBE_THERMAL_TYPE_PATH_BYTES cohprobe::kNodePathSize
#endif

namespace {

constexpr char log_unit[] = "thermal";

constexpr size_t kTempPathBytes = COHPROBE_THERMAL_TEMP_PATH_BYTES;
constexpr size_t kTypePathBytes = COHPROBE_THERMAL_TYPE_PATH_BYTES;
constexpr size_t kNameBytes = 64;
// One node read takes at most this much, so the text can always be terminated after it.
constexpr int32_t kMaxNodeRead = kNameBytes - 1;
constexpr int32_t kNoZone = -1;
// Readings at or below this never count as the highest; it is also the "nothing read" marker.
constexpr int32_t kNoReading = -10000;

// Zone number found per cluster ordinal (only 0 to 2 are used); -1 until a scan finds one.
std::array<int32_t, 4> cluster_zone_buf = {kNoZone, kNoZone, kNoZone, kNoZone};

// get_cluster_zone_by_typename: the lowest zone whose type begins with type_name. The scan has no
// upper bound of its own; it ends at the first zone number that does not exist.
bool find_zone_by_type_name(const char *type_name, int32_t *zone)
{
    const size_t name_length = strlen(type_name);
    char type_path[kTypePathBytes];
    char zone_type[kNameBytes];
    for (int32_t z = 0;; ++z) {
        (void)memset_s(type_path, sizeof(type_path), 0, sizeof(type_path));
        (void)memset_s(zone_type, sizeof(zone_type), 0, sizeof(zone_type));
        int formatted = snprintf_s(type_path, sizeof(type_path), sizeof(type_path) - 1,
                                   "/sys/devices/virtual/thermal/thermal_zone%d/type", z);
        if (formatted < 0) {
            COHPROBE_REPORT("get_cluster_zone_by_typename", "snprintf err = %d\n", formatted);
            return false;
        }
        // is_node_existed has reported the missing node already.
        if (!is_node_existed(type_path)) {
            return false;
        }
        int32_t bytes = -1;
        (void)cohprobe::read_node_error(type_path, zone_type, kMaxNodeRead, bytes);
        if (bytes <= 0) {
            COHPROBE_REPORT("get_cluster_zone_by_typename", "read node fail = %d\n", bytes);
            return false;
        }
        zone_type[bytes] = '\0';
        // A prefix match: the node's line end plays no part (and "cluster1" also takes "cluster10").
        if (strncmp(zone_type, type_name, name_length) == 0) {
            *zone = z;
            return true;
        }
    }
}

bool zone_of_cluster(uint32_t cluster, int32_t *zone)
{
    char type_name[kNameBytes];
    (void)memset_s(type_name, sizeof(type_name), 0, sizeof(type_name));
    uint32_t ordinal = 0;
    if (cohprobe::get_cluster_type_name(cluster, ordinal, type_name, sizeof(type_name)) != 0) {
        return false;
    }
    // The ordinal counts present clusters, so it is below 3; the bound keeps the cache in range
    // whatever the topology record holds.
    if (ordinal < cluster_zone_buf.size() && cluster_zone_buf[ordinal] != kNoZone) {
        *zone = cluster_zone_buf[ordinal];
        return true;
    }
    if (!find_zone_by_type_name(type_name, zone)) {
        return false;
    }
    if (ordinal < cluster_zone_buf.size()) {
        cluster_zone_buf[ordinal] = *zone;
    }
    return true;
}

// get_temp_by_cluster, for the readings of this unit that take a cluster's temperature.
int32_t temp_by_cluster(uint32_t cluster, int32_t *temp)
{
    char temp_path[kTempPathBytes];
    char temp_text[kNameBytes];
    (void)memset_s(temp_path, sizeof(temp_path), 0, sizeof(temp_path));
    (void)memset_s(temp_text, sizeof(temp_text), 0, sizeof(temp_text));
    if (temp == nullptr) {
        COHPROBE_REPORT("get_temp_by_cluster", "invalid param\n");
        return -1;
    }
    int32_t zone = kNoZone;
    if (!zone_of_cluster(cluster, &zone)) {
        COHPROBE_REPORT("get_temp_by_cluster", "fetch zone fail\n");
        return -1;
    }
    int formatted = snprintf_s(temp_path, sizeof(temp_path), sizeof(temp_path) - 1,
                               "/sys/devices/virtual/thermal/thermal_zone%d/temp", zone);
    if (formatted < 0) {
        COHPROBE_REPORT("get_temp_by_cluster", "snprintf err = %d\n", formatted);
        return -1;
    }
    // A cached zone stays cached when its temp node fails: the zone itself was right.
    int32_t bytes = -1;
    (void)cohprobe::read_node_error(temp_path, temp_text, kMaxNodeRead, bytes);
    if (bytes <= 0) {
        COHPROBE_REPORT("get_temp_by_cluster", "read node fail = %d\n", bytes);
        return -1;
    }
    temp_text[bytes] = '\0';
    // The kernel's temp node counts millidegrees Celsius; the value is passed on unscaled.
    *temp = atoi(temp_text);
    return 0;
}

} // namespace

extern "C" int32_t get_temp_by_cluster(uint32_t cluster, int32_t *temp)
{
    return temp_by_cluster(cluster, temp);
}

extern "C" int32_t get_temp_by_coreid(uint32_t coreid, int32_t *temp)
{
    if (temp == nullptr) {
        COHPROBE_REPORT("get_temp_by_coreid", "invalid param\n");
        return -1;
    }
    uint32_t cluster = 0;
    if (cohprobe::get_cluster_by_coreid(coreid, cluster) != 0) {
        return -1;
    }
    return temp_by_cluster(cluster, temp) == 0 ? 0 : -1;
}

int32_t cohprobe::highest_temp_as_recorded(int32_t *temp)
{
    int32_t highest = kNoReading;
    for (uint32_t index = 0; index < COHPROBE_CLUSTER_SLOTS; ++index) {
        uint32_t cluster = 0;
        int32_t reading = 0;
        if (cohprobe::get_cluster_by_index(index, cluster) != 0 || temp_by_cluster(cluster, &reading) != 0) {
            continue;
        }
        if (reading > highest) {
            highest = reading;
        }
    }
    if (highest == kNoReading) {
        return -1;
    }
    *temp = highest;
    return 0;
}

extern "C" int32_t get_highest_temp(int32_t *temp)
{
    if (temp == nullptr) {
        COHPROBE_REPORT("get_highest_temp", "invalid param\n");
        return -1;
    }
    (void)cohprobe::update_topo_config();
    return cohprobe::highest_temp_as_recorded(temp);
}
