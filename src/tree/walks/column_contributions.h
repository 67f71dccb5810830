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
// the tree split on that it read anchored steps of.
void add_column_contributions(const DecisionTree& tree, const BinnedData& b, double step, LevelAnchors& a);

}  // namespace quorvel
