/*
 * Merges neighbouring bins of numeric features so that the merged bins separate a centred target
 * well. supervised_rebin_targets turns labels into targets and a penalty; supervised_rebin_feature
 * sums them per bin and searches the best partition without changing the record;
 * apply_rebin_result then rewrites codes and edges. The targets must be in the record's row order,
 * since row r's code is paired with row r's values.
 */
#include "tree/binning/supervised_rebinning.h"

#include <cmath>
#include <limits>

#include "platform/failure.h"
#include "platform/numeric.h"
#include "platform/parallel.h"
#include "platform/unit_weights.h"

namespace quorvel {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// Limit on b * b * d, which the search's work grows with: 1024 bins into 64 give 67,108,864 and
// are searched, 2048 into 64 give 268,435,456 and are left alone.
constexpr std::uint64_t kMaxProgramme = 80'000'000;

// Label as a class number: truncation toward zero, negative and NaN give 0, saturating.
std::uint64_t label_class(double y) { return saturating_cast<std::uint64_t>(y); }

}  // namespace

RebinTargets supervised_rebin_targets(const double* y, std::size_t n_rows, bool multiclass, const double* weights) {
  RebinTargets t;
  if (multiclass) {
    double largest = kNegInf;
    for (std::size_t r = 0; r < n_rows; ++r)
      if (y[r] > largest) largest = y[r];  // NaN labels never win
    const std::uint64_t top = label_class(largest);
    // A largest label of 4 gives 5 classes, and there are at least 2. A saturated `top` has no
    // room for the + 1 and also gives 2; the clamp below then puts larger labels in the last
    // class.
    t.k = (top >= 2 && top < std::numeric_limits<std::uint64_t>::max()) ? static_cast<std::size_t>(top) + 1 : 2;
    std::vector<double> freq(t.k, 0.0);
    std::vector<std::size_t> cls(n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) {
      cls[r] = static_cast<std::size_t>(std::min<std::uint64_t>(label_class(y[r]), t.k - 1));
      freq[cls[r]] += 1.0;
    }
    for (auto& p : freq) p /= static_cast<double>(n_rows);
    t.values.assign(n_rows * t.k, 0.0);
    for (std::size_t r = 0; r < n_rows; ++r)
      for (std::size_t c = 0; c < t.k; ++c) t.values[r * t.k + c] = (c == cls[r] ? 1.0 : 0.0) - freq[c];
  } else if (weights != nullptr) {
    t.k = 1;
    t.weights = unit_weights(std::span<const double>(weights, n_rows), n_rows);
    double sum = 0.0, total = 0.0;
    for (std::size_t r = 0; r < n_rows; ++r) {
      if (t.weights[r] > 0.0) sum += t.weights[r] * y[r];  // a weightless row's label is never read
      total += t.weights[r];
    }
    const double mean = total > 0.0 ? sum / total : 0.0;
    // Rows of weight 0 keep the value 0: a NaN label stored here would spoil its bin's sum later,
    // as 0 * NaN is NaN.
    t.values.assign(n_rows, 0.0);
    double sq = 0.0;
    for (std::size_t r = 0; r < n_rows; ++r)
      if (t.weights[r] > 0.0) {
        t.values[r] = y[r] - mean;
        sq += t.weights[r] * t.values[r] * t.values[r];
      }
    t.penalty = total > 0.0 ? sq / total : 0.0;
    return t;
  } else {
    t.k = 1;
    double sum = 0.0;
    for (std::size_t r = 0; r < n_rows; ++r) sum += y[r];
    const double mean = n_rows == 0 ? 0.0 : sum / static_cast<double>(n_rows);
    t.values.resize(n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) t.values[r] = y[r] - mean;
  }
  double sq = 0.0;
  for (const double v : t.values) sq += v * v;
  // Divided by rows, not cells: two balanced classes give values of 0.5 and -0.5 in each row, so
  // the penalty is 0.5.
  t.penalty = n_rows == 0 ? 0.0 : sq / static_cast<double>(n_rows);
  return t;
}

std::optional<RebinResult> supervised_rebin_feature(const BinnedData& binned, std::size_t f, std::uint64_t d,
                                                    const RebinTargets& targets, double lambda) {
  if (f < binned.is_categorical.size() && binned.is_categorical[f]) return std::nullopt;
  const std::vector<double>& edges = at(binned.bin_edges, f);
  const std::size_t b = edges.size();
  if (!(d < b && b >= 8 && saturating_mul(saturating_mul(b, b), d) <= kMaxProgramme)) return std::nullopt;
  const std::size_t n_rows = binned.n_rows, k = targets.k;
  check(targets.values.size() >= n_rows * k, "supervised_rebin_feature: targets shorter than n_rows x k");
  check(targets.weights.empty() || targets.weights.size() >= n_rows, "supervised_rebin_feature: weights too short");
  check((f + 1) * n_rows <= binned.bin_indices.size(), "supervised_rebin_feature: column beyond the code matrix");

  // Per-bin counts and target sums, then prefix sums over bins.
  std::vector<double> count(b + 1, 0.0);
  // Bin c is added at entry c + 1, so after the running sums entry j covers bins 0..j-1 and a
  // segment's total is one subtraction.
  std::vector<double> sums((b + 1) * k, 0.0);
  const std::uint16_t* col = binned.column(f);
  for (std::size_t r = 0; r < n_rows; ++r) {
    const std::uint16_t c = col[r];
    if (c == kMissingCode || c >= b) continue;
    const double w = targets.weights.empty() ? 1.0 : targets.weights[r];
    count[c + 1] += w;
    const double* t = targets.values.data() + r * k;
    double* g = sums.data() + (c + 1) * k;
    for (std::size_t q = 0; q < k; ++q) g[q] += w * t[q];
  }
  for (std::size_t j = 1; j <= b; ++j) {
    count[j] += count[j - 1];
    for (std::size_t q = 0; q < k; ++q) sums[j * k + q] += sums[(j - 1) * k + q];
  }
  // Worth of merging bins i..j-1. With k = 1, n = 4, a target sum of 6, lambda 1 and penalty 0.5
  // it is 36/5 - 2/5 = 6.8. The penalty is charged per segment, so fewer than d segments can win.
  auto score = [&](std::size_t i, std::size_t j) {
    const double n = count[j] - count[i];
    double g2 = 0.0;
    for (std::size_t q = 0; q < k; ++q) {
      const double g = sums[j * k + q] - sums[i * k + q];
      g2 += g * g;
    }
    return g2 / (lambda + n) - n * targets.penalty / (lambda + n);
  };

  // Layer l covers bins 0..j-1 with exactly l + 1 segments.
  const auto layers = static_cast<std::size_t>(d);
  std::vector<double> prev(b + 1, kNegInf), cur(b + 1, kNegInf);
  prev[0] = 0.0;
  std::vector<std::uint16_t> back(layers * (b + 1), 0);
  double best = kNegInf;
  std::size_t best_layer = 0;
  bool found = false;
  for (std::size_t l = 0; l < layers; ++l) {
    cur[0] = kNegInf;
    std::uint16_t* bl = back.data() + l * (b + 1);
    for (std::size_t j = 1; j <= b; ++j) {
      double top = kNegInf;
      std::size_t arg = 0;
      for (std::size_t i = 0; i < j; ++i) {
        if (!std::isfinite(prev[i])) continue;
        const double v = prev[i] + score(i, j);
        // Strict, so a tie keeps the smallest i, and a NaN score is never taken.
        if (v > top) {
          top = v;
          arg = i;
        }
      }
      cur[j] = top;
      bl[j] = static_cast<std::uint16_t>(arg);
    }
    if (std::isfinite(cur[b]) && cur[b] > best) {
      best = cur[b];
      best_layer = l;
      found = true;
    }
    std::swap(prev, cur);
  }
  // Reached with d = 0, which has no layers, or when NaN targets leave no finite score; the
  // feature then keeps its bins.
  if (!found) return std::nullopt;

  std::vector<std::size_t> ends = {b};
  std::size_t i = b;
  // Each entry of `back` is the start of the last segment and so the end of the one before. With b
  // = 8 and starts 5, 2, 0 read from the top layer down, `ends` becomes {2, 5, 8} and the map {0,
  // 0, 1, 1, 1, 2, 2, 2}.
  for (std::size_t l = best_layer + 1; l-- > 0;) {
    i = back[l * (b + 1) + i];
    if (i == 0) break;
    ends.insert(ends.begin(), i);
  }
  RebinResult out;
  out.map.resize(b);
  std::size_t start = 0;
  for (std::size_t s = 0; s < ends.size(); ++s) {
    out.edges.push_back(edges[ends[s] - 1]);
    for (std::size_t c = start; c < ends[s]; ++c) out.map[c] = static_cast<std::uint16_t>(s);
    start = ends[s];
  }
  return out;
}

// Apply a result once only: the map takes old codes, and a second pass would remap merged ones.
// Missing codes stay as they are.
void apply_rebin_result(BinnedData& binned, std::size_t f, const RebinResult& result) {
  const std::size_t n_rows = binned.n_rows;
  check((f + 1) * n_rows <= binned.bin_indices.size(), "apply_rebin_result: column beyond the code matrix");
  auto remap = [&](std::uint16_t& c) {
    if (c != kMissingCode && c < result.map.size()) c = result.map[c];
  };
  std::uint16_t* col = binned.bin_indices.data() + f * n_rows;
  for (std::size_t r = 0; r < n_rows; ++r) remap(col[r]);
  if (f + 1 < binned.non_missing_offsets.size()) {
    const std::size_t end = std::min(binned.non_missing_offsets[f + 1], binned.non_missing_bin_values.size());
    for (std::size_t p = binned.non_missing_offsets[f]; p < end; ++p) remap(binned.non_missing_bin_values[p]);
  }
  at(binned.bin_edges, f) = result.edges;
}

void supervised_rebin(BinnedData& binned, std::uint64_t d, const RebinTargets& targets) {
  std::vector<std::optional<RebinResult>> results(binned.n_features);
  parallel_for_each_index(binned.n_features,
                          [&](std::size_t f) { results[f] = supervised_rebin_feature(binned, f, d, targets); });
  // Applied after the parallel search has ended, since its workers read the codes and edges that
  // this changes.
  for (std::size_t f = 0; f < results.size(); ++f)
    if (results[f]) apply_rebin_result(binned, f, *results[f]);
}

}  // namespace quorvel
