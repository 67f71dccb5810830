#include <numeric>
#include <vector>

#include "model/leaf_chain/leaf_steps.h"
#include "tree/binning/parked_codes.h"
#include "tree/walks/log_mean_hold.h"

namespace quorvel {

namespace {

// Whether the tree's leaves were set on part of the training rows (a sample, an honest tree's
// held-out part, the rows an arbitrated tree fits on) or at weights other than theirs: it then
// moves rows its fit never weighed as they are.
bool fitted_on_part(const LeafChainOptions& o, const LeafChainTree& t, std::size_t n) {
  const bool unweighted = t.unweighted_grad.size() >= n && t.unweighted_hess.size() >= n;
  return unweighted || o.sample_with_replacement || !t.held_out.empty() || t.fit_sums.rows().size() != n;
}

// A tree fitted on part of the rows moves every training row it reaches: a unit whose fit rows
// held its counts and not the rows beside them (a cell of two rows, one of them fitted) would step
// those past their own optimum. It is held at the optimum of all of them too, every row at its own
// weight rather than the sample's. Held there, the unit can still carry one of its rows past every
// count: a row near its own among rows far below theirs, which splits grown on other rows did not
// part from them, takes their step. No training row the tree moves ends past the largest label of
// the rows of positive weight.
void hold_on_every_row(const LeafChainOptions& o, LeafChainTree& t) {
  const std::size_t n = t.data->n_rows;
  const bool unweighted = t.unweighted_grad.size() >= n && t.unweighted_hess.size() >= n;
  const std::span<const double> g = unweighted ? t.unweighted_grad : t.grad;
  const std::span<const double> h = unweighted ? t.unweighted_hess : t.hess;
  if (g.size() < n || h.size() < n) return;
  std::vector<std::uint32_t> all(n);
  std::iota(all.begin(), all.end(), std::uint32_t{0});
  // An arbitrated tree's whole sample of every row is summed already, by its leaf ids.
  TreeLeafSums* sample = t.refit_sums;
  const bool summed = sample != nullptr && !unweighted && !o.sample_with_replacement && sample->rows().size() == n;
  if (summed) {
    const LeafSums& sums = sample->get();
    hold_log_mean_outputs(t.tree, sample->data(), sample->rows(), sample->grad(), sample->hess(), sums.grad,
                          sums.hess);
  } else if (!codes_parked(*t.data)) {
    // (Codes set aside are read by the grower alone; such a fit samples every row.)
    hold_log_mean_outputs(t.tree, *t.data, all, g, h, {}, {});
  }
  if (t.pred.size() < n || t.labels.size() < n) return;
  hold_log_mean_below_labels(t.tree, summed ? sample->data() : *t.data, all, t.pred, t.labels, t.weights,
                             o.learning_rate, summed ? sample->leaf_ids() : std::span<const std::uint32_t>{});
}

}  // namespace

void leaf_step_log_mean_bound(const LeafChainOptions& o, LeafChainTree& t) {
  if (o.task != Task::poisson) return;
  // After every re-estimation: whichever rows and vectors set a leaf, its lookup cells or its
  // slopes, it steps up no further than the optimum of the rows it was fitted on, with the round's
  // own gradients.
  const LeafSums& s = t.fit_sums.get();
  hold_log_mean_outputs(t.tree, t.fit_sums.data(), t.fit_sums.rows(), t.fit_sums.grad(), t.fit_sums.hess(), s.grad,
                        s.hess);
  if (t.data != nullptr && fitted_on_part(o, t, t.data->n_rows)) hold_on_every_row(o, t);
}

}  // namespace quorvel
