// The CCI pairs derived from the clusters of the record, and the record's print: the last steps of
// a discovery, for the library's own callers and the tests.
#ifndef COHPROBE_PLATFORM_CCI_PAIRS_H
#define COHPROBE_PLATFORM_CCI_PAIRS_H

namespace cohprobe {

// Moves a lone mid cluster to the big slot and derives the CCI pairs from the clusters present.
// With no cluster at all the pair part is left as it was.
void update_cci_pair();

// True when the record holds one cluster: its one pair then does not cross clusters.
bool record_has_one_cluster();

// Reports the cluster part and the valid pairs of the record (at most three), a line each.
void print_topo_and_cci_info();

} // namespace cohprobe

#endif
