/*
 * Turns the lookup plans of one member tree into value tables, one per class and planned leaf.
 * Rows are routed to their leaves, then to cells by their lookup codes; each cell sums the softmax
 * gradient and full K x K hessian of its rows, and one ridge-damped Newton solve moves all classes
 * together. The step is centred, capped and blended with the leaf's coupled value, which alone
 * fills cells of too little hessian mass.
 */
#include "model/multiclass/joint_class_lookups.h"

#include <algorithm>
#include <cmath>

#include "helpers/linear_solve.h"
#include "platform/failure.h"
#include "platform/numeric.h"
#include "tree/walks/traversal.h"

namespace quorvel {
namespace {

// All ones lies above every 16-bit code, so one value can mark both a missing code and a row
// without a cell.
constexpr std::uint64_t kSkipRow = ~std::uint64_t{0};

// -1 means no feature and passes only for the second and third keys. The test keeps plan_cell from
// reading codes outside the feature columns.
bool valid_feature(std::int32_t f, std::size_t n_features, bool optional) {
  if (f == -1) return optional;
  return f >= 0 && static_cast<std::size_t>(f) < n_features;
}

// The plan's cell of a row from its lookup codes, or kSkipRow when a code in use is missing (or a
// one-feature code lies beyond the table).
std::uint64_t plan_cell(const LeafLookupPlan& plan, const BinnedData& data, std::uint64_t cells, std::uint32_t row) {
  const auto code = [&](std::int32_t f) -> std::uint64_t {
    const std::uint16_t c = at(data.cll_hash_bins, static_cast<std::size_t>(f) * data.n_rows + row);
    return c == kMissingCode ? kSkipRow : c;
  };
  const std::uint64_t a = code(plan.feature);
  if (a == kSkipRow) return kSkipRow;
  std::uint64_t cell;
  if (plan.feature2 == -1) {
    return a < cells ? a : kSkipRow;
  }
  const std::uint64_t b = code(plan.feature2);
  if (b == kSkipRow) return kSkipRow;
  if (plan.feature3 == -1) {
    // A zero stride marks a hashed pair: codes 2 and 3 in 8 cells give (2 * 257 + 3) % 8 = 5. The
    // formula must stay the one the plan was scored with, or rows land in other cells.
    cell = plan.pair_stride > 0 ? a * plan.pair_stride + b : (a * 257 + b) % cells;
  } else {
    const std::uint64_t c = code(plan.feature3);
    if (c == kSkipRow) return kSkipRow;
    cell = plan.pair_stride > 0 && plan.triple_stride > 0 ? plan.triple_stride * (a * plan.pair_stride + b) + c
                                                          : (a * 257 + b * 17 + c) % cells;
  }
  // The modulo keeps hashed cells in range, but a direct cell depends on its codes fitting the
  // strides, so it is tested before it indexes the sums.
  check(cell < cells, "a lookup cell beyond its table");
  return cell;
}

}  // namespace

std::vector<std::vector<std::optional<CatLookup>>> fit_joint_class_lookups(
    const DecisionTree& tree, const BinnedData& data, std::span<const double> labels, std::span<const double> probs,
    std::span<const std::uint32_t> rows, std::span<const std::optional<LeafLookupPlan>> plans,
    const CoupledValues& coupled, const JointLookupSettings& s) {
  const std::size_t k = s.solve.k, n_nodes = tree.size();
  std::vector<std::vector<std::optional<CatLookup>>> out(k, std::vector<std::optional<CatLookup>>(n_nodes));
  if (coupled.values.size() != k * n_nodes || plans.size() != n_nodes) return out;
  // The leaf's rows in increasing order.
  std::vector<std::uint32_t> sorted(rows.begin(), rows.end());
  // Floating-point sums depend on their order; sorting makes the tables independent of how the
  // caller orders the rows.
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::vector<std::uint32_t>> by_leaf(n_nodes);
  for (const std::uint32_t r : sorted) by_leaf[leaf_index_binned(tree, data, r)].push_back(r);
  const bool weighted = s.solve.class_weights.size() == k;
  const double lambda = s.solve.lambda;
  for (std::size_t j = 0; j < n_nodes; ++j) {
    const std::optional<LeafLookupPlan>& plan = plans[j];
    const std::vector<std::uint32_t>& leaf_rows = by_leaf[j];
    if (!plan || leaf_rows.size() < std::max<std::size_t>(8, 2 * k)) continue;
    if (!valid_feature(plan->feature, data.n_features, false) ||
        !valid_feature(plan->feature2, data.n_features, true) || !valid_feature(plan->feature3, data.n_features, true))
      continue;
    const std::uint64_t cells = std::max<std::uint64_t>(1, plan->n_cells);
    std::vector<double> g(cells * k, 0.0), h(cells * k * k, 0.0), weight(cells, 0.0);
    std::vector<std::uint64_t> count(cells, 0);
    for (const std::uint32_t r : leaf_rows) {
      const std::uint64_t cell = plan_cell(*plan, data, cells, r);
      if (cell == kSkipRow) continue;
      ++count[cell];
      check(r < labels.size() && (static_cast<std::size_t>(r) + 1) * k <= probs.size(),
            "row beyond the labels or probabilities");
      // A label of k or more matches no class: the row then weighs 1 and its one-hot target is all
      // zeros.
      const std::uint64_t y = saturating_cast<std::uint64_t>(labels[r]);
      const double w = weighted && y < k ? s.solve.class_weights[y] : 1.0;
      const double* p = probs.data() + static_cast<std::size_t>(r) * k;
      double* gc = g.data() + cell * k;
      double* hc = h.data() + cell * k * k;
      for (std::size_t a = 0; a < k; ++a) {
        const double onehot = y == a ? 1.0 : 0.0;
        const double t = s.solve.label_smooth > 0.0
                             ? (1.0 - s.solve.label_smooth) * onehot + s.solve.label_smooth / static_cast<double>(k)
                             : onehot;
        gc[a] += w * (p[a] - t);
        for (std::size_t b = 0; b < k; ++b) {
          if (b == a) hc[a * k + a] += w * p[a] * (1.0 - p[a]);
          else hc[a * k + b] -= w * p[a] * p[b];
        }
        // The mass is the trace of the hessian: four classes at 0.25 and weight 1 add 4 * 0.1875 =
        // 0.75 per row.
        weight[cell] += w * p[a] * (1.0 - p[a]);
      }
    }
    std::size_t valid = 0;
    for (std::uint64_t c = 0; c < cells; ++c) valid += weight[c] >= s.min_child_weight ? 1 : 0;
    if (valid < 2) continue;
    std::vector<std::vector<double>> tables(k);
    for (std::size_t a = 0; a < k; ++a) tables[a].assign(cells, coupled.values[j * k + a]);
    const double cap = s.solve.decrement_cap > 0.0 ? s.solve.decrement_cap : 1.0;
    for (std::uint64_t c = 0; c < cells; ++c) {
      if (!(weight[c] >= s.min_child_weight)) continue;
      // Cells with few rows get more ridge: with lambda 1, 4 rows give 1.5 and 100 rows 1.1. The
      // floor matters because the softmax hessian is singular along equal shifts of all classes.
      double ridge = lambda + lambda / std::sqrt(static_cast<double>(std::max<std::uint64_t>(count[c], 1)));
      if (!(ridge > 1e-6)) ridge = 1e-6;
      std::vector<double> am(h.begin() + static_cast<std::ptrdiff_t>(c * k * k),
                             h.begin() + static_cast<std::ptrdiff_t>((c + 1) * k * k));
      std::vector<double> rhs(k);
      for (std::size_t a = 0; a < k; ++a) {
        am[a * k + a] += ridge;
        rhs[a] = -g[c * k + a];
      }
      // Above 64 classes the solve gives zeros: the cell keeps the shrunk leaf value.
      std::vector<double> x = k <= 64 ? solve_spd(k, am, rhs) : std::vector<double>(k, 0.0);
      // Adding one constant to all class scores leaves the softmax unchanged, so that part of the
      // step is removed before the decrement is taken.
      double mean = 0.0;
      for (const double v : x) mean += v;
      mean /= static_cast<double>(k);
      double dec = 0.0;
      for (std::size_t a = 0; a < k; ++a) {
        x[a] -= mean;
        dec -= g[c * k + a] * x[a];
      }
      // dec is a squared decrement, hence the square of the cap: with cap 1 and dec 4 the step is
      // halved.
      if (std::isfinite(dec) && dec > cap * cap && !x.empty()) {
        const double f = cap / std::sqrt(dec);
        for (double& v : x) v *= f;
      }
      const double wc = weight[c];
      // The pull toward the leaf fades as mass grows: mass 3, smooth 1, step 0.4 and leaf value
      // 0.2 give (1.2 + 0.2) / 4 = 0.35.
      for (std::size_t a = 0; a < k; ++a)
        tables[a][c] = (wc * x[a] + s.smooth * coupled.values[j * k + a]) / (wc + s.smooth);
    }
    const auto feature_id = [](std::int32_t f) { return f == -1 ? kNoFeature : static_cast<std::uint32_t>(f); };
    for (std::size_t a = 0; a < k; ++a) {
      CatLookup lookup;
      lookup.feature = feature_id(plan->feature);
      lookup.feature2 = feature_id(plan->feature2);
      lookup.feature3 = feature_id(plan->feature3);
      lookup.bin_values = std::move(tables[a]);
      lookup.default_value = coupled.values[j * k + a];
      lookup.pair_stride = static_cast<std::size_t>(plan->pair_stride);
      lookup.triple_stride = static_cast<std::size_t>(plan->triple_stride);
      out[a][j] = std::move(lookup);
    }
  }
  return out;
}

}  // namespace quorvel
