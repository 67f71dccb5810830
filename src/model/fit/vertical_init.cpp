#include "model/fit/vertical_init.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "model/model_record.h"
#include "model/predict/row_predict.h"
#include "model/run/objectives.h"
#include "platform/parallel.h"
#include "platform/unit_weights.h"

namespace quorvel {
namespace {

// Row chunks of the passes over the rows: fixed, so sums come out the same on any thread count.
constexpr std::size_t kRowChunk = 16384;
constexpr std::size_t kMaxCycles = 8;

// One step function per feature: its edges and, per row, its slot (e + 2 slots, so at most 66
// with 64 bins: a byte holds it).
struct VerticalFeature {
  std::vector<double> edges;
  std::vector<double> effects;
  std::vector<std::uint8_t> slot;  // per row; empty for a feature without bins
};

// Per-row weights ω: the sample weight when it counts (zero otherwise) in units of the mean
// positive weight, so that the ridges and gates weigh a row as a count whatever the scale of the
// weights, times the class weight of the row's class for "binary". When no row carries weight,
// every row counts once, as for the start score.
std::vector<double> row_weights(const QuorvelModel& m, std::span<const double> y, std::size_t n,
                                const std::vector<double>* sample_weight, bool binary) {
  std::vector<double> w(n, 1.0);
  if (sample_weight) {
    for (std::size_t i = 0; i < n; ++i) w[i] = i < sample_weight->size() ? clean_weight((*sample_weight)[i]) : 1.0;
    w = unit_weights(w, n);
    if (!std::any_of(w.begin(), w.end(), [](double v) { return v > 0.0; })) std::fill(w.begin(), w.end(), 1.0);
  }
  if (binary && m.class_weights.size() >= 2) {
    const ClassWeights cw = binary_class_weights(m.class_weights);
    for (std::size_t i = 0; i < n; ++i) w[i] *= y[i] > 0.5 ? cw.w1 : cw.w0;
  }
  return w;
}

VerticalFeature build_feature(std::span<const double> x, std::size_t n, std::size_t c, std::size_t j,
                              const std::vector<double>& w, bool categorical, std::size_t min_count,
                              std::size_t limit) {
  VerticalFeature f;
  if (!categorical) {
    std::vector<double> values;
    values.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double v = x[i * c + j];
      if (w[i] > 0.0 && std::isfinite(v)) values.push_back(v);
    }
    std::sort(values.begin(), values.end());
    f.edges = vertical_feature_edges(values, min_count, limit);
  }
  if (f.edges.empty()) {
    f.effects = {0.0};
    return f;
  }
  f.effects.assign(f.edges.size() + 2, 0.0);
  f.slot.resize(n);
  parallel_chunks(n, kRowChunk, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) f.slot[i] = static_cast<std::uint8_t>(vertical_prior_slot(f.edges, x[i * c + j]));
  });
  return f;
}

// F_i += sign * delta[slot_i] for every row.
void shift_scores(std::vector<double>& F, const VerticalFeature& f, const std::vector<double>& delta, double sign) {
  parallel_chunks(F.size(), kRowChunk, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) F[i] += sign * delta[f.slot[i]];
  });
}

// Σ over the rows of term(i), summed chunk by chunk in chunk order.
template <class Term>
double sum_rows(std::size_t n, Term&& term) {
  return parallel_reduce_ordered(
      n, kRowChunk, 0.0,
      [&](std::size_t b, std::size_t e) {
        double s = 0.0;
        for (std::size_t i = b; i < e; ++i) s += term(i);
        return s;
      },
      [](double a, double b) { return a + b; });
}

// Per slot, Σ of first(i) and of second(i) over the rows in that slot: slots x 2, interleaved.
template <class Pair>
std::vector<double> sum_by_slot(const VerticalFeature& f, std::size_t n, Pair&& pair) {
  const std::size_t slots = f.effects.size();
  return parallel_reduce_ordered(
      n, kRowChunk, std::vector<double>(2 * slots, 0.0),
      [&](std::size_t b, std::size_t e) {
        std::vector<double> s(2 * slots, 0.0);
        for (std::size_t i = b; i < e; ++i) {
          const auto [u, v] = pair(i);
          s[2 * f.slot[i]] += u;
          s[2 * f.slot[i] + 1] += v;
        }
        return s;
      },
      [](std::vector<double> a, const std::vector<double>& b) {
        for (std::size_t k = 0; k < a.size(); ++k) a[k] += b[k];
        return a;
      });
}

double logistic_loss(double F, double w, double t) {
  const double z = std::clamp(F, -30.0, 30.0);
  return w * (std::log1p(std::exp(z)) - z * t);
}

// One backfitting step of feature f under the logistic loss; F holds the scores with f's effect.
void binary_step(VerticalFeature& f, std::vector<double>& F, const std::vector<double>& w,
                 const std::vector<double>& t, double lambda) {
  const std::size_t n = F.size();
  shift_scores(F, f, f.effects, -1.0);
  const double l_old = sum_rows(n, [&](std::size_t i) { return logistic_loss(F[i], w[i], t[i]); });
  const std::vector<double> gh = sum_by_slot(f, n, [&](std::size_t i) {
    const double p = F[i] > 30.0 ? 0.9999999999999065 : 1.0 / (1.0 + std::exp(-std::max(F[i], -30.0)));
    return std::pair{w[i] * (p - t[i]), w[i] * std::max(p * (1.0 - p), 1e-6)};
  });
  const std::size_t slots = f.effects.size();
  std::vector<double> delta(slots, 0.0);
  double s1 = 0.0, s0 = 0.0, df = 0.0;
  for (std::size_t b = 0; b < slots; ++b) {
    const double g = gh[2 * b], h = gh[2 * b + 1];
    if (!(h > 1e-12)) continue;
    delta[b] = std::clamp(-g / (lambda + h), -2.0, 2.0);
    s1 += delta[b] * h;
    s0 += h;
    df += h / (lambda + h);
  }
  if (s0 > 0.0)
    for (double& d : delta) d -= s1 / s0;
  const double l_new = sum_rows(n, [&](std::size_t i) { return logistic_loss(F[i] + delta[f.slot[i]], w[i], t[i]); });
  if (l_old > l_new + 0.02 * std::max(df, 1.0)) {
    f.effects = std::move(delta);
    shift_scores(F, f, f.effects, 1.0);
  } else {
    std::fill(f.effects.begin(), f.effects.end(), 0.0);
  }
}

// One backfitting step of feature f under squared error, kept only when the fit's gain beats
// its effective degrees of freedom.
void regression_step(VerticalFeature& f, std::vector<double>& F, const std::vector<double>& w,
                     std::span<const double> y, double lambda) {
  const std::size_t n = F.size();
  shift_scores(F, f, f.effects, -1.0);
  const std::vector<double> wr = sum_by_slot(f, n, [&](std::size_t i) { return std::pair{w[i], w[i] * (y[i] - F[i])}; });
  const std::size_t slots = f.effects.size();
  std::vector<double> delta(slots, 0.0);
  double total = 0.0, centre = 0.0, h = 0.0;
  for (std::size_t b = 0; b < slots; ++b) {
    const double wb = wr[2 * b];
    delta[b] = wr[2 * b + 1] / (wb + lambda);
    total += wb;
    centre += delta[b] * wb;
    if (wb > 0.0) h += wb / (lambda + wb);
  }
  if (total > 0.0)
    for (double& d : delta) d -= centre / total;
  const double sse_old = sum_rows(n, [&](std::size_t i) { return w[i] * (y[i] - F[i]) * (y[i] - F[i]); });
  const double sse_new = sum_rows(n, [&](std::size_t i) {
    const double r = y[i] - F[i] - delta[f.slot[i]];
    return w[i] * r * r;
  });
  h /= std::max(total, 1.0);
  const double q = 1.0 - std::min(std::max(h, 0.0), 0.95);
  if (sse_old > sse_new / (q * q)) {
    f.effects = std::move(delta);
    shift_scores(F, f, f.effects, 1.0);
  } else {
    std::fill(f.effects.begin(), f.effects.end(), 0.0);
  }
}

}  // namespace

std::size_t vertical_bin_limit(std::size_t n) {
  const double r = std::round(std::sqrt(static_cast<double>(n)));
  return static_cast<std::size_t>(std::clamp(r, 4.0, 64.0));
}

std::vector<double> vertical_feature_edges(std::span<const double> sorted, std::size_t min_count, std::size_t limit) {
  const std::size_t cnt = sorted.size();
  std::vector<double> edges;
  if (cnt < min_count || cnt == 0 || sorted.front() == sorted.back()) return edges;
  const double root = std::round(std::sqrt(static_cast<double>(cnt)));
  const std::size_t b = static_cast<std::size_t>(std::clamp(root, 4.0, static_cast<double>(std::max<std::size_t>(limit, 4))));
  for (std::size_t k = 1; k < b; ++k) {
    const double pos = std::round(static_cast<double>(k) * static_cast<double>(cnt - 1) / static_cast<double>(b));
    const double v = sorted[std::min(cnt - 1, static_cast<std::size_t>(pos))];
    if (edges.empty() || v > edges.back()) edges.push_back(v);
  }
  return edges;
}

std::optional<std::vector<double>> fit_vertical_prior(QuorvelModel& model, std::span<const double> x,
                                                      std::span<const double> y, std::size_t n, std::size_t c,
                                                      const std::vector<double>* sample_weight) {
  const bool binary = model.task == "binary";
  const bool usable = c > 0 && n > 0 && model.vertical_init && (binary || model.task == "regression") &&
                      c <= SIZE_MAX / n && y.size() == n && x.size() >= n * c;
  model.vertical_prior = VerticalPrior{};
  if (!usable) return std::nullopt;

  const std::vector<double> w = row_weights(model, y, n, sample_weight, binary);
  const std::size_t limit = vertical_bin_limit(n);
  const bool flags = model.cat_features.size() == c;
  // Each feature's edges and slots on their own (a sort of the column each).
  std::vector<VerticalFeature> features(c);
  parallel_for_each_index(c, [&](std::size_t j) {
    features[j] = build_feature(x, n, c, j, w, flags && model.cat_features[j], binary ? 8 : 4, limit);
  });

  const std::size_t cycles = std::min<std::size_t>(std::max<std::uint64_t>(model.vertical_init_cycles, 1), kMaxCycles);
  double mean = model.base_score;
  if (binary) {
    std::vector<double> t(n);
    for (std::size_t i = 0; i < n; ++i) t[i] = y[i] > 0.5 ? 1.0 : 0.0;
    std::vector<double> F(n, mean);
    const double lambda = std::max(0.35 * std::max(std::sqrt(static_cast<double>(n)), static_cast<double>(c)), 1.0);
    for (std::size_t k = 0; k < cycles; ++k)
      for (auto& f : features)
        if (f.effects.size() > 1) binary_step(f, F, w, t, lambda);
  } else {
    double sw = 0.0, swy = 0.0, sy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      sw += w[i];
      swy += w[i] * y[i];
      sy += y[i];
    }
    mean = sw > 0.0 ? swy / sw : sy / static_cast<double>(n);
    std::vector<double> F(n, mean);
    const double lambda = std::max({std::sqrt(static_cast<double>(n)), static_cast<double>(c), 1.0});
    for (std::size_t k = 0; k < cycles; ++k)
      for (auto& f : features)
        if (f.effects.size() > 1) regression_step(f, F, w, y, lambda);
  }

  const bool any = std::any_of(features.begin(), features.end(), [](const VerticalFeature& f) {
    return std::any_of(f.effects.begin(), f.effects.end(), [](double e) { return std::abs(e) > 1e-12; });
  });
  if (!any) return std::nullopt;
  VerticalPrior& prior = model.vertical_prior;
  prior.mean = mean;
  for (auto& f : features) {
    prior.edges.push_back(std::move(f.edges));
    prior.effects.push_back(std::move(f.effects));
  }
  // The start scores are the prior's values as prediction sums them, so that training starts from
  // exactly the scores predict() starts from.
  std::vector<double> start(n);
  parallel_chunks(n, kRowChunk, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) start[i] = vertical_prior_sum(prior, x.data() + i * c, c);
  });
  return start;
}

}  // namespace quorvel
