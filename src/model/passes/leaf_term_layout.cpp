/*
 * Decides which linear, ramp and pair terms the leaves of a model's trees carry, rewrites the
 * trees to that shape and refits leaves by weighted least squares with a ridge. The layout has to
 * come first, because solving and storing index the slope arrays by its slot count and pair list.
 * A refit then groups rows by leaf, fits each leaf to its gradients and hessians, may pull sibling
 * leaves back into monotone order, and writes the scaled result into the tree. Terms the layout
 * does not own stay in the tree and are evaluated separately, so that they are not fitted twice.
 */
#include "model/passes/leaf_term_layout.h"

#include <algorithm>
#include <numeric>

#include "helpers/linear_solve.h"
#include "model/model_record.h"
#include "model/passes/ensemble_scores.h"
#include "platform/failure.h"
#include "platform/numeric.h"
#include "platform/parallel.h"
#include "tree/monotone_order.h"

namespace quorvel {
namespace {

bool categorical(const BinnedData& b, std::uint64_t f) { return f < b.is_categorical.size() && b.is_categorical[f]; }

// Numeric features of the binned data; above `cap` the ones the trees split on most.
std::vector<std::uint32_t> term_features(const std::vector<DecisionTree>& trees, const BinnedData& b,
                                         std::size_t cap) {
  std::vector<std::uint32_t> numeric;
  for (std::uint64_t f = 0; f < b.n_features; ++f)
    if (!categorical(b, f)) numeric.push_back(static_cast<std::uint32_t>(f));
  if (numeric.size() <= cap) return numeric;
  std::vector<std::uint64_t> uses(b.n_features, 0);
  // The bound skips ids that are not features of the data, so the counter is not indexed past its
  // end.
  for (const DecisionTree& t : trees)
    for (const std::uint32_t f : t.split_features)
      if (f < uses.size()) ++uses[f];
  // The stable sort leaves equal counts in id order: with uses 5, 9, 5 and a cap of 2, features 1
  // and 0 stay and feature 2 goes.
  std::stable_sort(numeric.begin(), numeric.end(),
                   [&](std::uint32_t x, std::uint32_t y) { return uses[x] > uses[y]; });
  numeric.resize(cap);
  // Back to ascending ids, so that pairs built from this list have their lower id first.
  std::sort(numeric.begin(), numeric.end());
  return numeric;
}

// Slot features of every node: the layout's features (linear-leaf), or the split features of the
// node's k nearest ancestors, nearest first (ramp; kNoFeature where there are fewer).
std::vector<std::uint32_t> slot_features(const DecisionTree& t, const LeafTermLayout& layout) {
  const std::size_t n = t.size();
  std::vector<std::uint32_t> out(n * layout.k, kNoFeature);
  if (layout.mode == LeafTermMode::linear_leaf) {
    for (std::size_t i = 0; i < n; ++i) std::copy(layout.features.begin(), layout.features.end(), out.begin() + i * layout.k);
    return out;
  }
  // Here kNoFeature means "no parent" and ends the walk below.
  std::vector<std::uint32_t> parent(n, kNoFeature);
  for (std::size_t i = 0; i < n; ++i) {
    if (t.split_features[i] == kLeafFeature) continue;
    // Only children with a higher index than their node are linked, so each step up lowers the
    // index and the walk must end.
    for (const std::uint32_t c : {t.left_children[i], t.right_children[i]})
      if (c < n && c > i) parent[c] = static_cast<std::uint32_t>(i);
  }
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t p = parent[i];
    // For a node whose parent is 2 and grandparent is 0, k = 3 gives the split feature of 2, that
    // of 0, then kNoFeature.
    for (std::uint64_t s = 0; s < layout.k && p != kNoFeature; ++s, p = parent[p]) out[i * layout.k + s] = t.split_features[p];
  }
  return out;
}

// Brings the ramp arrays of a tree to the layout; an old slope moves to the first new slot of its
// node that holds the same feature.
void lay_out_slots(DecisionTree& t, const LeafTermLayout& layout) {
  std::vector<std::uint32_t> features = slot_features(t, layout);
  const std::size_t n = t.size(), k = layout.k;
  // A tree that already has this shape keeps its slopes untouched.
  if (t.ramp_k == k && t.ramp_slopes.size() == n * k && t.ramp_features == features) return;
  std::vector<double> slopes(n * k, 0.0);
  const std::uint64_t old_k = t.ramp_k;
  for (std::size_t i = 0; i < n && old_k > 0; ++i)
    for (std::uint64_t s = 0; s < old_k; ++s) {
      const std::uint64_t old = i * old_k + s;
      if (old >= t.ramp_slopes.size() || old >= t.ramp_features.size()) break;
      const std::uint32_t f = t.ramp_features[old];
      if (f == kNoFeature || t.ramp_slopes[old] == 0.0) continue;
      const auto first = features.begin() + static_cast<std::ptrdiff_t>(i * k);
      const auto hit = std::find(first, first + static_cast<std::ptrdiff_t>(k), f);
      // Slopes are summed because a path can split on one feature twice. Both slopes multiply the
      // same code, so 0.2 and 0.1 become 0.3 in the first matching slot and the leaf's output
      // stays the same.
      if (hit != first + static_cast<std::ptrdiff_t>(k)) slopes[static_cast<std::size_t>(hit - features.begin())] += t.ramp_slopes[old];
    }
  t.ramp_k = k;
  t.ramp_features = std::move(features);
  t.ramp_slopes = std::move(slopes);
}

// Does for the pair slopes what lay_out_slots does for the ramp arrays. The pair list is shared by
// the whole tree, so matching is done once per old pair and then moves a full column of node
// slopes.
void lay_out_pairs(DecisionTree& t, const std::vector<FeaturePair>& pairs) {
  const std::size_t n = t.size(), p = pairs.size();
  if (t.quad_pairs == pairs && t.quad_n_interactions == p && t.quad_slopes.size() == n * p) return;
  std::vector<double> slopes(n * p, 0.0);
  const std::uint64_t old_p = t.quad_n_interactions;
  for (std::uint64_t l = 0; l < old_p && l < t.quad_pairs.size(); ++l) {
    const auto hit = std::find(pairs.begin(), pairs.end(), t.quad_pairs[l]);
    if (hit == pairs.end()) continue;
    const std::size_t q = static_cast<std::size_t>(hit - pairs.begin());
    // Old column l becomes new column q in every node: with 3 old and 2 new pairs, l = 1 and q =
    // 0, node 4 moves from index 13 to index 8.
    for (std::size_t i = 0; i < n && i * old_p + l < t.quad_slopes.size(); ++i) slopes[i * p + q] = t.quad_slopes[i * old_p + l];
  }
  t.quad_pairs = pairs;
  t.quad_n_interactions = p;
  t.quad_slopes = std::move(slopes);
}

// The sign of a pair term whose two features pull apart: it takes no slope.
constexpr std::int8_t kNoTerm = 2;

// Minimises g*w + (lambda + h)*w*w/2 + l1*|w|: the plain step is pulled towards 0 by l1 / (lambda
// + h) and stops there. With g = -6, h = 3, lambda = 1 and l1 = 2 the step 1.5 shrinks to 1.0;
// with l1 = 7 it is 0. The sum lambda + h must not be 0.
double newton(double g, double h, double lambda, double l1) {
  const double u = -g / (lambda + h);
  if (!(l1 > 0.0)) return u;
  const double t = l1 / (lambda + h);
  return u > t ? u - t : (u < -t ? u + t : 0.0);
}

}  // namespace

// Linear-leaf mode wins over ramp when both are asked for and a numeric feature exists. The
// returned layout matches the trees only as long as their slot and pair arrays are not reshaped
// afterwards.
LeafTermLayout prepare_leaf_term_layout(QuorvelModel& model, const BinnedData& binned, std::size_t n_rows,
                                        LeafTermUse use) {
  LeafTermLayout layout;
  layout.use = use;
  const bool single = use == LeafTermUse::single_output;
  layout.n_rows = n_rows;
  layout.lambda = model.lambda_reg;
  layout.l1 = model.l1_reg;
  layout.ridge = model.ramp_lambda;
  layout.monotone = model.monotone_constraints;
  check(binned.n_rows >= n_rows, "leaf terms over more rows than the binned data holds");
  std::vector<std::uint32_t> numeric;
  // Only whether this list is empty matters; the term features themselves are picked below with
  // the linear cap.
  if (model.leaf_linear && binned.n_features > 0)
    numeric = term_features(model.trees, binned, std::max(kMaxLinearTermFeatures, kMaxPairTermFeatures));
  if (!numeric.empty()) {
    layout.mode = LeafTermMode::linear_leaf;
    layout.features = term_features(model.trees, binned, kMaxLinearTermFeatures);
    layout.k = layout.features.size();
  } else if (single && model.ramp && model.ramp_k > 0) {
    layout.mode = LeafTermMode::ramp;
    layout.k = std::min(model.ramp_k, kMaxRampSlots);
  }
  // Pairs are left out when automatic interactions already supplied numeric pairs and there are at
  // least 5000 rows; at 4999 rows they are still formed.
  const bool quadratic = single && model.leaf_quadratic && model.leaf_linear &&
                         !(model.auto_interactions && !model.numeric_interaction_pairs.empty() && n_rows >= 5000);
  if (quadratic) {
    const std::vector<std::uint32_t> f = term_features(model.trees, binned, kMaxPairTermFeatures);
    // Each unordered pair appears once: features 1, 4, 6 give (1,4), (1,6), (4,6).
    for (std::size_t a = 0; a < f.size(); ++a)
      for (std::size_t b = a + 1; b < f.size(); ++b) layout.pairs.emplace_back(f[a], f[b]);
  }
  // Arrays the layout does not own are left alone, since kept_leaf_terms still reads them.
  for (DecisionTree& t : model.trees) {
    if (t.size() == 0) continue;
    if (layout.owns_slots()) lay_out_slots(t, layout);
    if (!layout.pairs.empty()) lay_out_pairs(t, layout.pairs);
  }
  if (layout.mode == LeafTermMode::linear_leaf) {
    const std::size_t k = layout.k;
    layout.codes.resize(saturating_mul(n_rows, k));
    // The binned data is stored column by column. This copy puts the codes of one row side by
    // side, which is how the fit reads them.
    for (std::size_t j = 0; j < k; ++j) {
      // The column stride is the row count of the binned data, which may exceed n_rows.
      const std::uint16_t* col = binned.bin_indices.data() + static_cast<std::size_t>(layout.features[j]) * binned.n_rows;
      for (std::size_t r = 0; r < n_rows; ++r) layout.codes[r * k + j] = col[r];
    }
  }
  return layout;
}

// Only references to the layout and the binned data are held, so both must outlive the solver.
// Features without bin edges count as one bin, which keeps the divisions by nb_ away from 0.
LeafTermSolver::LeafTermSolver(const LeafTermLayout& layout, const BinnedData& binned)
    : layout_(layout), binned_(binned), nb_(binned.n_features, 1.0) {
  for (std::size_t f = 0; f < binned.n_features && f < binned.bin_edges.size(); ++f)
    nb_[f] = static_cast<double>(std::max<std::size_t>(binned.bin_edges[f].size(), 1));
}

std::uint16_t LeafTermSolver::code(std::uint64_t f, std::uint64_t r) const {
  return at(binned_.bin_indices, static_cast<std::size_t>(f) * binned_.n_rows + r);
}

std::int8_t LeafTermSolver::constraint(std::uint64_t f) const {
  if (f >= layout_.monotone.size()) return 0;
  const std::int8_t c = layout_.monotone[f];
  // Reduced to -1, 0 or 1 so that fit can compare two constraints for equality: 2 and 1 are the
  // same direction.
  return c > 0 ? std::int8_t{1} : (c < 0 ? std::int8_t{-1} : std::int8_t{0});
}

// Solves the centred system in a_ and rhs_ into beta_ with every term of sign_ in its sign. Terms
// left out get a unit row and column and a zero right-hand side, so their slope is exactly 0 and
// the others are solved as without them. False when a solve fails.
bool LeafTermSolver::solve_signed(std::size_t t_count) {
  out_.assign(t_count, 0);
  bool any_out = false;
  // Terms marked kNoTerm are out from the first round, so their marker is not mistaken for a sign
  // in the test below.
  for (std::size_t j = 0; j < t_count; ++j)
    if (sign_[j] == kNoTerm) out_[j] = 1, any_out = true;
  // A term that has been left out does not return, so every repeated round drops at least one
  // more. With 3 terms there are at most 3 such rounds and a final one, which is what the bound
  // allows.
  for (std::size_t round = 0; round <= t_count; ++round) {
    if (!any_out) {
      if (!cholesky_solve(t_count, a_, rhs_, work_l_, work_y_, beta_)) return false;
    } else {
      // The reduced system is built on copies, so that a_ and rhs_ stay complete for the next
      // round.
      a_out_ = a_;
      rhs_out_ = rhs_;
      for (std::size_t j = 0; j < t_count; ++j) {
        if (!out_[j]) continue;
        for (std::size_t i = 0; i < t_count; ++i) a_out_[i * t_count + j] = a_out_[j * t_count + i] = 0.0;
        // The unit diagonal keeps the matrix solvable after its row and column have been cleared.
        a_out_[j * t_count + j] = 1.0;
        rhs_out_[j] = 0.0;
      }
      if (!cholesky_solve(t_count, a_out_, rhs_out_, work_l_, work_y_, beta_)) return false;
    }
    if (beta_.size() < t_count) return false;
    bool moved = false;
    for (std::size_t j = 0; j < t_count; ++j) {
      if (out_[j]) {
        beta_[j] = 0.0;
      } else if (sign_[j] != 0 && beta_[j] * sign_[j] < 0.0) {
        // A slope of -0.3 under a required sign of 1 has a negative product and is dropped; a
        // slope of exactly 0 stays in. All offenders of a round go together before the next solve.
        out_[j] = 1;
        moved = any_out = true;
      }
    }
    if (!moved) return true;
  }
  return true;
}

// Term features of the leaf in slot order: every slot in linear-leaf mode; in ramp mode the slots
// that hold a numeric feature of the data. None for a leaf with a lookup.
void LeafTermSolver::collect_terms(const DecisionTree& tree, std::uint64_t leaf) {
  // Empty lists make fit treat the leaf as having no slot terms, which is how a leaf with a lookup
  // ends up without slopes.
  term_slot_.clear();
  term_feature_.clear();
  if (!layout_.owns_slots() || at(tree.cat_lookups, leaf)) return;
  for (std::uint64_t s = 0; s < layout_.k; ++s) {
    const std::uint32_t f = at(tree.ramp_features, leaf * layout_.k + s);
    if (layout_.mode == LeafTermMode::ramp && (f >= binned_.n_features || categorical(binned_, f))) continue;
    // Skipped slots make term and slot numbers differ, so the slot is remembered: if the middle of
    // three slots is categorical, term 1 writes to slot 2.
    term_slot_.push_back(s);
    term_feature_.push_back(f);
  }
}

// First comes the Newton value, then slopes on terms centred at their hessian-weighted mean, then
// the value is shifted so that this mean output stays the Newton value. Every early return after
// the Newton step therefore leaves a complete constant leaf with zero slopes.
void LeafTermSolver::fit(const DecisionTree& tree, std::uint64_t leaf, std::span<const std::uint32_t> rows,
                         std::span<const std::uint8_t> used, std::span<const double> g, std::span<const double> h,
                         LeafTermFit& out) {
  const std::size_t pairs = layout_.pairs.size();
  out.value = 0.0;
  out.slopes.assign(layout_.owns_slots() ? layout_.k : 0, 0.0);
  out.quad.assign(pairs, 0.0);
  if (rows.empty()) return;
  collect_terms(tree, leaf);
  // The multiclass layout has no pairs, so clearing the lists sends the leaf to the constant
  // branch below. Unused rows count here too: 3 features need 6 rows in the leaf.
  if (layout_.use == LeafTermUse::multiclass && (term_feature_.size() < 2 || rows.size() < 2 * term_feature_.size())) {
    term_slot_.clear();
    term_feature_.clear();
  }
  const std::size_t f_count = term_feature_.size(), t_count = f_count + pairs;
  const bool linear = layout_.mode == LeafTermMode::linear_leaf;
  const auto is_used = [&](std::uint32_t r) { return used.empty() || at(used, r) != 0; };
  // Normalised codes of the row's terms: code / bin count, 0 when missing.
  const auto fill_x = [&](std::uint32_t r) {
    for (std::size_t j = 0; j < f_count; ++j) {
      const std::uint32_t f = term_feature_[j];
      const std::uint16_t c = linear ? layout_.codes[static_cast<std::size_t>(r) * layout_.k + term_slot_[j]] : code(f, r);
      // Code 12 of 48 bins becomes 0.25. Scaling puts features with different bin counts under a
      // comparable ridge.
      x_[j] = c == kMissingCode ? 0.0 : static_cast<double>(c) / nb_[f];
    }
    for (std::size_t q = 0; q < pairs; ++q) {
      const auto [a, b] = layout_.pairs[q];
      const std::uint16_t ca = code(a, r), cb = code(b, r);
      x_[f_count + q] = (ca == kMissingCode || cb == kMissingCode)
                            ? 0.0
                            : (static_cast<double>(ca) / at(nb_, a)) * (static_cast<double>(cb) / at(nb_, b));
    }
  };
  x_.assign(t_count, 0.0);
  sign_.assign(t_count, 0);
  for (std::size_t j = 0; j < f_count; ++j) sign_[j] = constraint(term_feature_[j]);
  for (std::size_t q = 0; q < pairs; ++q) {
    const std::int8_t ca = constraint(layout_.pairs[q].first), cb = constraint(layout_.pairs[q].second);
    // Scaled codes are not negative, so a pair term follows the sign of its slope in both
    // features. Constraints 1 and 0 give 1, while 1 and -1 give kNoTerm, as no slope but 0
    // satisfies both.
    sign_[f_count + q] = ca != 0 && cb != 0 && ca != cb ? kNoTerm : (ca != 0 ? ca : cb);
  }
  double G = 0.0, H = 0.0;
  // With no term or a single one the solution has a closed form, so no matrix is built.
  if (t_count == 0 || (f_count == 1 && pairs == 0)) {
    double sxx = 0.0, shx = 0.0, sgx = 0.0;
    for (const std::uint32_t r : rows) {
      if (!is_used(r)) continue;
      const double gr = at(g, r), hr = at(h, r);
      G += gr;
      H += hr;
      if (t_count == 0) continue;
      fill_x(r);
      sxx += hr * x_[0] * x_[0];
      shx += hr * x_[0];
      sgx += gr * x_[0];
    }
    // Without used rows, or with a hessian sum that is not positive, the value stays 0 and the
    // slopes stay zero.
    if (!(H > 0.0)) return;
    out.value = out.mean = newton(G, H, layout_.lambda, layout_.l1);
    out.weight = layout_.lambda + H;
    if (t_count == 0) return;
    // Take x = 0.2 and 0.6, hessians 1, gradients 0.4 and -0.4, and ridge 0.02. Then m = 0.4, d =
    // 0.4 - 0.32 + 0.02 = 0.1 and beta = 0.16 / 0.1 = 1.6.
    const double m = shx / H;
    const double d = sxx - shx * m + layout_.ridge;
    // A term that is constant over the rows has no spread; without a ridge d would be about 0, and
    // the slope is then set to 0.
    double beta = d > 1e-12 ? -(sgx - G * m) / d : 0.0;
    // One term: the best slope of the wrong sign is 0.
    if (sign_[0] != 0 && beta * sign_[0] < 0.0) beta = 0.0;
    // Back to raw codes: beta 2.4 on 48 bins is 0.05 per code.
    out.slopes[term_slot_[0]] = beta / nb_[term_feature_[0]];
    // The value is the output at x = 0, which is also what a row with a missing code gets.
    out.value -= m * beta;
    return;
  }
  b1_.assign(t_count, 0.0);
  b2_.assign(t_count, 0.0);
  a_.assign(t_count * t_count, 0.0);
  // Below three rows the gradient and hessian sums are still needed for the value, but no slopes
  // are solved.
  const bool few = rows.size() < 3;
  for (const std::uint32_t r : rows) {
    if (!is_used(r)) continue;
    const double gr = at(g, r), hr = at(h, r);
    G += gr;
    H += hr;
    if (few) continue;
    fill_x(r);
    for (std::size_t i = 0; i < t_count; ++i) {
      b1_[i] += gr * x_[i];
      b2_[i] += hr * x_[i];
      const double hx = hr * x_[i];
      // Only the upper triangle is summed; the centring step mirrors it.
      for (std::size_t j = i; j < t_count; ++j) a_[i * t_count + j] += hx * x_[j];
    }
  }
  if (!(H > 0.0)) return;
  out.value = out.mean = newton(G, H, layout_.lambda, layout_.l1);
  out.weight = layout_.lambda + H;
  if (few) return;
  m_.resize(t_count);
  rhs_.resize(t_count);
  for (std::size_t i = 0; i < t_count; ++i) m_[i] = b2_[i] / H;
  // The ridge grows when terms outnumber rows: 40 terms on 20 rows double it, while 10 terms on 20
  // rows leave it as set.
  const double ridge = std::max(static_cast<double>(t_count) / static_cast<double>(rows.size()), 1.0) * layout_.ridge;
  for (std::size_t i = 0; i < t_count; ++i) {
    rhs_[i] = -(b1_[i] - m_[i] * G);
    for (std::size_t j = i; j < t_count; ++j) {
      // Subtracting b2_[i] * m_[j] centres both terms at their weighted means, which takes the
      // constant out of the system. The mirrored write lands below the diagonal, so later rows
      // still read uncentred sums.
      const double c = a_[i * t_count + j] - b2_[i] * m_[j];
      a_[i * t_count + j] = c;
      a_[j * t_count + i] = c;
    }
    a_[i * t_count + i] += ridge;
  }
  // A failed solve keeps the Newton value with zero slopes, since beta_ is not used.
  if (!solve_signed(t_count)) return;
  for (std::size_t j = 0; j < f_count; ++j) out.slopes[term_slot_[j]] += beta_[j] / nb_[term_feature_[j]];
  for (std::size_t q = 0; q < pairs; ++q) {
    const auto [a, b] = layout_.pairs[q];
    // A pair slope is divided by both bin counts: beta 4 with 10 and 20 bins gives 0.02 per
    // product of raw codes.
    out.quad[q] = beta_[f_count + q] * (1.0 / (at(nb_, a) * at(nb_, b)));
  }
  for (std::size_t j = 0; j < t_count; ++j) out.value -= beta_[j] * m_[j];
}

double LeafTermSolver::output(const DecisionTree& tree, std::uint64_t leaf, const LeafTermFit& fit,
                              std::uint64_t r) const {
  double s = fit.value;
  for (std::size_t j = 0; j < fit.slopes.size(); ++j) {
    // Ramp slots that took no term have slope 0, so this also keeps empty slots from being looked
    // up as features.
    if (fit.slopes[j] == 0.0) continue;
    const std::uint32_t f = layout_.mode == LeafTermMode::linear_leaf ? layout_.features[j]
                                                                       : at(tree.ramp_features, leaf * layout_.k + j);
    const std::uint16_t c =
        layout_.mode == LeafTermMode::linear_leaf ? layout_.codes[static_cast<std::size_t>(r) * layout_.k + j] : code(f, r);
    if (c != kMissingCode) s += static_cast<double>(c) * fit.slopes[j];
  }
  for (std::size_t q = 0; q < fit.quad.size(); ++q) {
    const auto [a, b] = layout_.pairs[q];
    const std::uint16_t ca = code(a, r), cb = code(b, r);
    // Grouped as in kept_leaf_terms, so that rounding is the same in both.
    if (ca != kMissingCode && cb != kMissingCode) s += static_cast<double>(cb) * (static_cast<double>(ca) * fit.quad[q]);
  }
  return s;
}

void resolve_tree_leaves(const DecisionTree& tree, std::span<const std::uint32_t> leaf_ids,
                         std::span<const std::uint8_t> used, std::span<const double> g, std::span<const double> h,
                         const LeafTermLayout& layout, const BinnedData& binned, std::vector<LeafTermFit>& fits) {
  const std::size_t n = tree.size();
  // Rows grouped by leaf with one counting sort, ascending within each leaf.
  std::vector<std::size_t> start(n + 1, 0);
  for (const std::uint32_t id : leaf_ids) {
    check(id < n, "leaf id beyond the tree");
    // Counting one place to the right makes the running sum give first positions: ids 2, 0, 2 in a
    // tree of 3 nodes give start 0, 1, 1, 3 and rows 1, 0, 2.
    ++start[id + 1];
  }
  std::partial_sum(start.begin(), start.end(), start.begin());
  std::vector<std::uint32_t> rows(leaf_ids.size());
  // A separate write cursor per leaf, because start is needed again to cut the row spans.
  std::vector<std::size_t> fill(start.begin(), start.end() - 1);
  for (std::size_t r = 0; r < leaf_ids.size(); ++r) rows[fill[leaf_ids[r]]++] = static_cast<std::uint32_t>(r);
  std::vector<std::uint32_t> leaves;
  for (std::size_t i = 0; i < n; ++i)
    if (tree.split_features[i] == kLeafFeature) leaves.push_back(static_cast<std::uint32_t>(i));
  // Sized before the parallel part, so tasks only write to the entries of their own leaves and
  // nothing is reallocated.
  fits.assign(n, LeafTermFit{});
  parallel_chunks(leaves.size(), 8, [&](std::size_t b, std::size_t e) {
    // One solver per chunk, as its scratch buffers cannot be shared between threads.
    LeafTermSolver solver(layout, binned);
    for (std::size_t j = b; j < e; ++j) {
      const std::uint32_t leaf = leaves[j];
      const std::span<const std::uint32_t> leaf_rows(rows.data() + start[leaf], start[leaf + 1] - start[leaf]);
      solver.fit(tree, leaf, leaf_rows, used, g, h, fits[leaf]);
    }
  });
}

// Compares mean outputs, not stored values, because with slopes the value is only the output at
// code 0. Splits where either child is not a plain leaf are passed over.
void order_constrained_leaves(const DecisionTree& tree, const LeafTermLayout& layout, std::vector<LeafTermFit>& fits) {
  if (layout.monotone.empty()) return;
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const std::int8_t direction = split_direction(tree, i, layout.monotone);
    if (direction == 0) continue;
    const std::size_t l = tree.left_children[i], r = tree.right_children[i];
    if (l >= tree.size() || r >= tree.size() || tree.split_features[l] != kLeafFeature ||
        tree.split_features[r] != kLeafFeature || !plain_leaf(tree, l) || !plain_leaf(tree, r))
      continue;
    LeafTermFit& a = at(fits, l);
    LeafTermFit& b = at(fits, r);
    const double w = a.weight + b.weight;
    // Two leaves that both lack weight have nothing to pool, and the division below needs w above
    // 0.
    if (in_order(direction, a.mean, b.mean) || !(w > 0.0)) continue;
    // Means 0.6 with weight 3 and 0.2 with weight 1 pool to 0.5.
    const double pooled = (a.mean * a.weight + b.mean * b.weight) / w;
    // A leaf without terms takes the pooled value itself, so that the two come out exactly equal.
    for (LeafTermFit* f : {&a, &b}) {
      // The shift moves the whole leaf and keeps its slopes: value 0.1 with mean 0.6 and pooled
      // mean 0.5 becomes 0.0. It needs the old mean, so the mean is updated last.
      f->value = f->value == f->mean ? pooled : f->value + (pooled - f->mean);
      f->mean = pooled;
    }
  }
}

// Value and slopes take the same factor, so the leaf's whole refitted output scales by a. Old
// entries are overwritten, not added to.
void store_leaf_terms(DecisionTree& tree, std::uint64_t leaf, const LeafTermFit& fit, double a,
                      const LeafTermLayout& layout) {
  at(tree.values, leaf) = fit.value * a;
  if (layout.owns_slots())
    for (std::size_t j = 0; j < fit.slopes.size(); ++j) {
      const std::uint64_t slot = leaf * layout.k + j;
      if (slot < tree.ramp_slopes.size()) tree.ramp_slopes[slot] = fit.slopes[j] * a;
    }
  const std::size_t p = layout.pairs.size();
  for (std::size_t q = 0; q < fit.quad.size(); ++q) {
    const std::uint64_t slot = leaf * p + q;
    if (slot < tree.quad_slopes.size()) tree.quad_slopes[slot] = fit.quad[q] * a;
  }
}

double kept_leaf_terms(const DecisionTree& tree, std::uint64_t leaf, const LeafTermLayout& layout,
                       const BinnedData& binned, std::uint64_t r) {
  if (leaf < tree.cat_lookups.size() && tree.cat_lookups[leaf]) return 0.0;
  const auto code = [&](std::uint64_t f) -> double {
    // Real codes are not negative, so -1 can mark a missing code or an unknown feature, and the
    // tests below drop the term.
    if (f >= binned.n_features) return -1.0;
    const std::uint16_t c = at(binned.bin_indices, static_cast<std::size_t>(f) * binned.n_rows + r);
    return c == kMissingCode ? -1.0 : static_cast<double>(c);
  };
  double s = 0.0;
  const std::uint64_t k = tree.ramp_k;
  // The opposite of the condition under which slots are refitted, so a ramp term counts either
  // here or in LeafTermSolver::output, not in both.
  if (!layout.owns_slots() && k > 0)
    for (std::uint64_t j = 0; j < k; ++j) {
      const std::uint64_t slot = leaf * k + j;
      if (slot >= tree.ramp_slopes.size() || slot >= tree.ramp_features.size()) break;
      const double c = tree.ramp_features[slot] == kNoFeature ? -1.0 : code(tree.ramp_features[slot]);
      if (c >= 0.0) s += c * tree.ramp_slopes[slot];
    }
  // Each leaf has one slope and two adjacent feature entries: leaf 3 uses entries 6 and 7.
  if (leaf < tree.leaf_pair_slopes.size() && 2 * leaf + 1 < tree.leaf_pair_features.size()) {
    const std::uint32_t a = tree.leaf_pair_features[2 * leaf], b = tree.leaf_pair_features[2 * leaf + 1];
    if (a != kNoFeature && b != kNoFeature) {
      const double ca = code(a), cb = code(b);
      if (ca >= 0.0 && cb >= 0.0) s += cb * (ca * tree.leaf_pair_slopes[leaf]);
    }
  }
  const std::uint64_t q = tree.quad_n_interactions;
  // Stored pairs count here only when the layout has none of its own; otherwise the refit replaces
  // them.
  if (layout.pairs.empty() && q > 0)
    for (std::uint64_t l = 0; l < q && l < tree.quad_pairs.size(); ++l) {
      if (leaf * q + l >= tree.quad_slopes.size()) break;
      const double ca = code(tree.quad_pairs[l].first), cb = code(tree.quad_pairs[l].second);
      if (ca >= 0.0 && cb >= 0.0) s += cb * (ca * tree.quad_slopes[leaf * q + l]);
    }
  return s;
}

}  // namespace quorvel
