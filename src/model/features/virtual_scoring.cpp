/*
 * Picks virtual features greedily from a set of candidates, accepting only scores above what
 * shuffled targets reach by chance. One sweep computes that chance level and the first scores,
 * then each pass accepts at most one candidate until none beats the threshold or the limit is met.
 * With evaluation targets a score is the gain of a one-split stump fitted on training rows and
 * measured on evaluation rows, and it stays fixed. Without them it is the absolute correlation
 * with a residual, from which each accepted column's linear effect is removed, so scores are
 * renewed in every later pass.
 */
#include "model/features/virtual_scoring.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "tree/binning/value_sort.h"

namespace quorvel {
namespace {

// The count lets a caller tell a true mean of 0 from the 0.0 returned when nothing is finite.
double mean_of_finite(std::span<const double> v, std::size_t* count = nullptr) {
  double sum = 0.0;
  std::size_t n = 0;
  for (const double x : v)
    if (std::isfinite(x)) {
      sum += x;
      ++n;
    }
  if (count != nullptr) *count = n;
  return n > 0 ? sum / static_cast<double>(n) : 0.0;
}

// |corr| of a candidate's training values with a target column; 0 without enough values.
double abs_corr(std::span<const double> values, std::span<const double> targets) {
  if (values.size() < 2 || targets.empty()) return 0.0;
  return std::fabs(ltso_corr(values, targets));
}

// Removes the accepted column's least-squares effect from the residual, then re-centres it.
void remove_linear_effect(std::vector<double>& residual, std::span<const double> v) {
  std::size_t finite = 0;
  const double mean_v = mean_of_finite(v, &finite);
  if (finite < 2 || residual.empty()) return;
  const std::size_t n = std::min(residual.size(), v.size());
  double num = 0.0, den = 0.0;
  for (std::size_t r = 0; r < n; ++r) {
    if (!std::isfinite(v[r]) || !std::isfinite(residual[r])) continue;
    const double d = v[r] - mean_v;
    num += d * residual[r];
    den += d * d;
  }
  // A (nearly) constant column has no slope to remove, and dividing by its den would blow up beta;
  // the residual then stays as it was. For v = 1, 2, 3 and residual -1, 0, 1, num and den are both
  // 2, beta is 1 and the residual becomes 0 throughout.
  if (!(den > 1e-12)) return;
  const double beta = num / den;
  for (std::size_t r = 0; r < n; ++r)
    if (std::isfinite(v[r]) && std::isfinite(residual[r])) residual[r] -= beta * (v[r] - mean_v);
  const double m = mean_of_finite(residual);
  for (double& x : residual)
    if (std::isfinite(x)) x -= m;
}

// Rust-style "{:.6}": fixed six decimals, "NaN" for a NaN.
std::string six_decimals(double x) {
  if (std::isnan(x)) return "NaN";
  // The largest double needs 309 digits, a sign, a point and six decimals, 317 characters in all,
  // so the buffer holds any value.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.6f", x);
  return buf;
}

// Indexed by kind_index() of a definition, so the order here must follow the order of the kinds.
constexpr std::array<const char*, kVirtualFeatureKindCount> kOpNames = {
    "identity",   "ratio",       "diff",        "product",    "hinge_pos", "hinge_neg",
    "gated_above", "gated_below", "cat_mean_by", "cat_dev_by", "cat_std_by", "log1p",
    "sqrt_abs",   "square",      "walsh2",      "walsh3"};

// What the scan knows of a candidate between passes. With evaluation targets its honest check
// and score depend on nothing that changes, so they are settled once.
struct CandidateState {
  // Cleared for good once a candidate fails the honest check, proves redundant or is accepted.
  bool active = true;
  bool settled = false;  // score and gains below are final
  double score = 0.0;
  StumpGains gains;
};

}  // namespace

// Pearson correlation over the rows where both values are finite, so two columns with different
// gaps are compared on their common rows.
double ltso_corr(std::span<const double> u, std::span<const double> v) {
  const std::size_t n = std::min(u.size(), v.size());
  double su = 0.0, sv = 0.0, suu = 0.0, svv = 0.0, suv = 0.0;
  std::size_t c = 0;
  for (std::size_t r = 0; r < n; ++r) {
    if (!std::isfinite(u[r]) || !std::isfinite(v[r])) continue;
    su += u[r];
    sv += v[r];
    suu += u[r] * u[r];
    svv += v[r] * v[r];
    suv += u[r] * v[r];
    ++c;
  }
  if (c < 2) return 0.0;
  const double k = static_cast<double>(c);
  const double mu = su / k, mv = sv / k;
  // The floor on both variances keeps a constant column from dividing by zero; its covariance is
  // about 0, and so is the result.
  const double var_u = std::max(suu / k - mu * mu, 1e-12);
  const double var_v = std::max(svv / k - mv * mv, 1e-12);
  return (suv / k - mu * mv) / std::sqrt(var_u * var_v);
}

namespace {

// A one-split stump fitted on training values: its threshold, leaf means and training gain.
struct Stump {
  double threshold = 0.0;
  double left_mean = 0.0;
  double right_mean = 0.0;
  double train_gain = 0.0;
};

std::optional<Stump> fit_stump(std::span<const double> x, std::span<const double> y) {
  const std::vector<std::pair<double, double>> pairs = sorted_finite_pairs(x, y);
  const std::size_t n = pairs.size();
  // A leaf holds at least a twentieth of the rows, clamped to 8..64: 100 rows give 8, 400 give 20,
  // 2000 give 64. Fewer than 16 finite pairs therefore never yield a stump.
  const std::size_t min_leaf = std::min<std::size_t>(std::max<std::size_t>(n / 20, 8), 64);
  if (n < std::max<std::size_t>(2 * min_leaf, 2)) return std::nullopt;
  double g = 0.0, g2 = 0.0;
  for (const auto& p : pairs) {
    g += p.second;
    g2 += p.second * p.second;
  }
  const double dn = static_cast<double>(n);
  // Sum of squares of the targets about their mean, the most a split can explain; (nearly)
  // constant targets leave nothing to fit.
  const double h = g2 - g * g / dn;
  if (h <= 1e-12) return std::nullopt;
  double best = 0.0, s_left = 0.0;
  std::optional<std::size_t> best_l;
  double best_s_left = 0.0;
  for (std::size_t l = 1; l < n; ++l) {
    s_left += pairs[l - 1].second;
    // Equal values cannot be parted by a threshold, so a split is tried only where the sorted
    // value changes. The running sum above must be updated before this skip.
    if (l < min_leaf || n - l < min_leaf || pairs[l - 1].first == pairs[l].first) continue;
    const double dl = static_cast<double>(l), dr = static_cast<double>(n - l);
    // Drop in squared error from one mean to two. Eight targets of 1 followed by eight of 3 give
    // 64/8 + 576/8 - 1024/16 = 16, which equals h, so train_gain is 1.
    const double gain = s_left * s_left / dl + (g - s_left) * (g - s_left) / dr - g * g / dn;
    if (gain > 0.0 && gain > best) {
      best = gain;
      best_l = l;
      best_s_left = s_left;
    }
  }
  if (!best_l) return std::nullopt;
  const std::size_t l = *best_l;
  return Stump{(pairs[l - 1].first + pairs[l].first) * 0.5, best_s_left / static_cast<double>(l),
               (g - best_s_left) / static_cast<double>(n - l), best / h};
}

// 1 - SSE / sum of squares of the stump's predictions of the evaluation targets (a non-finite
// value predicted as 0, a non-finite target skipped); none without enough signal.
std::optional<double> stump_eval_gain(const Stump& s, std::span<const double> xe, std::span<const double> ye) {
  const std::size_t me = std::min(xe.size(), ye.size());
  double sse = 0.0, sy2 = 0.0;
  std::size_t count = 0;
  for (std::size_t r = 0; r < me; ++r) {
    if (!std::isfinite(ye[r])) continue;
    const double pred = !std::isfinite(xe[r]) ? 0.0 : xe[r] <= s.threshold ? s.left_mean : s.right_mean;
    sse += (ye[r] - pred) * (ye[r] - pred);
    sy2 += ye[r] * ye[r];
    ++count;
  }
  if (count < 2 || sy2 <= 1e-12) return std::nullopt;
  // The baseline is a prediction of 0, not the mean of ye, so a stump worse than 0 gets a negative
  // gain. Targets 1 and -1 predicted as 0.5 and -0.5 give 1 - 0.5 / 2 = 0.75.
  return 1.0 - sse / sy2;
}

// Kept apart from the fit so that one stump can be measured against several evaluation targets.
std::optional<StumpGains> gains_of(const std::optional<Stump>& s, std::span<const double> xe,
                                   std::span<const double> ye) {
  if (!s) return std::nullopt;
  const auto e = stump_eval_gain(*s, xe, ye);
  if (!e) return std::nullopt;
  return StumpGains{s->train_gain, *e};
}

}  // namespace

// Radix sort by x that relies on order_key ordering as the doubles do. Rows of equal x keep their
// row order, which fixes the order in which fit_stump adds their targets.
std::vector<std::pair<double, double>> sorted_finite_pairs(std::span<const double> x, std::span<const double> y) {
  struct Keyed {
    std::uint64_t key;
    double y;
  };
  const std::size_t m = std::min(x.size(), y.size());
  std::vector<Keyed> a, b;
  a.reserve(m);
  for (std::size_t r = 0; r < m; ++r)
    if (std::isfinite(x[r]) && std::isfinite(y[r])) a.push_back({order_key(x[r]), y[r]});
  const std::size_t n = a.size();
  b.resize(n);
  // Stable LSD passes of 8 bits; a byte that every key shares is skipped.
  std::uint64_t all_or = 0, all_and = ~std::uint64_t{0};
  for (const Keyed& k : a) {
    all_or |= k.key;
    all_and &= k.key;
  }
  for (unsigned shift = 0; shift < 64; shift += 8) {
    // The two masks differ exactly in the bits that vary between keys: 0x0102 and 0x0302 differ by
    // 0x0200, so the lowest byte is skipped and the next one sorted.
    if (((all_or ^ all_and) >> shift & 0xFF) == 0) continue;
    std::array<std::size_t, 257> start{};
    // Counting one slot higher makes the prefix sum below leave in start[b] the number of keys
    // with a smaller byte, the first output position of b.
    for (const Keyed& k : a) ++start[(k.key >> shift & 0xFF) + 1];
    for (std::size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
    for (const Keyed& k : a) b[start[k.key >> shift & 0xFF]++] = k;
    // After each pass the result is back in a, however many passes were skipped.
    a.swap(b);
  }
  std::vector<std::pair<double, double>> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = {value_of_key(a[i].key), a[i].y};
  return out;
}

std::optional<StumpGains> ltso_stump_gains(std::span<const double> x, std::span<const double> y,
                                           std::span<const double> xe, std::span<const double> ye) {
  return gains_of(fit_stump(x, y), xe, ye);
}

// A xorshift step; a state of 0 would map to itself, so the state must start nonzero.
std::uint64_t LtsoShuffle::next() {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

std::vector<double> LtsoShuffle::shuffled(std::span<const double> v) {
  std::vector<double> out(v.begin(), v.end());
  // Fisher-Yates from the back: i runs from size - 1 down to 1, one draw each, and sizes 0 and 1
  // draw nothing.
  for (std::size_t i = out.size(); i-- > 1;) {
    const std::uint64_t s = next();
    std::swap(out[i], out[s % (i + 1)]);
  }
  return out;
}

std::vector<AcceptedVirtualFeature> score_and_accept(const CandidateSource& candidates,
                                                     std::span<const double> train_targets,
                                                     const std::vector<double>* eval_targets,
                                                     const ScoringSettings& settings) {
  const std::size_t n = candidates.defs.size();
  const bool eval_on = eval_targets != nullptr;
  // In Walsh-only mode a max_accept of 0 still counts as 1, but walsh_max_accept caps the result:
  // with a cap of 2, max_accept 0 gives 1 and 5 gives 2.
  const std::uint64_t limit = settings.walsh_only
                                  ? std::min(std::max<std::uint64_t>(settings.max_accept, 1), settings.walsh_max_accept)
                                  : settings.max_accept;
  LtsoShuffle rng;
  // Both shuffles draw from one generator, training first; changing that order changes the null
  // targets and with them the threshold.
  const std::vector<double> null_train = rng.shuffled(train_targets);
  std::vector<double> null_eval;
  if (eval_on) null_eval = rng.shuffled(*eval_targets);
  std::vector<double> residual(train_targets.begin(), train_targets.end());
  {
    const double m = mean_of_finite(residual);
    for (double& x : residual)
      if (std::isfinite(x)) x -= m;
  }

  // One sweep settles the null thresholds and every score of the first pass.
  std::vector<CandidateState> state(n);
  std::vector<double> null_scores(n);
  double t1 = 0.0;
  std::uint64_t honest_rejected = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const CandidateValues v = candidates.values(i);
    null_scores[i] = abs_corr(v.train, null_train);
    CandidateState& s = state[i];
    if (eval_on) {
      // The null and the honest fit share the training side: one stump, two measures.
      const std::optional<Stump> stump = fit_stump(v.train, train_targets);
      const auto null_fit = gains_of(stump, v.eval, null_eval);
      // The bar is the best gain any candidate's stump reaches on shuffled evaluation targets, so
      // it rises with the number of candidates tried.
      if (null_fit && null_fit->eval_gain > t1) t1 = null_fit->eval_gain;
      const double ci = ltso_corr(v.train, train_targets);
      const double cg = ltso_corr(v.eval, *eval_targets);
      const auto fit = gains_of(stump, v.eval, *eval_targets);
      s.settled = true;
      // The effect must keep its sign on the evaluation rows and enough of its strength: with
      // honest_ratio 0.5 and a training correlation of 0.2, an evaluation correlation of 0.08
      // falls short of 0.1 and is rejected.
      if (ci * cg <= 0.0 || std::fabs(cg) < std::max(settings.honest_ratio * std::fabs(ci), 0.01) || !fit ||
          fit->eval_gain < settings.min_eval_gain) {
        // Checked only by a pass, so only counted when a pass runs.
        s.active = false;
        if (limit > 0) ++honest_rejected;
      } else {
        s.score = fit->eval_gain;
        s.gains = *fit;
      }
    } else {
      s.score = abs_corr(v.train, residual);
      s.gains = {s.score, 0.0};
    }
  }
  std::vector<double> sorted_null = null_scores;
  std::sort(sorted_null.begin(), sorted_null.end());
  const double dn = static_cast<double>(n);
  // The tail is divided by the number of candidates to allow for the many tries. With null_alpha
  // 0.05 and n = 200, q is 0.99975 and the index truncates from 198.95 to 198, the second largest
  // null score.
  const double q = std::min(1.0, std::max(0.0, 1.0 - settings.null_alpha / dn));
  const double t0 = sorted_null[static_cast<std::size_t>(static_cast<double>(n - 1) * q)];
  if (eval_on && settings.walsh_only) t1 *= settings.walsh_null_mult;
  const double threshold = eval_on ? (std::isnan(t1) ? settings.min_eval_gain : std::max(settings.min_eval_gain, t1))
                                   : t0;

  std::vector<AcceptedVirtualFeature> accepted;
  for (bool first_pass = true; accepted.size() < limit; first_pass = false) {
    // Starting from the threshold means a score must strictly exceed it to be chosen; on ties the
    // earlier candidate wins.
    double best = threshold;
    std::optional<std::size_t> choice;
    for (std::size_t i = 0; i < n; ++i) {
      CandidateState& s = state[i];
      if (!s.active) continue;
      // A candidate that cannot beat the best so far is never chosen in this pass; one found
      // redundant now would be redundant in every later pass as well, so skipping it changes
      // nothing.
      if ((s.settled || first_pass) && !(s.score > best)) continue;
      // Columns are recomputed only when needed: the first pass has fresh scores and nothing
      // accepted to compare with.
      if (!accepted.empty() || !(s.settled || first_pass)) {
        const CandidateValues v = candidates.values(i);
        const bool redundant = std::any_of(accepted.begin(), accepted.end(), [&](const AcceptedVirtualFeature& a) {
          // The absolute value also catches a negated or rescaled copy of an accepted column.
          return std::fabs(ltso_corr(v.train, a.train_values)) > 0.985;
        });
        if (redundant) {
          s.active = false;
          continue;
        }
        if (!s.settled) {
          // The residual has changed since the last pass, so the old score no longer holds.
          s.score = abs_corr(v.train, residual);
          s.gains = {s.score, 0.0};
        }
      }
      if (s.score > best) {
        best = s.score;
        choice = i;
      }
    }
    if (!choice) break;
    state[*choice].active = false;
    CandidateValues v = candidates.values(*choice);
    const StumpGains g = state[*choice].gains;
    accepted.push_back({std::move(v.train), candidates.defs[*choice], state[*choice].score});
    if (settings.debug)
      std::fprintf(stderr, "[LTSO:accept] op=%s score=%s train_gain=%s eval_gain=%s\n",
                   kOpNames[candidates.defs[*choice].kind_index()], six_decimals(accepted.back().score).c_str(),
                   six_decimals(g.train_gain).c_str(), six_decimals(g.eval_gain).c_str());
    // Matters only without evaluation targets, where later passes score against this residual;
    // settled scores never read it.
    remove_linear_effect(residual, accepted.back().train_values);
  }
  // With evaluation targets the printed threshold is t1 before min_eval_gain is applied as a
  // floor, so it can be lower than the one used.
  if (settings.debug)
    std::fprintf(stderr, "[LTSO:summary] candidates=%zu accepted=%zu honest_eval=%s honest_rejected=%llu threshold=%s\n",
                 n, accepted.size(), eval_on ? "true" : "false", static_cast<unsigned long long>(honest_rejected),
                 six_decimals(eval_on ? t1 : t0).c_str());
  return accepted;
}

}  // namespace quorvel
