#pragma once
// Linear and quadratic leaf terms for the re-solve of a finished tree's leaves: the layout every
// tree is brought to before a refinement, and the ridge-regularised weighted least-squares fit of
// one leaf (its value, one slope per slot, one slope per feature pair), on bin codes scaled by
// each feature's bin count. Slopes are stored per raw code, as prediction evaluates them.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tree/binning/binned_data.h"
#include "tree/decision_tree.h"

namespace quorvel {

struct QuorvelModel;

enum class LeafTermMode : std::uint8_t { none, linear_leaf, ramp };

// Who re-solves the leaves. The multiclass refinement takes linear-leaf terms only (no ramp
// slots, no pairs) and fits slopes only where a leaf has two or more term features and at least
// two rows per feature; every other leaf gets its Newton value.
enum class LeafTermUse : std::uint8_t { single_output, multiclass };

// Every numeric feature becomes a term only up to this many (the ones split on most, ties to the
// lower id); pairs are formed among at most kMaxPairTermFeatures of them, so a leaf solves at
// most 32 + 28 unknowns and the per-row code copy stays small.
inline constexpr std::size_t kMaxLinearTermFeatures = 32;
inline constexpr std::size_t kMaxPairTermFeatures = 8;
// Ancestor slots of the ramp layout a model file can ask for.
inline constexpr std::uint64_t kMaxRampSlots = 64;

struct LeafTermLayout {
  LeafTermMode mode = LeafTermMode::none;
  LeafTermUse use = LeafTermUse::single_output;
  std::uint64_t k = 0;                   // slots per node in linear-leaf and ramp mode
  std::vector<std::uint32_t> features;   // linear-leaf: the term features, ascending
  std::vector<FeaturePair> pairs;        // quadratic pairs shared by every node
  std::vector<std::uint16_t> codes;      // linear-leaf: codes of `features`, row-major n_rows x k
  std::size_t n_rows = 0;
  double lambda = 1.0;                   // lambda_reg
  double l1 = 0.0;                       // l1_reg
  double ridge = 10.0;                   // ramp_lambda
  std::vector<std::int8_t> monotone;     // monotone_constraints, per feature

  bool owns_slots() const { return mode != LeafTermMode::none && k > 0; }
};

// Decides the terms from the options (leaf_linear, leaf_quadratic, ramp, ramp_k, ramp_lambda) and
// brings every tree of the model to them. A tree keeps its term arrays only when they already
// hold exactly the layout's slot features and pairs; otherwise they are rebuilt and each old
// slope moves to the new slot (or pair) of the same feature in its node, or is dropped.
LeafTermLayout prepare_leaf_term_layout(QuorvelModel& model, const BinnedData& binned, std::size_t n_rows,
                                        LeafTermUse use = LeafTermUse::single_output);

// A re-solved leaf: its value, a slope per slot (k, raw-code units) and per pair; the mean of its
// output over the used rows, weighted by hessian (the Newton value of those rows), and the weight
// it has when pooled with a sibling (hessian sum + lambda; 0 for a leaf without used rows).
struct LeafTermFit {
  double value = 0.0;
  std::vector<double> slopes;
  std::vector<double> quad;
  double mean = 0.0;
  double weight = 0.0;
};

// Fits leaves one after another with reusable scratch.
class LeafTermSolver {
 public:
  LeafTermSolver(const LeafTermLayout& layout, const BinnedData& binned);

  // Re-solves `leaf` from all its rows (ascending; rows whose `used` byte is 0 are not summed,
  // an empty `used` sums every row) and the gradients and hessians taken at scores that hold
  // everything but the leaf's re-solved part: the terms the layout does not own (kept_leaf_terms)
  // stay in the scores, or they would be fitted twice. A term in a feature the monotone list
  // constrains keeps the constraint's sign (a pair term the sign of its constrained feature, and
  // none when its two features pull apart): a term that comes out with the other sign is left
  // out and the rest solved again, until none does.
  void fit(const DecisionTree& tree, std::uint64_t leaf, std::span<const std::uint32_t> rows,
           std::span<const std::uint8_t> used, std::span<const double> g, std::span<const double> h, LeafTermFit& out);

  // The re-solved part of the leaf's output at row r: its value plus its new terms.
  double output(const DecisionTree& tree, std::uint64_t leaf, const LeafTermFit& fit, std::uint64_t r) const;

 private:
  const LeafTermLayout& layout_;
  const BinnedData& binned_;
  std::vector<double> nb_;  // bin count per feature of the binned data
  std::vector<std::uint64_t> term_slot_;
  std::vector<std::uint32_t> term_feature_;
  std::vector<double> x_, b1_, b2_, a_, m_, rhs_, work_l_, work_y_, beta_;
  std::vector<std::int8_t> sign_;   // per term: required sign, 0 free, kNoTerm never
  std::vector<std::uint8_t> out_;   // per term: left out of the current solve
  std::vector<double> a_out_, rhs_out_;

  std::uint16_t code(std::uint64_t f, std::uint64_t r) const;
  std::int8_t constraint(std::uint64_t f) const;
  void collect_terms(const DecisionTree& tree, std::uint64_t leaf);
  bool solve_signed(std::size_t t_count);
};

// Re-solves every leaf of the tree (split_features -1) from each row's leaf id (n_rows ids),
// leaves in parallel, each summed over its rows in ascending order by one task: the same fits on
// any number of threads. fits gets one entry per node; a leaf no row reaches gets value 0 and
// zero slopes, internal nodes are left empty.
void resolve_tree_leaves(const DecisionTree& tree, std::span<const std::uint32_t> leaf_ids,
                         std::span<const std::uint8_t> used, std::span<const double> g, std::span<const double> h,
                         const LeafTermLayout& layout, const BinnedData& binned, std::vector<LeafTermFit>& fits);

// Puts the re-solved sibling leaves of every split the monotone list orders (monotone_order.h)
// in order: when their means are out of order both move to their pooled mean (weighted by
// `weight`), each by shifting its value. Leaves with a lookup are not re-solved and not moved.
void order_constrained_leaves(const DecisionTree& tree, const LeafTermLayout& layout, std::vector<LeafTermFit>& fits);

// Stores a re-solved leaf scaled by a: its value, and the slopes of the terms the layout owns.
void store_leaf_terms(DecisionTree& tree, std::uint64_t leaf, const LeafTermFit& fit, double a,
                      const LeafTermLayout& layout);

// The part of a leaf's terms at row r that the re-solve leaves as it is: the leaf-pair term,
// the ramp slots when the layout owns none, the quadratic slopes when it has no pairs.
double kept_leaf_terms(const DecisionTree& tree, std::uint64_t leaf, const LeafTermLayout& layout,
                       const BinnedData& binned, std::uint64_t r);

}  // namespace quorvel
