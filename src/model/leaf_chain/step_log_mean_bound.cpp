#include <numeric>
#include <vector>

#include "model/leaf_chain/leaf_steps.h"
#include "tree/binning/parked_codes.h"
#include "tree/walks/log_mean_hold.h"

namespace quorvel {

namespace {

void hold_at_rows_optimum(const LeafChainOptions& o, LeafChainTree& t) {
  // After every re-estimation: whichever rows and vectors set a leaf, its lookup cells or its
  // slopes, it steps up no further than the optimum of the rows it was fitted on, with the round's
  // own gradients.
  const LeafSums& s = t.fit_sums.get();
  hold_log_mean_outputs(t.tree, t.fit_sums.data(), t.fit_sums.rows(), t.fit_sums.grad(), t.fit_sums.hess(), s.grad,
                        s.hess);
  // A tree fitted on part of the rows (a sample, an honest tree's held-out half, the rows an
  // arbitrated tree fits on) moves every training row it reaches: a unit whose fit rows held its
  // counts and not the rows beside them (a cell of two rows, one of them fitted) would step those
  // past their own optimum. It is held at the optimum of all of them too, every row at its own
  // weight rather than the sample's.
  if (t.data == nullptr) return;
  const std::size_t n = t.data->n_rows;
  const bool unweighted = t.unweighted_grad.size() >= n && t.unweighted_hess.size() >= n;
  const std::span<const double> g = unweighted ? t.unweighted_grad : t.grad;
  const std::span<const double> h = unweighted ? t.unweighted_hess : t.hess;
  if (g.size() < n || h.size() < n) return;
  if (!unweighted && !o.sample_with_replacement && t.held_out.empty() && t.fit_sums.rows().size() == n) return;
  // An arbitrated tree's whole sample of every row is summed already, by its leaf ids.
  TreeLeafSums* sample = t.refit_sums;
  if (sample != nullptr && !unweighted && !o.sample_with_replacement && sample->rows().size() == n) {
    const LeafSums& all = sample->get();
    hold_log_mean_outputs(t.tree, sample->data(), sample->rows(), sample->grad(), sample->hess(), all.grad, all.hess);
    return;
  }
  // Codes set aside are read by the grower alone; such a fit samples every row.
  if (codes_parked(*t.data)) return;
  std::vector<std::uint32_t> all(n);
  std::iota(all.begin(), all.end(), std::uint32_t{0});
  hold_log_mean_outputs(t.tree, *t.data, all, g, h, {}, {});
}

// Held at a unit's optimum, a row of the unit can still be carried past every count (one near its
// own among rows far below theirs): no training row the tree moves ends past the largest label.
void hold_below_labels(const LeafChainOptions& o, LeafChainTree& t) {
  if (t.data == nullptr) {
    const BinnedData& data = t.fit_sums.data();
    if (t.pred.size() < data.n_rows || t.labels.size() < data.n_rows) return;
    hold_log_mean_below_labels(t.tree, data, t.fit_sums.rows(), t.pred, t.labels, o.learning_rate,
                               t.fit_sums.leaf_ids());
    return;
  }
  const std::size_t n = t.data->n_rows;
  if (t.pred.size() < n || t.labels.size() < n) return;
  std::vector<std::uint32_t> all(n);
  std::iota(all.begin(), all.end(), std::uint32_t{0});
  // The fit rows' leaf ids serve for the rows they mark; the rest are walked.
  const bool ids = &t.fit_sums.data() == t.data && t.fit_sums.leaf_ids().size() == n;
  hold_log_mean_below_labels(t.tree, *t.data, all, t.pred, t.labels, o.learning_rate,
                             ids ? t.fit_sums.leaf_ids() : std::span<const std::uint32_t>{});
}

}  // namespace

void leaf_step_log_mean_bound(const LeafChainOptions& o, LeafChainTree& t) {
  if (o.task != Task::poisson) return;
  hold_at_rows_optimum(o, t);
  hold_below_labels(o, t);
}

}  // namespace quorvel
