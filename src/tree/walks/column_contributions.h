#pragma once
// What a tree adds to each row through its splits on one categorical column: its score at the row
// less its score at the row with the column's code unseen. The fit sums these per column
// (LevelAnchors::own) to know how far the column has moved each of its levels.
#include "tree/decision_tree.h"
#include "tree/splits/category_spread.h"

namespace quorvel {

struct BinnedData;

// Adds `step` times the tree's contributions to the rows of every thin followed level
// (kFollowedThin in LevelAnchors::tracked) to the level's sum (LevelAnchors::own), for each column
// the tree split on that it read anchored steps of (every followed column it split on, `shared`).
// `shared`: the tree grew beside others of its round, taking steps of its own from the anchors
// (a.columns is not its own): every followed column it splits on is walked.
void add_column_contributions(const DecisionTree& tree, const BinnedData& b, double step, LevelAnchors& a,
                              bool shared = false);

}  // namespace quorvel
