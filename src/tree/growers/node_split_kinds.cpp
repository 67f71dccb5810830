#include "tree/growers/node_split_kinds.h"

#include <cmath>

#include "tree/binning/binned_data.h"
#include "tree/histograms/grad_sums.h"
#include "tree/splits/split_gain.h"
#include "tree/splits/split_random_search.h"

namespace quorvel {

namespace {

constexpr std::uint64_t kAuditMinNodeRows = 96;
constexpr std::size_t kAuditMinRows = 48;

}  // namespace

SplitCandidate find_random_node_split(const NodeToolkit& kit, const GrowNode& node,
                                      std::span<const std::uint64_t> candidates, std::vector<double>& scratch_grad,
                                      std::vector<double>& scratch_hess) {
  const GrowParams& p = kit.params();
  scratch_grad.resize(kit.max_bins());
  scratch_hess.resize(kit.max_bins());
  RandomSplitParams rp;
  rp.grad_sum = node.sums.grad;
  rp.hess_sum = node.sums.hess;
  rp.lambda_reg = p.lambda_reg;
  rp.gamma = p.gamma;
  rp.min_child_hess = kit.min_child_hess();
  rp.node_seed = node.id + p.seed + node.depth;
  rp.monotone = p.monotone_constraints;
  rp.cat_min_hess = p.cat_rule.node_floor(node.sums.hess, node.rows.size());
  rp.cat_few_min_hess = p.cat_rule.few_min_hess;
  return find_best_random_split(kit.binned(), kit.grad(), kit.hess(), kit.rows(node.rows), candidates, rp,
                                scratch_grad, scratch_hess);
}

void audit_interval_split(const NodeToolkit& kit, const GrowNode& node, std::span<const std::uint64_t> candidates,
                          const NodeSearch& search, SplitCandidate& best) {
  const BinnedData& binned = kit.binned();
  const bool mask_on_numeric = (best.kind == SplitKind::interval || best.kind == SplitKind::category_set) &&
                               best.feature < binned.is_categorical.size() && !binned.is_categorical[best.feature];
  const std::uint64_t n = node.rows.size();
  if (!mask_on_numeric || !search.interval || n < kAuditMinNodeRows || !std::isfinite(best.gain) || !(best.gain > 0.0))
    return;
  const GrowParams& p = kit.params();
  NodeSearch plain = search;
  plain.interval = false;
  plain.noise = p.random_strength;
  SplitCandidate alt = kit.find_best_split(node, candidates, plain);
  if (!std::isfinite(alt.gain) || !(alt.gain > 0.0) || alt.kind == SplitKind::oblique ||
      alt.kind == SplitKind::cat_pair)
    return;
  const std::span<const std::uint32_t> rows = kit.rows(node.rows);
  const std::uint64_t key =
      (node.id * 0xBF58476D1CE4E5B9ULL) ^ p.seed ^ (node.depth * 0x9E3779B97F4A7C15ULL);
  std::vector<std::uint32_t> audit;
  audit.reserve(rows.size() / 2 + 1);
  for (std::uint32_t r : rows)
    if (static_cast<std::uint64_t>(r) * 0xD6E8FD9D50D51735ULL + key < (std::uint64_t{1} << 63)) audit.push_back(r);
  if (audit.size() < kAuditMinRows || audit.size() >= n) return;
  const GradHessSum a = sum_grad_hess(kit.grad(), kit.hess(), audit);
  const double g = node.sums.grad, h = node.sums.hess, lambda = p.lambda_reg, l1 = p.l1_reg;
  const double mch = kit.min_child_hess();
  const double g_int =
      holdout_split_gain(binned, kit.grad(), kit.hess(), rows, audit, g, h, a.grad, a.hess, best, lambda, l1, mch);
  const double g_alt =
      holdout_split_gain(binned, kit.grad(), kit.hess(), rows, audit, g, h, a.grad, a.hess, alt, lambda, l1, mch);
  const double bar = g_alt > 0.0 ? g_alt : 0.0;  // a NaN counts as 0
  if (!std::isfinite(g_int) || g_int <= 1.15 * bar + 1e-12) best = std::move(alt);
}

}  // namespace quorvel
