#pragma once
// Which of a tree's sampled rows shape its splits (fit rows), which are kept out to re-estimate
// or re-check it (held-out rows), and which calibrate leaf experts (calibration rows).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "model/loop/sampling.h"
#include "platform/random.h"

namespace quorvel {

struct ShuffleAhead;

// The next tree's role shuffle, made beside the current tree (see split_row_roles_into). A copy
// of the roles starts without one.
class ShuffleAheadSlot {
 public:
  ShuffleAheadSlot();
  ~ShuffleAheadSlot();
  ShuffleAheadSlot(const ShuffleAheadSlot&);
  ShuffleAheadSlot& operator=(const ShuffleAheadSlot&);
  ShuffleAheadSlot(ShuffleAheadSlot&&) noexcept;
  ShuffleAheadSlot& operator=(ShuffleAheadSlot&&) noexcept;

  std::unique_ptr<ShuffleAhead> pending;
  std::size_t shuffles = 0;  // shuffles drawn into these roles
  std::size_t misses = 0;    // shuffles made ahead that were not the ones drawn
  // Where the generator stood after the last shuffle (0 words drawn before the first): the
  // words drawn between two shuffles are assumed the same the next time.
  std::uint64_t last_end = 0;
};

struct RowRoles {
  RowIds fit;
  RowIds held_out;
  RowIds calibration;
  bool arbitrated = false;  // the held-out rows re-check the splits of a non-honest tree
  // Every sampled row fits: `fit` is left empty and the sample itself serves as the fit rows, so
  // tall data does not carry a second copy of the row list.
  bool fit_is_sample = false;
  ShuffleAheadSlot ahead;
};

struct RowRoleSettings {
  bool honest = false;
  double honest_fraction = 0.5;
  double subsample_rate = 1.0;
  double holdout_fraction = 0.0;  // arbitrated split; applies only when `arbitrate` is set
  bool arbitrate = false;
  bool calibration = false;       // the expert calibration gate holds
  std::uint64_t seed = 0;
  std::size_t round = 0, member = 0;
  std::uint64_t expert_min_leaf = 64, expert_min_cal = 12;
};

// Rounds half away from zero, as the hold counts need.
inline std::size_t round_count(double x) { return static_cast<std::size_t>(x + 0.5); }

// The roles of a sample, by the first rule that applies: honest (out-of-bag rows held out, or a
// shuffled fraction), arbitrated (a shuffled fraction, at least 8 rows each side), calibration
// (a quarter of the rows by a hash of seed, member, round and position), else all rows fit.
RowRoles split_row_roles(const RowRoleSettings& s, const RowIds& sample, std::size_t n_rows, ChaChaRng& rng);
// The same into `out`, whose storage is reused; when every sampled row fits, `out.fit` stays empty
// and `out.fit_is_sample` is set instead of copying the sample. When `out` has drawn a shuffle
// before, from a sample of every row in order, the next one (from the generator's state after
// this one, for the same sample and hold) is made on a worker beside the tree that follows; the
// next call takes it when the generator, the sample and the hold are those it assumed, else
// shuffles as always: the lists and the generator's state are the same either way.
void split_row_roles_into(RowRoles& out, const RowRoleSettings& s, const RowIds& sample, std::size_t n_rows,
                          ChaChaRng& rng);

// Fraction of a depthwise tree's sample held out to re-check its splits when categorical
// features with many levels make split search prone to overfit; 0 when not worth it.
double automatic_holdout_fraction(const std::vector<bool>& is_categorical,
                                  const std::vector<std::vector<double>>& bin_edges, std::size_t n_features,
                                  std::size_t n_sample);

}  // namespace quorvel
