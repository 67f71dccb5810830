/*
 * Turns class counts into smoothed posterior rows. fill_posterior_rows finds the table entry of
 * each key and lets write_seen_row compute the row, while keys without an entry copy the prior.
 * The same write_seen_row serves the out-of-fold rows, so a change to its arithmetic alters both.
 * The prior's entropy is passed in as a number, and the entropy drop is only consistent if it was
 * computed from the same global_prior.
 */
#include "pcf/posterior_rows.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/failure.h"

namespace quorvel {

namespace {
// Keeps the logarithm finite: a class with probability 0 adds about 3.5e-14 to an entropy instead
// of NaN from 0 times minus infinity.
constexpr double kMinProbability = 1e-15;
}  // namespace

double entropy_clamp(double p) noexcept {
  if (std::isnan(p)) return p;
  return std::min(std::max(p, kMinProbability), 1.0);
}

double prior_entropy(std::span<const double> global_prior) {
  double sum = 0.0;
  for (const double p : global_prior) {
    const double q = entropy_clamp(p);
    sum += q * std::log(q);
  }
  return -sum;
}

std::size_t posterior_row_width(std::uint64_t n_classes) {
  // Subtracting 3 after the division leaves room for the extra columns, so neither n_classes + 3
  // nor its size in bytes can wrap.
  check(n_classes >= 1 && n_classes <= std::numeric_limits<std::size_t>::max() / sizeof(double) - 3,
        "class count out of range for a posterior row");
  return static_cast<std::size_t>(n_classes) + 3;
}

void write_seen_row(std::span<double> row, std::span<const double> counts, double total, double alpha,
                    std::span<const double> global_prior, double prior_entropy) {
  const std::size_t n_classes = counts.size();
  check(row.size() == n_classes + 3 && global_prior.size() == n_classes, "posterior row shape mismatch");
  // With prior {0.5, 0.5}, alpha 2 and counts {3, 1}, d is 6 and the posteriors are 4/6 and 2/6;
  // the tail is ln 5, the share 4/6 and a drop of about 0.693 - 0.637 = 0.057.
  const double d = alpha + total;
  double h = 0.0;
  for (std::size_t c = 0; c < n_classes; ++c) {
    // Separate operations in this order (no fused multiply-add): prior * alpha, + count, / d.
    const double p = (global_prior[c] * alpha + counts[c]) / d;
    // The row keeps the unclamped posterior; only the entropy sum uses the clamped q.
    row[c] = p;
    const double q = entropy_clamp(p);
    h = h - q * std::log(q);
  }
  row[n_classes] = std::log1p(total);
  row[n_classes + 1] = d > 0.0 ? total / d : 0.0;  // a NaN d fails the test too
  row[n_classes + 2] = prior_entropy - h;
}

std::vector<double> fill_posterior_rows(std::span<const std::int64_t> keys_apply, const KeyClassCounts& table,
                                        std::uint64_t n_classes, double alpha,
                                        std::span<const double> global_prior, double prior_entropy) {
  const std::size_t width = posterior_row_width(n_classes);
  check(global_prior.size() == n_classes && table.n_classes() == n_classes, "prior length differs from n_classes");
  check(keys_apply.size() <= std::numeric_limits<std::size_t>::max() / sizeof(double) / width,
        "posterior buffer size overflows");
  std::vector<double> out(keys_apply.size() * width);
  const std::size_t nc = width - 3;
  // Gives 0 for a finite entropy but NaN for a NaN or infinite one, so a bad prior still shows in
  // unseen rows.
  const double unseen_drop = prior_entropy - prior_entropy;
  // Keys are looked up a block at a time in a short loop of independent probes, so the memory
  // system overlaps their cache misses instead of waiting for each one inside the long
  // per-row arithmetic.
  constexpr std::size_t kBlock = 1024;
  std::vector<std::size_t> entries(std::min(kBlock, keys_apply.size()));
  for (std::size_t begin = 0; begin < keys_apply.size(); begin += kBlock) {
    const std::size_t end = std::min(keys_apply.size(), begin + kBlock);
    for (std::size_t r = begin; r < end; ++r) entries[r - begin] = table.find_entry(keys_apply[r]);
    for (std::size_t r = begin; r < end; ++r) {
      const std::span<double> row(out.data() + r * width, width);
      const std::size_t e = entries[r - begin];
      if (e != KeyClassCounts::npos) {
        const ClassCounts entry = table.entry(e);
        write_seen_row(row, entry.counts, entry.total, alpha, global_prior, prior_entropy);
      } else {
        // All columns are written here as in the seen case, in the same order: posteriors, log
        // count, share, drop.
        std::copy(global_prior.begin(), global_prior.end(), row.begin());
        row[nc] = 0.0;
        row[nc + 1] = 0.0;
        row[nc + 2] = unseen_drop;
      }
    }
  }
  return out;
}

}  // namespace quorvel
