#pragma once
// Rounds of several trees (members). A round's plan fixes how many members it grows, their
// output scale and the mode: parallel members, each with a random stream, variant, feature mask
// and row split of its own, grown side by side and merged into the ensemble in member order; or
// members grown one after another by the single-tree stage (rows re-weighted by the bootstrap,
// or negative correlation, where each member sees gradients blended toward the ensemble that
// already holds the members before it).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/leaf_chain/leaf_chain.h"
#include "model/loop/stages.h"

namespace quorvel {

struct RoundPlan {
  std::size_t members = 1;  // M
  double scale = 1.0;       // every member's outputs are multiplied by it
  bool ncl = false;         // negative correlation: members one after another on blended gradients
  bool parallel = false;
  std::vector<std::uint64_t> cyclic_order;  // adaptive cyclic order of a parallel round's members
};

// The plan of a round, from the split vectors (negative correlation's member count) and the
// round's own gradient and hessian (the adaptive cyclic order).
RoundPlan plan_round(const FitContext& ctx, const RoundSettings& round, const BinnedData& data,
                     const std::vector<double>& split_g, const std::vector<double>& split_h,
                     const std::vector<double>& grad, const std::vector<double>& hess);

// Member count of a negative-correlation round of up to `trees` members from the features'
// signals: about sqrt(n_eff / 2), n_eff the effective number of features carrying signal.
std::size_t ncl_member_count(std::span<const double> signals, std::size_t trees);

// Negative correlation between two trees of a round: g = (1 - a) g + a g_new and the same for h,
// a = ncl_lambda clamped to [0, 1].
void blend_toward(double ncl_lambda, const std::vector<double>& g_new, const std::vector<double>& h_new,
                  std::vector<double>& g, std::vector<double>& h);

// One member of a parallel round: its tree (grown, re-estimated and scaled), its estimation
// rows (the held-out rows of an honest member that has them, else its fit rows), its row
// sample, and the bit set of that sample when the member keeps one (empty otherwise). The
// grower's leaf of each row stays in the member's workspace.
struct MemberTreeResult {
  DecisionTree tree;
  RowIds rows;
  RowIds sample;
  std::vector<std::uint64_t> in_sample;
  bool held = false;  // a unit was held at its rows' optimum (hold_at_optimum)
};

// What the members of a parallel round share.
struct MemberRound {
  const FitContext& ctx;
  const RoundSettings& round;
  const BinnedData& data;
  const RoundPlan& plan;
  const std::vector<double>& split_g;
  const std::vector<double>& split_h;
  const std::vector<double>& grad;  // the round's own, for leaf values
  const std::vector<double>& hess;
  std::optional<std::uint64_t> main_effect;
  bool other_vectors = false;  // the split vectors differ from the round's own
  bool criterion_vectors = false;  // they are a split criterion's transform
  // Every training row's label, score and start score, for the robust leaves.
  std::span<const double> labels{}, pred{}, start{};
  const std::vector<double>* weights = nullptr;  // the rows' sample weights (null: 1 each)
  // The fit's anchors of its categorical columns, read only (read_round_priors); null where none.
  const LevelAnchors* anchors = nullptr;
};

// Grows members first, first + 1, ... side by side on the call's pool, one per seed: member
// first + i starts from seeds[i] and samples[i] and grows in workspaces[i]. Results come in
// member order and depend on neither the thread count nor the scheduling. A round of many
// members grows them a batch at a time (at most kMemberBatch), so that it holds the rows of
// only so many.
constexpr std::size_t kMemberBatch = 8;
std::vector<MemberTreeResult> par_grow_round_trees(const MemberRound& in, std::size_t first,
                                                   std::span<const std::uint64_t> seeds, std::vector<RowIds> samples,
                                                   std::span<TreeWorkspace> workspaces);

// The leaf chain from the learning-rate decay on (members scale themselves): what a member
// passes, on the loop's thread, as it joins the ensemble.
LeafChain member_merge_chain(const LeafChainOptions& options);

}  // namespace quorvel
