#include "model/loop/row_roles.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "platform/background.h"
#include "platform/failure.h"
#include "platform/parallel.h"

namespace quorvel {

// A shuffle made ahead: the lists of a sample 0, 1, ..., n - 1 with `hold` rows held out, drawn
// from `from`, and the generator's state after it.
struct ShuffleAhead {
  ChaChaRng from{0};
  ChaChaRng after{0};
  std::size_t n = 0;
  std::size_t hold = 0;
  bool started = false;
  RowIds fit, held_out;
  BackgroundWork work;  // declared last: dropped first, so the work ends before its lists go
};

ShuffleAheadSlot::ShuffleAheadSlot() = default;
ShuffleAheadSlot::~ShuffleAheadSlot() = default;
ShuffleAheadSlot::ShuffleAheadSlot(const ShuffleAheadSlot&) {}
ShuffleAheadSlot& ShuffleAheadSlot::operator=(const ShuffleAheadSlot& other) {
  if (this != &other) *this = ShuffleAheadSlot();
  return *this;
}
ShuffleAheadSlot::ShuffleAheadSlot(ShuffleAheadSlot&&) noexcept = default;
ShuffleAheadSlot& ShuffleAheadSlot::operator=(ShuffleAheadSlot&&) noexcept = default;

namespace {

// Below this many rows a shuffle is too short to be worth a task of its own.
constexpr std::size_t kAheadFrom = std::size_t{1} << 16;
// Shuffles made ahead that may miss (a change of the sample, the hold or the words drawn between
// trees) before the roles stop making them.
constexpr std::size_t kMaxMisses = 5;

// The lists of a full shuffle of `sample` (storage reused): the first n - hold ids fit, the last
// hold are held out.
void shuffle_lists(const RowIds& sample, std::size_t hold, ChaChaRng& rng, RowIds& fit, RowIds& held_out) {
  fit.assign(sample.begin(), sample.end());
  if (fit.size() > 1) rng.shuffle(std::span<std::uint32_t>(fit));
  const auto n_fit = static_cast<std::ptrdiff_t>(fit.size() - hold);
  held_out.assign(fit.begin() + n_fit, fit.end());
  fit.resize(static_cast<std::size_t>(n_fit));
}

bool lists_every_row_in_order(const RowIds& sample) {
  // One byte per chunk (a vector<bool> would not do).
  return parallel_reduce_ordered(
             sample.size(), std::size_t{1} << 16, std::uint8_t{1},
             [&](std::size_t b, std::size_t e) {
               std::uint32_t off = 0;
               for (std::size_t i = b; i < e; ++i) off |= sample[i] ^ static_cast<std::uint32_t>(i);
               return static_cast<std::uint8_t>(off == 0);
             },
             [](std::uint8_t a, std::uint8_t b) { return static_cast<std::uint8_t>(a & b); }) != 0;
}

// Takes the shuffle made ahead into `out` when it is the one this call would draw: the same
// sample, hold and stream, from the same position.
bool take_ahead(RowRoles& out, bool in_order, std::size_t n, std::size_t hold, ChaChaRng& rng) {
  ShuffleAhead& a = *out.ahead.pending;
  if (!a.started) return false;
  a.started = false;
  bool made = true;
  try {
    a.work.wait();
  } catch (...) {
    made = false;  // e.g. out of memory in its task: drawn here instead
  }
  if (made && in_order && a.n == n && a.hold == hold && a.from.same_stream(rng) &&
      a.from.position() == rng.position()) {
    out.fit.swap(a.fit);
    out.held_out.swap(a.held_out);
    rng = a.after;
    return true;
  }
  ++out.ahead.misses;
  return false;
}

// Starts the shuffle the next call would draw for the same sample and hold when the generator
// then stands `gap` words past where it stands now; the lists of the last one lend their storage.
void start_ahead(RowRoles& out, std::size_t n, std::size_t hold, const ChaChaRng& rng, std::uint64_t gap) {
  if (!out.ahead.pending) out.ahead.pending = std::make_unique<ShuffleAhead>();
  ShuffleAhead& a = *out.ahead.pending;
  a.from = rng;
  a.from.seek(rng.position() + gap);
  a.n = n;
  a.hold = hold;
  try {
    a.work.start([&a] {
      a.after = a.from;
      a.fit.resize(a.n);
      for (std::size_t i = 0; i < a.n; ++i) a.fit[i] = static_cast<std::uint32_t>(i);
      a.after.shuffle(std::span<std::uint32_t>(a.fit));
      const auto n_fit = static_cast<std::ptrdiff_t>(a.n - a.hold);
      a.held_out.assign(a.fit.begin() + n_fit, a.fit.end());
      a.fit.resize(static_cast<std::size_t>(n_fit));
    });
    a.started = true;
  } catch (...) {
    // The task could not be started: the next call draws its own.
  }
}

// Shuffles a copy of the sample in full: the first n - hold ids fit, the last hold are held out.
// The storage of `out` is reused, so a round allocates nothing once the first has run.
void shuffled_hold(RowRoles& out, const RowIds& sample, std::size_t hold, ChaChaRng& rng) {
  ShuffleAheadSlot& ahead = out.ahead;
  const std::size_t n = sample.size();
  const bool may_ahead = n >= kAheadFrom && ahead.misses < kMaxMisses && BackgroundWork::worth_it();
  const bool in_order = may_ahead && lists_every_row_in_order(sample);
  const std::uint64_t start = rng.position();
  const std::uint64_t gap = start - std::min(start, ahead.last_end);
  bool taken = false;
  if (ahead.pending) taken = take_ahead(out, in_order, n, hold, rng);
  if (!taken) shuffle_lists(sample, hold, rng, out.fit, out.held_out);
  ahead.last_end = rng.position();
  // From the second shuffle into the same roles on (the first tells the words drawn between
  // two): roles drawn once and dropped would only wait for theirs.
  if (++ahead.shuffles >= 2 && in_order && ahead.misses < kMaxMisses) start_ahead(out, n, hold, rng, gap);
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
