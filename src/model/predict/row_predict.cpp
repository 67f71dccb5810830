/*
 * Computes predictions row by row from a shared, read-only RowPredictInputs: a start score, then
 * the tree outputs added in tree order, then category offsets or an exponential where the method
 * has them. Single-output methods hand the running value to each walk, because score splits route
 * on it. Multiclass methods gather K sums, either on top of start scores or as averages turned
 * into log shares. The compiled functions do the same sums tree by tree over blocks of rows.
 */
#include "model/predict/row_predict.h"

#include <algorithm>
#include <cmath>

#include "platform/failure.h"
#include "platform/numeric.h"
#include "tree/walks/traversal_raw.h"
#include "tree/walks/traversal_soft.h"

namespace quorvel {
namespace {

RawRow tree_row(const RowPredictInputs& in, std::size_t r) {
  return {in.tree_x + r * in.tree_width, in.tree_width};
}

// Trees past the end of tree_weights count with weight 1, so an empty span means an unweighted
// ensemble.
double tree_weight(const RowPredictInputs& in, std::size_t t) {
  return t < in.tree_weights.size() ? in.tree_weights[t] : 1.0;
}

// Trees come in runs of trees_per_class, cycling through the classes. With 2 per class and 3
// classes, trees 0-1 go to class 0, 2-3 to class 1, 4-5 to class 2, and tree 6 starts again at
// class 0. Both divisors must be non-zero, which callers establish first.
std::size_t class_of(const RowPredictInputs& in, std::size_t t) {
  return static_cast<std::size_t>((t / in.trees_per_class) % in.n_classes);
}

double init_at(const RowPredictInputs& in, std::size_t i) {
  if (i >= in.init_len) fail_index(i, in.init_len);
  return in.init_score[i];
}

// Start score of a single-output row: its init score, else the vertical prior, else base_score.
double start_score(const RowPredictInputs& in, std::size_t r, bool use_init) {
  if (use_init && in.init_score != nullptr) return init_at(in, r);
  // A prior without effects is passed over together with its mean, and base_score is used instead.
  if (in.vertical_prior != nullptr && !in.vertical_prior->effects.empty())
    return vertical_prior_sum(*in.vertical_prior, in.raw_x + r * in.raw_width, in.raw_width);
  return in.base_score;
}

// Tree output on the prepared codes; `score` is the running value for score splits.
double coded_output(const RowPredictInputs& in, std::size_t t, std::size_t r, double score, bool score_splits) {
  const DecisionTree& tree = in.trees[t];
  const TreeKinds& k = in.kinds[t];
  // This test comes first, so in row-major mode k.score is not consulted, and neither the running
  // value nor cll_codes reaches the walk.
  if (in.mode == CodeMode::row_major)
    return k.plain_binned() ? tree_output_row_major_plain(tree, in.codes, in.tree_width, r)
                            : tree_output_row_major(tree, in.codes, in.tree_width, r);
  if (score_splits && k.score)
    return tree_output_bin_matrix_with_score(tree, in.codes, in.n_rows, r, in.cll_codes, score);
  return k.plain_binned() ? tree_output_bin_matrix_plain(tree, in.codes, in.n_rows, r)
                          : tree_output_bin_matrix(tree, in.codes, in.n_rows, r, in.cll_codes);
}

// Tree output for predict, predict_truncated and predict_checkpoints (and their multiclass
// forms, which never test for score splits). The soft walk is predict's alone.
double tree_output(const RowPredictInputs& in, std::size_t t, std::size_t r, double score, bool score_splits,
                   bool soft) {
  // The order of the tests sets the priority: prepared codes, then score splits, then the soft
  // walk, then the plain raw walk. A tree with score splits therefore gets no bandwidth even when
  // one is set.
  if (in.mode != CodeMode::raw) return coded_output(in, t, r, score, score_splits);
  const DecisionTree& tree = in.trees[t];
  const TreeKinds& k = in.kinds[t];
  const RawRow row = tree_row(in, r);
  if (score_splits && k.score) return tree_output_raw_with_score(tree, 0, *in.binned, row, score);
  if (soft && in.bandwidth > 0)
    return tree_output_soft(tree, *in.binned, row, in.bandwidth, in.soft_scales.data(), in.soft_scales.size());
  if (k.plain_raw()) return tree_output_raw_plain(tree, *in.binned, row);
  return tree_output_raw(tree, 0, *in.binned, row);
}

// Reads the raw tree matrix whatever in.mode says, and takes no account of the bandwidth.
double masked_output(const RowPredictInputs& in, std::size_t t, std::size_t r, double score, bool score_splits) {
  const RawRow row = tree_row(in, r);
  if (score_splits && in.kinds[t].score) return tree_output_raw_with_score(in.trees[t], 0, *in.binned, row, score);
  return tree_output_raw(in.trees[t], 0, *in.binned, row);
}

double pruned_output(const RowPredictInputs& in, std::size_t t, std::size_t r, double score, bool score_splits,
                     double tau) {
  const DecisionTree& tree = in.trees[t];
  const RawRow row = tree_row(in, r);
  if (score_splits && in.kinds[t].score) return tree_output_raw_with_score(tree, 0, *in.binned, row, score);
  // Zero or negative tau, and trees without node_h_sum, take the ordinary raw walk; a NaN tau
  // passes this negated test and reaches the pruned walk. Trees with score splits have already
  // returned above, unpruned.
  if (!(tau <= 0) && !tree.node_h_sum.empty()) return tree_output_pruned(tree, 0, *in.binned, row, tau, 0);
  return tree_output_raw(tree, 0, *in.binned, row);
}

double transform(const RowPredictInputs& in, double v) { return in.poisson ? std::exp(v) : v; }

// Category offsets of "binary" models: the offset stored for each raw value's key. Training
// knows integer categories only; any other value is a category it never saw, with no offset.
double add_category_offsets(const RowPredictInputs& in, std::size_t r, double value) {
  if (!in.binary_offsets || in.cat_offset_maps.empty()) return value;
  const double* raw = in.raw_x + r * in.raw_width;
  // Map u belongs to raw column u; the shorter of the two lengths bounds the loop, so surplus maps
  // or columns add nothing.
  const std::size_t n = std::min(in.cat_offset_maps.size(), in.raw_width);
  for (std::size_t u = 0; u < n; ++u) {
    const CtrMap& map = in.cat_offset_maps[u];
    // The category test must precede the cast below: 2.5 would truncate to key 2 and pick up
    // another category's offset, and converting NaN or an out-of-range double is undefined.
    if (map.empty() || !is_offset_category(raw[u])) continue;
    const auto it = map.find(static_cast<std::int64_t>(raw[u]));
    if (it != map.end()) value += it->second;
  }
  return value;
}

void check_class_layout(const RowPredictInputs& in, std::span<double> out) {
  check(in.trees_per_class >= 1, "trees per class must be at least 1");
  check(out.size() == in.n_classes, "class output of the wrong size");
}

// Multiclass start: the row's K init scores, else class_base_scores when it has K entries, else 0.
void multiclass_start(const RowPredictInputs& in, std::size_t r, bool use_init, std::span<double> out) {
  // Init scores are laid out row by row: with K = 3, row 2 reads entries 6 to 8.
  const std::size_t k = out.size();
  for (std::size_t c = 0; c < k; ++c) {
    if (use_init && in.init_score != nullptr)
      out[c] = init_at(in, r * k + c);
    else if (in.class_base_scores.size() == k)
      out[c] = in.class_base_scores[c];
    else
      out[c] = 0.0;
  }
}

// The shared body of predict_row_multiclass and predict_truncated_row_multiclass.
void multiclass_row(const RowPredictInputs& in, std::size_t r, std::size_t n_trees, bool soft,
                    std::span<double> out) {
  check_class_layout(in, out);
  if (out.empty()) return;
  // Averaging ignores start scores, tree weights and the scale: the raw tree outputs are summed
  // per class, divided by trees_per_class and turned into log shares.
  if (in.averaging) {
    std::fill(out.begin(), out.end(), 0.0);
    for (std::size_t t = 0; t < n_trees; ++t) out[class_of(in, t)] += tree_output(in, t, r, 0.0, false, soft);
    const double inv_m = 1.0 / static_cast<double>(in.trees_per_class);
    for (double& v : out) v *= inv_m;
    normalize_class_shares(out);
    return;
  }
  multiclass_start(in, r, true, out);
  // The running sums are not passed to the walks, so the classes do not influence each other's
  // routing.
  for (std::size_t t = 0; t < n_trees; ++t)
    out[class_of(in, t)] += tree_output(in, t, r, 0.0, false, soft) * (tree_weight(in, t) * in.scale);
}

}  // namespace

// Adds to the mean one effect per feature, chosen by the slot of the value among the edges. With
// edges {1, 3}, the values 0.5 and 1 use slot 0, 2 uses slot 1, 5 uses slot 2, and NaN or an
// infinity uses slot 3. Features beyond the row's width, features with at most one effect, and
// slots beyond the stored effects add nothing.
double vertical_prior_sum(const VerticalPrior& prior, const double* raw, std::size_t d) {
  double s = prior.mean;
  const std::size_t n = std::min(prior.edges.size(), prior.effects.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& effects = prior.effects[i];
    if (i >= d || effects.size() <= 1) continue;
    const auto& edges = prior.edges[i];
    const double x = raw[i];
    const std::size_t u = !std::isfinite(x)
                              ? edges.size() + 1
                              : static_cast<std::size_t>(std::lower_bound(edges.begin(), edges.end(), x) - edges.begin());
    if (u < effects.size()) s += effects[u];
  }
  return s;
}

void normalize_class_shares(std::span<double> values) {
  double total = 0.0;
  for (double v : values) total += v;
  if (std::isfinite(total) && total > 0) {
    for (double& v : values) v = std::log(std::max(v / total, 1e-15));
  } else {
    const double even = -std::log(static_cast<double>(values.size()));
    for (double& v : values) v = even;
  }
}

double predict_row(const RowPredictInputs& in, std::size_t r) {
  double value = start_score(in, r, true);
  // The value passed to each tree holds the start score and all earlier trees, so reordering the
  // trees can change which leaves score splits reach.
  for (std::size_t t = 0; t < in.trees.size(); ++t)
    value += (tree_weight(in, t) * in.scale) * tree_output(in, t, r, value, true, true);
  // Offsets join after the last tree, so score splits do not see them, and before the exponential.
  return transform(in, add_category_offsets(in, r, value));
}

void predict_row_multiclass(const RowPredictInputs& in, std::size_t r, std::span<double> out) {
  multiclass_row(in, r, in.trees.size(), true, out);
}

// Differs from predict_row even when n_trees covers the whole ensemble: there is no soft walk and
// no category offset. With n_trees = 0 the result is the transformed start score.
double predict_truncated_row(const RowPredictInputs& in, std::size_t r, std::size_t n_trees) {
  n_trees = std::min(n_trees, in.trees.size());
  double value = start_score(in, r, true);
  for (std::size_t t = 0; t < n_trees; ++t)
    value += (tree_weight(in, t) * in.scale) * tree_output(in, t, r, value, true, false);
  return transform(in, value);
}

void predict_truncated_row_multiclass(const RowPredictInputs& in, std::size_t r, std::size_t n_trees,
                                      std::span<double> out) {
  multiclass_row(in, r, std::min(n_trees, in.trees.size()), false, out);
}

// One pass over the trees serves all checkpoints, in any order and with duplicates. For
// checkpoints {5, 0, 2, 2} and 3 trees, last is 3: out[1] is filled before any tree, out[2] and
// out[3] after two trees, and out[0] after three, because 5 is clamped.
void predict_checkpoints_row(const RowPredictInputs& in, std::size_t r, std::span<const std::uint64_t> checkpoints,
                             std::span<double> out) {
  check(out.size() == checkpoints.size(), "checkpoint output of the wrong size");
  const std::size_t n_trees = in.trees.size();
  std::uint64_t last = 0;
  for (std::uint64_t c : checkpoints) last = std::max<std::uint64_t>(last, std::min<std::uint64_t>(c, n_trees));
  double value = start_score(in, r, true);
  const auto record = [&](std::uint64_t after) {
    for (std::size_t j = 0; j < checkpoints.size(); ++j)
      if (std::min<std::uint64_t>(checkpoints[j], n_trees) == after) out[j] = transform(in, value);
  };
  // Covers checkpoints of 0 and an ensemble without trees, which the loop below would leave
  // unwritten.
  record(0);
  for (std::size_t t = 0; t < last; ++t) {
    value += (tree_weight(in, t) * in.scale) * tree_output(in, t, r, value, true, false);
    record(t + 1);
  }
}

// Uses the prior or base_score as start and the scale alone as factor: init scores, tree weights,
// category offsets and the transform take no part.
double predict_masked_row(const RowPredictInputs& in, std::size_t r, std::span<const std::uint8_t> mask) {
  double value = start_score(in, r, false);
  for (std::size_t t = 0; t < in.trees.size(); ++t) {
    // A skipped tree leaves value as it was, so later score splits route on a score that lacks its
    // output.
    if (t < mask.size() && mask[t] == 0) continue;
    value += masked_output(in, t, r, value, true) * in.scale;
  }
  return value;
}

void predict_masked_row_multiclass(const RowPredictInputs& in, std::size_t r, std::span<const std::uint8_t> mask,
                                   std::span<double> out) {
  check_class_layout(in, out);
  if (out.empty()) return;
  const auto walked = [&](std::size_t t) { return t >= mask.size() || mask[t] != 0; };
  if (in.averaging) {
    std::fill(out.begin(), out.end(), 0.0);
    // Averages divide by the trees actually walked in each class, not by trees_per_class, so
    // masking one of a class's two trees leaves the other's output undiminished. A class with no
    // walked tree stays at 0.
    std::vector<std::uint64_t> counts(out.size(), 0);
    for (std::size_t t = 0; t < in.trees.size(); ++t) {
      if (!walked(t)) continue;
      out[class_of(in, t)] += masked_output(in, t, r, 0.0, false);
      ++counts[class_of(in, t)];
    }
    for (std::size_t c = 0; c < out.size(); ++c)
      if (counts[c] > 0) out[c] /= static_cast<double>(counts[c]);
    normalize_class_shares(out);
    return;
  }
  multiclass_start(in, r, false, out);
  for (std::size_t t = 0; t < in.trees.size(); ++t)
    if (walked(t)) out[class_of(in, t)] += in.scale * masked_output(in, t, r, 0.0, false);
}

// As in predict_masked_row, the result is an untransformed margin without init scores or tree
// weights.
double predict_pruned_row(const RowPredictInputs& in, std::size_t r, double tau) {
  double value = start_score(in, r, false);
  for (std::size_t t = 0; t < in.trees.size(); ++t) value += pruned_output(in, t, r, value, true, tau) * in.scale;
  return value;
}

void predict_pruned_row_multiclass(const RowPredictInputs& in, std::size_t r, double tau, std::span<double> out) {
  check_class_layout(in, out);
  if (out.empty()) return;
  if (in.averaging) {
    std::fill(out.begin(), out.end(), 0.0);
    for (std::size_t t = 0; t < in.trees.size(); ++t) out[class_of(in, t)] += pruned_output(in, t, r, 0.0, false, tau);
    // No tree is skipped here, so the fixed trees_per_class serves as divisor, unlike the counts
    // of the masked form.
    const double inv_m = 1.0 / static_cast<double>(in.trees_per_class);
    for (double& v : out) v *= inv_m;
    normalize_class_shares(out);
    return;
  }
  multiclass_start(in, r, false, out);
  for (std::size_t t = 0; t < in.trees.size(); ++t)
    out[class_of(in, t)] += in.scale * pruned_output(in, t, r, 0.0, false, tau);
}

namespace {

// Rows [begin, end) with compiled trees reading row-major cells (codes or raw values) of width w.
template <class Tree, class Cell>
void compiled_rows(const RowPredictInputs& in, std::span<const Tree> compiled, bool multiclass, std::size_t begin,
                   std::size_t end, std::span<double> out, const Cell* cells) {
  // compiled may cover just a prefix of in.trees, but compiled[t] must stand for tree t, since
  // weights and classes are looked up by t. The bounds on begin and end keep the cell pointer
  // within n_rows rows.
  check(compiled.size() <= in.trees.size() && begin <= end && end <= in.n_rows, "compiled walk beyond its inputs");
  const std::size_t rows = end - begin;
  const std::size_t w = in.tree_width;
  // Tree outputs of a sub-block of rows at a time, added in tree order to each row's value.
  constexpr std::size_t kBlock = 128;
  double tree_out[kBlock];
  if (!multiclass) {
    check(out.size() == rows, "output of the wrong size");
    for (std::size_t i = 0; i < rows; ++i) out[i] = start_score(in, begin + i, true);
    // For 300 rows the blocks hold 128, 128 and 44 rows, so tree_out never overflows. Each row
    // still receives its trees in ascending order, which keeps the rounding of the row-by-row sum.
    for (std::size_t b = 0; b < rows; b += kBlock) {
      const std::size_t nb = std::min(kBlock, rows - b);
      for (std::size_t t = 0; t < compiled.size(); ++t) {
        compiled[t].outputs(cells + (begin + b) * w, w, nb, tree_out);
        const double factor = tree_weight(in, t) * in.scale;
        for (std::size_t i = 0; i < nb; ++i) out[b + i] += factor * tree_out[i];
      }
    }
    for (std::size_t i = 0; i < rows; ++i) out[i] = transform(in, add_category_offsets(in, begin + i, out[i]));
    return;
  }
  const std::size_t k = in.n_classes;
  check(in.trees_per_class >= 1 && out.size() == rows * k, "class output of the wrong size");
  // Returning here keeps class_of from taking a remainder by zero.
  if (k == 0) return;
  for (std::size_t i = 0; i < rows; ++i) {
    const std::span<double> row_out = out.subspan(i * k, k);
    if (in.averaging)
      std::fill(row_out.begin(), row_out.end(), 0.0);
    else
      multiclass_start(in, begin + i, true, row_out);
  }
  for (std::size_t b = 0; b < rows; b += kBlock) {
    const std::size_t nb = std::min(kBlock, rows - b);
    for (std::size_t t = 0; t < compiled.size(); ++t) {
      compiled[t].outputs(cells + (begin + b) * w, w, nb, tree_out);
      const std::size_t c = class_of(in, t);
      if (in.averaging) {
        // Row b + i owns k consecutive entries of out, and c selects the class within them.
        for (std::size_t i = 0; i < nb; ++i) out[(b + i) * k + c] += tree_out[i];
      } else {
        const double factor = tree_weight(in, t) * in.scale;
        for (std::size_t i = 0; i < nb; ++i) out[(b + i) * k + c] += tree_out[i] * factor;
      }
    }
  }
  if (in.averaging) {
    const double inv_m = 1.0 / static_cast<double>(in.trees_per_class);
    for (std::size_t i = 0; i < rows; ++i) {
      const std::span<double> row_out = out.subspan(i * k, k);
      for (double& v : row_out) v *= inv_m;
      normalize_class_shares(row_out);
    }
  }
}

}  // namespace

void predict_rows_compiled(const RowPredictInputs& in, std::span<const CompiledTree> compiled, bool multiclass,
                           std::size_t begin, std::size_t end, std::span<double> out) {
  // compiled_rows receives a bare pointer, so the mode and length of the codes have to be checked
  // before their size is dropped.
  check(in.mode == CodeMode::row_major && in.codes.len >= saturating_mul(in.n_rows, in.tree_width),
        "compiled walk without row-major codes");
  compiled_rows(in, compiled, multiclass, begin, end, out, in.codes.data);
}

void predict_rows_compiled(const RowPredictInputs& in, std::span<const CompiledRawTree> compiled, bool multiclass,
                           std::size_t begin, std::size_t end, std::span<double> out) {
  // tree_x carries no length, so the caller must guarantee n_rows * tree_width cells; in.mode is
  // not consulted.
  compiled_rows(in, compiled, multiclass, begin, end, out, in.tree_x);
}

// Accepts 3.0 and -7.0, and refuses 2.5, NaN, infinities and 2^63, which is one past the largest
// signed 64-bit integer.
bool is_offset_category(double x) {
  // [-2^63, 2^63): every integer double in it converts to a distinct 64-bit integer.
  return std::isfinite(x) && x == std::trunc(x) && x >= -0x1p63 && x < 0x1p63;
}

}  // namespace quorvel
