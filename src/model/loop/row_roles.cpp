#include "model/loop/row_roles.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "platform/failure.h"

namespace quorvel {
namespace {

// Shuffles a copy of the sample in full: the first n - hold ids fit, the last hold are held out.
// The storage of `out` is reused, so a round allocates nothing once the first has run.
void shuffled_hold(RowRoles& out, const RowIds& sample, std::size_t hold, ChaChaRng& rng) {
  RowIds& shuffled = out.fit;
  shuffled.assign(sample.begin(), sample.end());
  if (shuffled.size() > 1) rng.shuffle(std::span<std::uint32_t>(shuffled));
  const auto n_fit = static_cast<std::ptrdiff_t>(shuffled.size() - hold);
  out.held_out.assign(shuffled.begin() + n_fit, shuffled.end());
  shuffled.resize(static_cast<std::size_t>(n_fit));
  out.calibration.clear();
  out.arbitrated = false;
}

}  // namespace

RowRoles split_row_roles(const RowRoleSettings& s, const RowIds& sample, std::size_t n_rows, ChaChaRng& rng) {
  RowRoles roles;
  split_row_roles_into(roles, s, sample, n_rows, rng);
  if (roles.fit_is_sample) {
    roles.fit = sample;
    roles.fit_is_sample = false;
  }
  return roles;
}

void split_row_roles_into(RowRoles& out, const RowRoleSettings& s, const RowIds& sample, std::size_t n_rows,
                          ChaChaRng& rng) {
  const std::size_t n = sample.size();
  out.fit_is_sample = false;
  // Every row of the sample fits, nothing else: the sample is the fit list.
  const auto all_fit = [&] {
    out.fit.clear();
    out.fit_is_sample = true;
    out.held_out.clear();
    out.calibration.clear();
    out.arbitrated = false;
  };
  if (s.honest) {
    if (s.honest_fraction <= 0.0 && s.subsample_rate < 1.0) {
      all_fit();
      std::vector<std::uint8_t> in_sample(n_rows, 0);
      for (const auto row : sample) at(in_sample, row) = 1;
      for (std::size_t i = 0; i < n_rows; ++i)
        if (!in_sample[i]) out.held_out.push_back(static_cast<std::uint32_t>(i));
      return;
    }
    const double f = std::min(std::max(s.honest_fraction, 0.1), 0.9);
    shuffled_hold(out, sample, std::min(n, round_count(static_cast<double>(n) * f)), rng);
    return;
  }
  if (s.arbitrate) {
    std::size_t hold = round_count(static_cast<double>(n) * std::min(std::max(s.holdout_fraction, 0.1), 0.5));
    hold = hold < 8 ? 8 : std::min(hold, n - 8);
    shuffled_hold(out, sample, hold, rng);
    out.arbitrated = true;
    return;
  }
  if (s.calibration) {
    RowIds fit, cal;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t z = splitmix64_mix(s.seed + s.member * 0xbf58476d1ce4e5b9ULL +
                                             s.round * 0x9e3779b97f4a7c15ULL + sample[i]);
      (z % 4 == 0 ? cal : fit).push_back(sample[i]);
    }
    if (fit.size() >= s.expert_min_leaf && cal.size() >= s.expert_min_cal) {
      out = RowRoles{};
      out.fit = std::move(fit);
      out.calibration = std::move(cal);
      return;
    }
  }
  all_fit();
}

double automatic_holdout_fraction(const std::vector<bool>& is_categorical,
                                  const std::vector<std::vector<double>>& bin_edges, std::size_t n_features,
                                  std::size_t n_sample) {
  std::size_t k = 0, total = 0, widest = 0;
  for (std::size_t j = 0; j < n_features && j < is_categorical.size(); ++j) {
    if (!is_categorical[j]) continue;
    const std::size_t e = at(bin_edges, j).size();
    if (e == 0) continue;
    ++k;
    total += std::min<std::size_t>(e, 1024);
    widest = std::max(widest, e + 1);
  }
  if (k == 0 || total < 64 || (n_features < 8 && k < 2)) return 0.0;
  const double n = static_cast<double>(n_sample);
  double score =
      0.52 * std::min(std::max(std::log(1.0 + static_cast<double>(total)) / std::max(std::log(1.0 + n), 1e-12), 0.0), 1.2) +
      0.28 * std::min(std::sqrt(static_cast<double>(widest) / n), 1.0);
  if (n_features - k >= 4) score += 0.18;
  if (k >= 2) score += 0.12;
  score = std::min(std::max(score, 0.0), 1.0);
  return score >= 0.68 ? 0.3 : (score >= 0.56 ? 0.22 : 0.0);
}

}  // namespace quorvel
