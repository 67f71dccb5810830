#pragma once
// Structural checks of records read from a model file, made before a loaded model is handed
// out: the relations between fields that training always establishes (per-node array lengths,
// children after their parent, feature indices in range, binned arrays sized by their counts).
// A file that breaks one would make prediction index out of range or walk a cycle.
#include <cstdint>
#include <optional>
#include <string>

#include "tree/binning/binned_data.h"
#include "tree/decision_tree.h"

namespace quorvel {

struct QuorvelModel;

// The first option value the constructor never stores that training cannot take either, or none.
std::optional<std::string> option_inconsistency(const QuorvelModel& model);

// The first broken relation of a tree, or none. `feature_limit` bounds every feature index the
// tree refers to (the marks for leaves, score splits and unused slots excepted).
std::optional<std::string> tree_inconsistency(const DecisionTree& tree, std::uint64_t feature_limit);

// A list of per-tree weights that stops short of the trees (an empty one weighs every tree 1),
// or the first weight that set_tree_weights would refuse, or none: each finite and not negative
// (down to -5 where the corrective block refit wrote them), and together small enough that no
// prediction overflows.
std::optional<std::string> tree_weight_inconsistency(const QuorvelModel& model);

// The first broken relation of binned training data, or none.
std::optional<std::string> binned_inconsistency(const BinnedData& binned);

// Engineered-column tables: what prediction rebuilds from them must fit the model. Every raw
// column a table names lies below the raw width (the binned data's input columns less the
// engineered ones), the fold-evidence encodings hold a prior and sums for every output, and
// every ordered target statistic has its statistic table.
// Checked only with binned data, valid by binned_inconsistency (without it nothing predicts).
std::optional<std::string> engineered_inconsistency(const QuorvelModel& model);

// Features the raw walks read straight from a row of the input columns (raw, then engineered):
// the two columns of every categorical-pair node (both categorical), the columns of categorical
// leaf lookups and the source columns of every virtual feature. Virtual feature ids and the
// running score's column lie beyond the row, so a file naming them there would fail every
// prediction.
// Checked only with binned data, valid by binned_inconsistency.
std::optional<std::string> row_read_inconsistency(const QuorvelModel& model);

// Virtual features against the columns they stand for: one definition per column past the
// materialised ones, the first of them right after the input columns (none: the all-ones mark),
// sources among the raw columns, category levels strictly ascending with a value each, and a
// positive floor under every ratio's denominator.
// Checked only with binned data valid by binned_inconsistency and tables valid by
// engineered_inconsistency.
std::optional<std::string> virtual_inconsistency(const QuorvelModel& model);

}  // namespace quorvel
