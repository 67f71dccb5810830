#pragma once
// The threshold search one candidate at a time, kept beside search_threshold's blocked scan.
#include "tree/splits/split_kind_search.h"

namespace quorvel {

// search_threshold's result by the straightforward scan: the running sums, the gains of both
// missing sides and the threshold sequences bin after bin. The reference that tests hold the
// blocked scan to, bit for bit.
SplitCandidate search_threshold_stepwise(const KindSearch& s);

}  // namespace quorvel
