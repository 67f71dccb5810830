#include <numeric>
#include <vector>

#include "model/leaf_chain/leaf_steps.h"
#include "tree/binning/parked_codes.h"
#include "tree/walks/optimum_hold.h"

namespace quorvel {

void leaf_step_optimum_hold(const LeafChainOptions& o, LeafChainTree& t) {
  if (!t.row_terms) return;
  // After every re-estimation, before the learning rate: whichever rows and vectors set a unit,
  // it moves the rows it was fitted on no further than their optimum, so the scaled step lowers
  // their loss.
  TreeLeafSums& fit = t.fit_sums;
  // A member of a round of M trees grown in turn moves the scores, where they stand after the
  // members before it, by 1 / M of its values.
  const double share = t.members >= 2 ? 1.0 / static_cast<double>(t.members) : 1.0;
  t.held = hold_at_optimum(t.tree, fit.data(), fit.rows(), fit.leaf_ids(), fit.groups(), t.row_terms, share) || t.held;
  // A tree fitted on part of the rows (a sample, an honest tree's held-out part, the rows an
  // arbitrated tree fits on) moves every training row it reaches: it is held at their optimum too,
  // and no round raises the training loss.
  if (t.data == nullptr) return;
  const std::size_t n = t.data->n_rows;
  if (!o.sample_with_replacement && t.held_out.empty() && fit.rows().size() == n) return;
  if (codes_parked(*t.data)) return;
  std::vector<std::uint32_t> all(n);
  std::iota(all.begin(), all.end(), std::uint32_t{0});
  t.held = hold_at_optimum(t.tree, *t.data, all, {}, {}, t.row_terms, share) || t.held;
}

}  // namespace quorvel
