#pragma once
// Leaf values refitted for soft routing (rows shared between both sides of a numeric split by a
// logistic ramp of their distance to the edge), and the choice of the bandwidth prediction uses.
#include <cstddef>
#include <span>
#include <vector>

#include "model/passes/pass_rows.h"

namespace quorvel {

struct QuorvelModel;

// Backfits every leaf value of every tree, round by round for max(soft_leaf_passes, 1) passes, so
// that soft prediction at bandwidth bw fits the training labels. Rows start at their start
// scores (else base_score) and each tree counts with its weight times the learning rate. A
// leaf's ramp terms are held fixed: only its value is refitted, against the rest of the output.
// A round is rows.trees_per_round consecutive trees (M), each carrying s = 1 / M of the round's
// step (member_share); its trees are solved at the same scores, which then take all their moves.
// A tree of weight u is solved at the scores without M times its contribution: leaves the rows
// reach (H > 0) get the value whose contribution, u times the value, is
// s x -soft(G, l1_reg) / (H + max(10 / W, 1) lambda_reg), node_h_sum = H and node_count = round(W)
// over the shares W of the rows reaching them (G, H weighted by the sample weights). Trees of
// weight 0 keep theirs. Returns the weighted training loss at the scores it leaves (bw <= 0:
// nothing is refitted); see soft_training_loss.
// Requires rows.raw_rows_only().
double refit_leaves_soft(QuorvelModel& model, const PassRows& rows, double bw, std::span<const double> scales);

// The training loss of scores `pred` (one per training row) the refinement passes lower
// (pass_training_loss), each row weighed by its sample weight (pass_row_weights).
double soft_training_loss(const QuorvelModel& model, const PassRows& rows, std::span<const double> pred);

// The bandwidth step after training ("regression" and "binary", soft_leaf_bandwidth != 0, raw
// rows only): tries 0.3, 0.5, 0.8 and 1.2 (soft_leaf_bandwidth < 0, only with an evaluation set)
// or soft_leaf_bandwidth, keeps the refit of the candidate whose evaluation loss is strictly
// below that of hard routing and of the candidates before it (a fixed bandwidth without an
// evaluation set is kept) among those whose weighted training loss is not above that of the
// trees as they were, routed hard; and sets soft_predict_bandwidth to it, 0 when none was kept.
// A candidate that is not kept leaves the leaves exactly as they were.
void choose_soft_bandwidth(QuorvelModel& model, const PassRows& rows);

// At the start of a fit: with soft_leaf_bandwidth != 0 the fit decides soft_predict_bandwidth, 0
// unless choose_soft_bandwidth keeps a refit. A bandwidth the constructor or a loaded file held
// would otherwise stay where the refit does not run (another task, engineered columns, a
// pre-binned fit) and route leaves softly that were fitted for hard routing.
void reset_soft_bandwidth_for_fit(QuorvelModel& model);

}  // namespace quorvel
