#pragma once
// The two scans search_threshold chooses from by the feature's bin count: in passes over the
// whole feature, and one candidate at a time. Both give the same result bit for bit.
#include "tree/splits/split_kind_search.h"

namespace quorvel {

// The passes: running sums, then every candidate's gain on each missing side, then the sequence
// scores of the admissible ones; for features of many bins.
SplitCandidate search_threshold_in_passes(const KindSearch& s);

// The straightforward scan: running sums, gains of both missing sides and the threshold
// sequences bin after bin; for features of few bins, and the reference that tests hold the
// passes to.
SplitCandidate search_threshold_stepwise(const KindSearch& s);

}  // namespace quorvel
