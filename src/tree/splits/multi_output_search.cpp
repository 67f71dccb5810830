/*
 * Finds the best split of one tree node whose rows carry K gradients and K hessians. The node
 * search fixes a Newton direction, evaluates the features one by one or side by side, caps the
 * winner's gain by a check on two halves of the rows, and lets a category-pair search try to beat
 * it. Within a feature, the histograms are built first; then numeric or categorical scans grow
 * left sums bin by bin and score each candidate with the missing rows on either side. Histograms
 * live in a scratch that the next feature overwrites, so concurrent evaluations need separate
 * ones.
 */
#include "tree/splits/multi_output_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>

#include "platform/failure.h"
#include "platform/parallel.h"
#include "tree/binning/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/splits/category_no_rows.h"
#include "tree/splits/category_order.h"
#include "tree/splits/multi_output_catpair.h"
#include "tree/splits/multi_output_block.h"
#include "tree/splits/multi_output_kernels.h"
#include "tree/splits/split_gain.h"
#include "tree/splits/split_search_feature.h"

namespace quorvel {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Number of codes of a column: one per bin edge entry, and one more when categorical, so 3 entries
// give 3 codes or 4. A flag list too short to reach `f` means numeric.
std::size_t feature_bins(const BinnedData& d, std::uint64_t f) {
  const bool cat = f < d.is_categorical.size() && d.is_categorical[f];
  return at(d.bin_edges, static_cast<std::size_t>(f)).size() + (cat ? 1 : 0);
}

// The running state of one feature's evaluation: its histograms, sums and best candidate.
class FeatureEval {
 public:
  // Keeps references to the node and the scratch, so both must outlive the evaluation; only the
  // K-long side sums are its own.
  FeatureEval(const MultiOutputNode& n, std::uint64_t f, std::size_t nb, MultiOutputScratch& s)
      : n_(n), f_(f), nb_(nb), k_(n.k), s_(s), gl_(n.k), hl_(n.k), gr_(n.k), hr_(n.k) {}

  // Must run before any scan: it fills the histograms, the parent score and the missing penalty
  // that scoring reads. Rows already gathered by the node search are used when there are any;
  // otherwise gradients and hessians are read through the row lists.
  void build() {
    const std::uint16_t* codes = n_.data.column(static_cast<std::size_t>(f_));
    const ClassHistograms out{s_.grad_hist, s_.hess_hist, s_.grad_missing, s_.hess_missing, s_.slice};
    if (!n_.gathered_grad.empty())
      build_class_histograms_gathered(codes, n_.rows, n_.gathered_grad, n_.gathered_hess, k_, nb_, out);
    else
      build_class_histograms(codes, n_.rows, n_.grad_rows, n_.grad, n_.hess, k_, n_.stride, nb_, out);
    parent_ = newton_score<0>(n_.node_grad.data(), n_.node_hess.data(), k_, n_.lambda, 0.0);
    double htot = 0.0, hmiss = 0.0;
    for (std::size_t c = 0; c < k_; ++c) {
      htot += n_.node_hess[c];
      hmiss += s_.hess_missing[c];
    }
    if (s_.block.node != nullptr) {
      s_.block.bins.build(codes, n_.rows, s_.block.node->gathered, k_, nb_);
      // Replaces the diagonal parent score, because the children are then scored with the full
      // class hessian and the difference must compare like with like.
      parent_ = s_.block.node->q0;
      no_missing_ = s_.block.bins.missing_rows() == 0;
    }
    // Charged only when both the missing and the present rows carry hessian. With a total of 99 of
    // which 9 is missing, it is 0.5 ln(100), about 2.30. It is the same for every candidate of the
    // feature, so it weighs the feature against others.
    missing_penalty_ = hmiss > 1e-12 && std::max(htot - hmiss, 0.0) > 1e-12 ? 0.5 * std::log(std::max(htot, 0.0) + 1.0)
                                                                             : 0.0;
  }

  // Histograms are bin-major: with K = 3, output 1 of bin 2 sits at index 7.
  double gh(std::size_t c, std::size_t b) const { return s_.grad_hist[b * k_ + c]; }
  double hh(std::size_t c, std::size_t b) const { return s_.hess_hist[b * k_ + c]; }

  // The left sums of a candidate under construction (in the block mode its probability sums
  // too): cleared, then grown bin by bin.
  void clear_left(std::span<double> lg, std::span<double> lh) {
    // Has to precede each new prefix or subset, since the block mode's probability sums live in
    // the scratch and would otherwise carry over from the previous scan.
    std::fill(lg.begin(), lg.end(), 0.0);
    std::fill(lh.begin(), lh.end(), 0.0);
    if (s_.block.node != nullptr) {
      std::fill(s_.block.pl.begin(), s_.block.pl.end(), 0.0);
      std::fill(s_.block.ppl.begin(), s_.block.ppl.end(), 0.0);
    }
  }
  void add_left(std::size_t b, std::span<double> lg, std::span<double> lh) {
    for (std::size_t c = 0; c < k_; ++c) {
      lg[c] += gh(c, b);
      lh[c] += hh(c, b);
    }
    if (s_.block.node != nullptr) s_.block.bins.add_bin(b, s_.block.pl, s_.block.ppl);
  }

  // Scores both missing directions of the left sums `lg`, `lh` (missing rows excluded); true when
  // one of them became the best.
  bool try_position(std::span<const double> lg, std::span<const double> lh, double n_q, double n_a, bool categorical,
                    std::uint64_t position) {
    bool won = false;
    for (int option = 0; option < 2; ++option) {
      // Without missing rows (and without the per-option random factor) the second option has the
      // first one's sums and gain, so it cannot win: the block mode spares its K x K solves.
      if (option == 1 && s_.block.node != nullptr && no_missing_ && !(n_.random_strength > 0.0)) break;
      // Option 0 puts the missing rows left, option 1 leaves them to the right side, which is
      // later taken as the node minus the left.
      for (std::size_t c = 0; c < k_; ++c) {
        gl_[c] = lg[c] + (option == 0 ? s_.grad_missing[c] : 0.0);
        hl_[c] = lh[c] + (option == 0 ? s_.hess_missing[c] : 0.0);
      }
      if (s_.block.node != nullptr) block_option_sums(option == 0);
      // The key numbers the candidate within its scan: position 5 gives 10 with missing left and
      // 11 with missing right, so the two draw different random factors.
      const double g = candidate_gain(n_q, n_a, categorical, 2 * position + static_cast<std::uint64_t>(option));
      // `admissible_` was just set by the call above, so the order matters. The strict comparison
      // keeps the earlier candidate on a tie, hence missing left over missing right.
      if (admissible_ && g > best_gain_) {
        best_gain_ = g;
        missing_left_ = option == 0;
        won = true;
      }
    }
    return won;
  }

  const MultiOutputNode& n_;
  const std::uint64_t f_;
  const std::size_t nb_, k_;
  MultiOutputScratch& s_;
  // Starting at -inf lets the first admissible candidate win even with a negative gain, and leaves
  // -inf as the sign that none was found.
  double best_gain_ = -kInf;
  bool missing_left_ = true;
  // The scans write the threshold or the category set right after try_position returns true;
  // together with the gain and the missing side above they must describe the same candidate.
  std::uint16_t threshold_ = 0;
  bool found_categorical_ = false;
  std::vector<std::uint64_t> left_categories_;

 private:
  // Expects the left sums in `gl_` and `hl_` (and the block sums in the block mode), derives the
  // right ones by subtraction, and sets `admissible_` as a side result. The adjustments run in a
  // fixed order, each on the gain the previous one left, so swapping them changes results.
  double candidate_gain(double n_q, double n_a, bool categorical, std::uint64_t key) {
    const double lam = n_.lambda;
    double hlt = 0.0, hrt = 0.0;
    for (std::size_t c = 0; c < k_; ++c) {
      gr_[c] = n_.node_grad[c] - gl_[c];
      hr_[c] = n_.node_hess[c] - hl_[c];
      hlt += hl_[c];
      hrt += hr_[c];
    }
    double gain;
    if (s_.block.node != nullptr) {
      BlockScratch& b = s_.block;
      const double score =
          block_newton_score(gl_, b.cl, b.cppl, lam, b.work) + block_newton_score(gr_, b.cr, b.cppr, lam, b.work);
      gain = 0.5 * (score - parent_) - n_.gamma;
    } else {
      gain = newton_split_gain_of<0>(gl_.data(), hl_.data(), gr_.data(), hr_.data(), parent_, k_, lam, n_.gamma, 0.0);
    }
    if (n_.gain_penalty > 0.0)
      gain -= 0.5 * n_.gain_penalty * newton_variance<0>(hl_.data(), hr_.data(), n_.node_hess.data(), k_, lam);
    const double p = n_.data.split_pessimism;
    // The shrink grows with the log of the number of candidates competing: 10 features of 256 bins
    // give 10 x 255 = 2550, whose log is about 7.84. The floor of 2 keeps the log positive.
    if (p > 0.0)
      gain = pessimism_shrink_by(gain, hlt, hrt, hlt + hrt, lam, p * std::log(std::max(2.0, n_q)),
                                 n_.data.label_noise_unit);
    const double a = n_.data.cat_audit_strength;
    // Categorical candidates are shrunk a second time, by the number of cuts or subsets tried
    // within the current scan, on top of the shrink above.
    if (categorical && a > 0.0)
      gain = pessimism_shrink_by(gain, hlt, hrt, hlt + hrt, lam, a * std::log(std::max(2.0, n_a)),
                                 n_.data.label_noise_unit);
    gain -= missing_penalty_;
    if (n_.random_strength > 0.0 && gain > 0.0) {
      // The factor is hashed from the seed, the feature and the candidate key alone, so neither
      // scan order nor threads affect it. `u` lies between -1 and 1: strength 0.2 with u = -0.5
      // multiplies the gain by 0.9. Gains that are not positive stay as they are.
      std::uint64_t x = (n_.split_seed * 0x9e3779b97f4a7c15ull + f_) * 0x517cc1b727220a95ull + key;
      x ^= x >> 32;
      x *= 0xbf58476d1ce4e5b9ull;
      x ^= x >> 32;
      const double u = static_cast<double>(static_cast<std::int64_t>(x)) * 0x1.0p-63;
      gain *= 1.0 + n_.random_strength * u;
    }
    // Each side needs the minimum hessian, summed over the outputs; a NaN or infinite gain is
    // refused here, so it can never become the best.
    admissible_ = hlt >= n_.min_child_hess && hrt >= n_.min_child_hess && std::isfinite(gain);
    return gain;
  }

  // One option's probability sums: the left ones with or without the missing rows', and the right
  // ones as the node's minus those (lower triangles).
  void block_option_sums(bool missing_left) {
    BlockScratch& b = s_.block;
    const std::span<const double> pm = b.bins.missing_p(), ppm = b.bins.missing_pp();
    const BlockNode& nd = *b.node;
    for (std::size_t i = 0; i < k_; ++i) {
      b.cl[i] = b.pl[i] + (missing_left ? pm[i] : 0.0);
      b.cr[i] = nd.s[i] - b.cl[i];
      // Only j <= i is filled, 6 of 9 entries for K = 3; the entries above the diagonal are left
      // untouched and must not be read.
      for (std::size_t j = 0; j <= i; ++j) {
        const std::size_t at_ij = i * k_ + j;
        b.cppl[at_ij] = b.ppl[at_ij] + (missing_left ? ppm[at_ij] : 0.0);
        b.cppr[at_ij] = nd.pp[at_ij] - b.cppl[at_ij];
      }
    }
  }

  double parent_ = 0.0;
  double missing_penalty_ = 0.0;
  bool no_missing_ = false;
  bool admissible_ = false;
  // Side sums of the candidate being scored, overwritten for each option and kept as members so
  // that no candidate allocates.
  std::vector<double> gl_, hl_, gr_, hr_;
};

void scan_numeric(FeatureEval& e) {
  const std::size_t k = e.k_;
  // Candidates over the whole node, estimated as features times this feature's thresholds; both
  // factors are at least 1.
  const double n_q = static_cast<double>(std::max<std::size_t>(e.n_.data.n_features, 1)) *
                     static_cast<double>(std::max<std::size_t>(e.nb_ - 1, 1));
  std::vector<double> lg(k, 0.0), lh(k, 0.0);
  e.clear_left(lg, lh);
  // Bins 0 to t go left. The last bin is never added, as nothing but missing rows could then be on
  // the right: 4 bins give cuts at 0, 1 and 2.
  for (std::size_t t = 0; t + 1 < e.nb_; ++t) {
    e.add_left(t, lg, lh);
    if (e.try_position(lg, lh, n_q, 0.0, false, t)) e.threshold_ = static_cast<std::uint16_t>(t);
  }
}

// Prefix splits along one ordering of the present categories.
// pooled: the ordering holds the pooled rare categories, which no cut splits apart.
void scan_ordering(FeatureEval& e, std::span<const std::uint64_t> order, std::span<const double> value,
                   bool pooled = false) {
  const std::size_t k = e.k_, n = order.size();
  std::vector<CategoryStat> records(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t c = order[i];
    double total = 0.0;
    for (std::size_t j = 0; j < k; ++j) total += e.hh(j, c);
    // The second field is the ordering value times the hessian, so dividing it by the third gives
    // the value back: 0.5 with hessian 8 is stored as 4 and 8.
    records[i] = {c, value[c] * total, total};
  }
  std::vector<bool> mask = select_candidate_thresholds(records, e.n_.data.cat_prototype_bins);
  if (pooled) drop_thin_pool_cuts(mask, records, kCatMinRows);
  // Counted after the pool's cuts are dropped, so the charge for the number of candidates leaves
  // those out.
  const std::size_t n_sel = static_cast<std::size_t>(std::count(mask.begin(), mask.end(), true));
  const double n_q = static_cast<double>(std::max<std::size_t>(e.n_.data.n_features, 1)) *
                     static_cast<double>(std::max<std::size_t>(n_sel, 1));
  std::vector<double> lg(k, 0.0), lh(k, 0.0);
  e.clear_left(lg, lh);
  for (std::size_t j = 0; j + 1 < n; ++j) {
    e.add_left(static_cast<std::size_t>(order[j]), lg, lh);
    // The category is added before this test because a cut that is not scored still belongs to
    // every later prefix.
    if (j >= mask.size() || !mask[j]) continue;
    if (e.try_position(lg, lh, n_q, static_cast<double>(n_sel), true, j)) {
      e.threshold_ = 0;
      e.found_categorical_ = true;
      // Stores the whole prefix: a win at j = 1 in the order 7, 3, 9 keeps 7 and 3.
      e.left_categories_.assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(j + 1));
    }
  }
}

// The node's hessian summed over the outputs, which a category's sum is weighed against
// (category_holds_rows).
double node_hess_total(const MultiOutputNode& nd, std::size_t k) {
  double h = 0.0;
  // Absolute values, so that outputs of opposite sign cannot cancel in the total.
  for (std::size_t c = 0; c < k && c < nd.node_hess.size(); ++c) h += std::fabs(nd.node_hess[c]);
  return h;
}

// Sorts out which categories are present and which are rare, gives each a value along `d`, then
// runs several scans. They all compete for the same best candidate in `e`, so an earlier scan
// keeps a tie.
void scan_categorical(FeatureEval& e, std::span<const double> d) {
  const std::size_t k = e.k_;
  const MultiOutputNode& nd = e.n_;
  std::vector<std::uint64_t> present;
  const double node_h = node_hess_total(nd, k);
  for (std::size_t b = 0; b < e.nb_; ++b) {
    double total = 0.0;
    for (std::size_t c = 0; c < k; ++c) total += e.hh(c, b);
    if (category_holds_rows(total, node_h)) present.push_back(b);
  }
  const bool many = many_category_levels(present.size());
  // Rare categories take no place in the scans of the others and go with the complement; where
  // they hold the node or the column is under the many-level rule (thin_group_searched), one more
  // ordered scan takes every category, the rare ones at the value of all of them pooled, so it may
  // cut between the others and that pool (credible_categories without noise at hand).
  std::vector<std::uint64_t> rare, orderable;
  std::vector<CategoryStat> totals;
  for (const std::uint64_t b : present) {
    double total = 0.0;
    for (std::size_t c = 0; c < k; ++c) total += e.hh(c, b);
    totals.push_back({b, 0.0, total});
    (orderable_hess(total) ? orderable : rare).push_back(b);
  }
  if (!thin_group_searched(totals, kCatMinRows, many)) rare.clear();
  // Copied before `present` is narrowed below. With categories 0 to 3 present and 3 rare but
  // searched, this holds all four while `present` keeps 0 to 2; if the rare ones were cleared,
  // both hold 0 to 2.
  const std::vector<std::uint64_t> with_rare = rare.empty() ? orderable : present;
  present = std::move(orderable);
  const std::size_t n = present.size();
  // Where every category is thin, the pooled scan alone orders them.
  if (with_rare.size() < 2) return;
  check(d.size() >= k, "direction shorter than the class count");
  const double l = many ? many_level_smoothing(nd.cat_smooth) : nd.cat_smooth;
  double num = 0.0, den = 0.0;
  std::vector<double> w(k);
  for (std::size_t c = 0; c < k; ++c) {
    // The missing rows are taken out because the category histograms do not contain them; the mean
    // below is then that of the rows with a category.
    const double g = nd.node_grad[c] - e.s_.grad_missing[c], h = nd.node_hess[c] - e.s_.hess_missing[c];
    num += g * d[c];
    den += h;
    w[c] = -g / std::max(h + nd.lambda, 1e-12);
  }
  // Projected gradient per unit of hessian over those rows, and 0 when they carry almost no
  // hessian to divide by.
  const double m = den > 1e-10 ? num / den : 0.0;
  std::vector<double> smoothed(e.nb_ * k, 0.0), value(e.nb_, 0.0);
  for (const std::uint64_t cat : present) {
    double dg = 0.0, hs = 0.0;
    for (std::size_t c = 0; c < k; ++c) {
      smoothed[cat * k + c] = -(w[c] * l + e.gh(c, cat)) / (e.hh(c, cat) + l + 1e-12);
      dg += d[c] * e.gh(c, cat);
      hs += e.hh(c, cat);
    }
    // Shrinks the category's mean towards `m` with weight `l`: m = 0.2, l = 10, dg = 6 and hs = 10
    // give 8 / 20 = 0.4 instead of the raw 0.6.
    value[cat] = (dg + m * l) / (l + hs);
  }
  if (!rare.empty()) {
    std::vector<double> pg(k, 0.0), ph(k, 0.0);
    for (const std::uint64_t cat : rare)
      for (std::size_t c = 0; c < k; ++c) {
        pg[c] += e.gh(c, cat);
        ph[c] += e.hh(c, cat);
      }
    for (const std::uint64_t cat : rare)
      for (std::size_t c = 0; c < k; ++c) smoothed[cat * k + c] = -(w[c] * l + pg[c]) / (ph[c] + l + 1e-12);
    // The rare ones at their credible means along the direction (credible_categories), read on the
    // node's rows as a single-output node reads them: at the pool's mean where they show no spread.
    std::vector<CategoryStat> projected;
    for (const std::uint64_t cat : with_rare) {
      double dg = 0.0, hs = 0.0;
      for (std::size_t c = 0; c < k; ++c) {
        dg += d[c] * e.gh(c, cat);
        hs += e.hh(c, cat);
      }
      projected.push_back({cat, dg, hs});
    }
    std::vector<double> gg, hg;
    std::span<const double> node_g = nd.gathered_grad, node_h = nd.gathered_hess;
    // Gathers the rows only if the node search has not done so. The local vectors back the two
    // spans, so they must live until the moments are computed.
    if (node_g.empty()) {
      gather_class_rows(nd.rows, nd.grad_rows, nd.grad, nd.hess, k, nd.stride, gg, hg);
      node_g = gg;
      node_h = hg;
    }
    const std::optional<ThinRowMoments> moments = thin_row_moments(
        nd.data.column(static_cast<std::size_t>(e.f_)), nd.rows, node_g, node_h, d.first(k), projected, kCatMinRows, e.nb_);
    for (const CategoryStat& s : credible_categories(projected, kCatMinRows, moments ? &*moments : nullptr, nullptr))
      if (!orderable_hess(s.hess_sum)) value[s.category] = s.grad_sum / s.hess_sum;
  }
  const auto scan_pooled = [&] {
    // Without rare categories this scan would only repeat an ordering of the others.
    if (rare.empty()) return;
    std::vector<std::uint64_t> order = with_rare;
    sort_ids_by_value(order, value);
    scan_ordering(e, order, value, true);
  };
  if (many) {
    // Sets from either end of each ordering.
    const auto scan_ends = [&](std::vector<std::uint64_t>& order) {
      scan_ordering(e, order, value);
      // A prefix of the reversed order is a suffix of the original: the order 4, 1, 7 also yields
      // the left sets 7 and then 7, 1.
      const std::vector<std::uint64_t> down(order.rbegin(), order.rend());
      scan_ordering(e, down, value);
    };
    std::vector<std::uint64_t> order = present;
    sort_ids_by_value(order, value);
    if (n >= 2) scan_ends(order);
    if (k > 2 && n >= 2)
      for_each_candidate_direction(d.first(k), nd.node_grad.first(k), [&](const std::vector<double>& v) {
        order = present;
        sort_category_ids_by_projection(order, k, v, smoothed, value);
        scan_ends(order);
      });
    scan_pooled();
    return;
  }
  // Every subset of at most 8 categories; the last one always on the right.
  if (n >= 1 && n <= 8) {
    // Fixing the last category on the right leaves out mirror images, which try_position covers by
    // trying both missing sides. Three categories give masks 1 to 3, that is {0}, {1} and {0, 1}
    // by index; eight give 127, and one gives none.
    const std::uint64_t subsets = (std::uint64_t{1} << (n - 1)) - 1;
    const double n_q = static_cast<double>(std::max<std::size_t>(nd.data.n_features, 1)) * static_cast<double>(subsets);
    std::vector<double> lg(k), lh(k);
    for (std::uint64_t mask = 1; mask <= subsets; ++mask) {
      // Consecutive masks are not nested, so each subset's sums are rebuilt from zero.
      e.clear_left(lg, lh);
      for (std::size_t i = 0; i < n; ++i)
        if ((mask >> i) & 1u) e.add_left(static_cast<std::size_t>(present[i]), lg, lh);
      if (e.try_position(lg, lh, n_q, static_cast<double>(subsets), true, mask)) {
        e.threshold_ = 0;
        e.found_categorical_ = true;
        e.left_categories_.clear();
        for (std::size_t i = 0; i < n; ++i)
          if ((mask >> i) & 1u) e.left_categories_.push_back(present[i]);
      }
    }
  }
  // Ordered scans: the natural order (up to 32 categories), the projected-value order, and for
  // K > 2 the order along each candidate direction.
  if (n < 2) {
    // With fewer than two orderable categories, only the scan that includes the rare ones can
    // still cut something.
    scan_pooled();
    return;
  }
  // `present` was filled by ascending code and is still in that order here; the value order below
  // works on a copy.
  if (n <= 32) scan_ordering(e, present, value);
  std::vector<std::uint64_t> order = present;
  sort_ids_by_value(order, value);
  scan_ordering(e, order, value);
  if (k > 2) {
    for_each_candidate_direction(d.first(k), nd.node_grad.first(k), [&](const std::vector<double>& v) {
      order = present;
      sort_category_ids_by_projection(order, k, v, smoothed, value);
      scan_ordering(e, order, value);
    });
  }
  scan_pooled();
}

SplitCandidate fold_features(const MultiOutputNode& node, std::span<const std::uint64_t> features,
                             std::span<const double> direction, MultiOutputScratch& scratch) {
  SplitCandidate best;
  for (const std::uint64_t f : features) {
    SplitCandidate c = find_best_split_for_feature_multi_output(node, f, direction, scratch);
    // Strictly larger, so the first feature in the list keeps a tie; the parallel reduction
    // follows the same rule.
    if (c.gain > best.gain) best = std::move(c);
  }
  return best;
}

// Left child sums of the candidate over the listed positions.
void left_sums(const MultiOutputNode& n, std::span<const std::size_t> positions, const SplitCandidate& candidate,
               std::span<double> g, std::span<double> h) {
  std::vector<std::size_t> left;
  left.reserve(positions.size());
  for (const std::size_t i : positions)
    if (split_goes_left(candidate, n.data, n.rows[i])) left.push_back(i);
  position_class_sums(left, n.rows, n.grad_rows, n.grad, n.hess, n.k, n.stride, g, h);
}

// Caps the gain of `best` by its loss reduction on two hashed halves of the node's rows.
void honest_check(const MultiOutputNode& n, SplitCandidate& best) {
  const double p = n.data.split_pessimism;
  // Applies only to a finite positive gain, at least 96 rows and a positive pessimism; otherwise
  // the gain stays untouched.
  if (!(std::isfinite(best.gain) && best.gain > 0.0) || n.rows.size() < 96 || !(p > 0.0)) return;
  const std::uint64_t h = n.depth * 0xbf58476d1ce4e5b9ull ^ n.split_seed;
  std::vector<std::size_t> half_a, half_b;
  for (std::size_t i = 0; i < n.rows.size(); ++i) {
    // Hashing the row id rather than its position makes the halves independent of the row order,
    // and a row listed twice falls in the same half both times.
    std::uint64_t z = static_cast<std::uint64_t>(n.rows[i]) * 0xd6e8fd9d50d51735ull ^ h;
    z = (z ^ (z >> 33)) * 0xff51afd7ed558ccdull;
    ((z ^ (z >> 33)) & 1u ? half_b : half_a).push_back(i);
  }
  if (half_a.size() < 24 || half_b.size() < 24) return;
  const std::size_t k = n.k;
  std::vector<double> ga(k), ha(k), gb(k), hb(k);
  position_class_sums(half_a, n.rows, n.grad_rows, n.grad, n.hess, k, n.stride, ga, ha);
  position_class_sums(half_b, n.rows, n.grad_rows, n.grad, n.hess, k, n.stride, gb, hb);
  const double sa = std::accumulate(ha.begin(), ha.end(), 0.0), sb = std::accumulate(hb.begin(), hb.end(), 0.0);
  if (!(n.min_child_hess <= sa && n.min_child_hess <= sb)) return;
  // Each half serves once as the fit and once as the evaluation, so the two results add up to a
  // gain over all the rows, comparable with `best.gain`.
  const double h1 = holdout_split_gain_multi_output(n, half_a, half_b, ga, ha, gb, hb, best);
  const double h2 = holdout_split_gain_multi_output(n, half_b, half_a, gb, hb, ga, ha, best);
  if (!std::isfinite(h1) || !std::isfinite(h2) || !std::isfinite(h1 + h2)) return;
  // The holdout weight rises with the pessimism up to 0.28. At p = 0.1 it is 0.24, so a gain of 10
  // with holdout gains summing to 5 becomes 0.24 x 5 + 0.76 x 10 = 8.8.
  const double m = std::min(0.28, 1.4 * p + 0.1);
  const double blended = m * (h1 + h2) + (1.0 - m) * best.gain;
  // The check can only lower the gain: a holdout result above it changes nothing.
  const double capped = std::min(best.gain, blended);
  if (!std::isnan(capped)) best.gain = capped;
}

}  // namespace

// Largest code count over the columns, and 1 when there are none.
std::size_t multi_output_max_bins(const BinnedData& data) {
  std::size_t s = 1;
  for (std::size_t f = 0; f < data.bin_edges.size(); ++f) s = std::max(s, feature_bins(data, f));
  return s;
}

// Builds the histograms, scans, and turns the winning state into a candidate. A feature with fewer
// than 2 codes returns the default candidate without touching the scratch; one with no admissible
// candidate returns a gain of -inf.
SplitCandidate find_best_split_for_feature_multi_output(const MultiOutputNode& node, std::uint64_t feature,
                                                        std::span<const double> direction,
                                                        MultiOutputScratch& scratch) {
  check(node.k >= 1, "no outputs");
  SplitCandidate out;
  out.feature = feature;
  const std::size_t nb = feature_bins(node.data, feature);
  if (nb < 2) return out;
  check(static_cast<std::size_t>(feature) < node.data.n_features, "feature beyond the binned columns");
  FeatureEval e(node, feature, nb, scratch);
  e.build();
  const bool categorical = feature < node.data.is_categorical.size() && node.data.is_categorical[feature];
  if (categorical)
    scan_categorical(e, direction);
  else
    scan_numeric(e);
  out.gain = e.best_gain_;
  out.threshold_bin = e.threshold_;
  out.missing_goes_left = e.missing_left_;
  if (e.found_categorical_) {
    out.kind = SplitKind::category_set;
    out.threshold_bin = 0;
    // The stored set is the side away from a category of no rows (read over the outputs).
    std::vector<std::uint64_t> present;
    std::vector<double> total(nb, 0.0);
    double missing = 0.0, node = 0.0, left = 0.0;
    for (std::size_t c = 0; c < e.k_; ++c) missing += e.s_.hess_missing[c];
    const double node_h = node_hess_total(e.n_, e.k_);
    for (std::size_t b = 0; b < nb; ++b) {
      for (std::size_t c = 0; c < e.k_; ++c) total[b] += e.hh(c, b);
      if (category_holds_rows(total[b], node_h)) present.push_back(b);
      node += total[b];
    }
    for (const std::uint64_t c : e.left_categories_) left += total[c];
    // The missing rows are in no bin, so they join the left total here when they go left, and the
    // node total in the call below.
    if (e.missing_left_) left += missing;
    OrientedSet set = orient_category_set(e.left_categories_, present, e.missing_left_, 0.0, left, 0.0, node + missing,
                                          missing);
    const MultiOutputScratch& hist = e.s_;
    orient_no_row_side_outputs(set, present, e.k_, hist.grad_hist, hist.hess_hist, hist.grad_missing,
                               hist.hess_missing);
    // Taken from the oriented set, not from the scan: if the stored side was swapped, the missing
    // direction has to go with it.
    out.missing_goes_left = set.missing_left;
    out.cat_left_mask = std::move(set.mask);
  }
  return out;
}

SplitCandidate find_best_split_multi_output(const MultiOutputNode& given, MultiOutputScratch& scratch) {
  check(given.k >= 1, "no outputs");
  // A copy, so the gathered spans can be set without changing the caller's node. They point into
  // the two vectors below, which live until the function returns.
  MultiOutputNode node = given;
  std::vector<double> gathered_grad, gathered_hess;
  // A single feature reads its rows directly; with more, one gathering pass serves every histogram
  // build.
  if (node.gathered_grad.empty() && node.features.size() > 1) {
    gather_class_rows(node.rows, node.grad_rows, node.grad, node.hess, node.k, node.stride, gathered_grad,
                      gathered_hess);
    node.gathered_grad = gathered_grad;
    node.gathered_hess = gathered_hess;
  }
  check(node.node_grad.size() >= node.k && node.node_hess.size() >= node.k, "node sums shorter than the class count");
  const std::size_t k = node.k;
  const bool block = block_mode_applies(node.coupled, k, node.stride, node.probs.size());
  BlockNode block_node;
  std::vector<double> direction;
  if (block) {
    // The full class hessian of the node's rows: its score is every candidate's parent score and
    // its Newton step orders the categories.
    block_node.build(node.rows, node.grad_rows, node.probs, k);
    BlockSolveWork work;
    work.size_for(k);
    block_node.q0 = std::max(0.0, block_newton_score(node.node_grad.first(k), block_node.s, block_node.pp,
                                                     node.lambda, work));
    direction = newton_direction_full_hessian(node.node_grad.first(k), block_node.s, block_node.pp, node.lambda);
  } else {
    direction = newton_direction(node.node_grad.first(k), node.node_hess.first(k), node.lambda);
  }
  // A piece's scratch for the node's block statistics (none in the diagonal mode).
  const auto attach = [&](MultiOutputScratch& s) {
    // Has to run on each scratch before its first feature, since a null node selects the diagonal
    // mode throughout the evaluation.
    s.block.node = block ? &block_node : nullptr;
    if (block && s.block.pl.size() != k) s.block.size_for(k);
  };
  const std::size_t nf = node.features.size();
  SplitCandidate best;
  // At least 4 features and 100000 feature-row pairs: 10 features over 10000 rows just qualify.
  const bool parallel = nf >= 4 && static_cast<double>(nf) * static_cast<double>(node.rows.size()) >= 100000.0;
  if (parallel) {
    const std::size_t slice = scratch.slice;
    best = parallel_reduce_ordered(
        nf, 1, SplitCandidate{},
        [&](std::size_t b, std::size_t e) {
          // Each piece owns its scratch, because every feature overwrites the histograms.
          MultiOutputScratch own(node.k, slice);
          attach(own);
          return fold_features(node, node.features.subspan(b, e - b), direction, own);
        },
        [](SplitCandidate acc, SplitCandidate next) { return next.gain > acc.gain ? next : acc; });
  } else {
    attach(scratch);
    best = fold_features(node, node.features, direction, scratch);
    // `block_node` is local to this call, so the caller's scratch must not keep a pointer to it.
    scratch.block.node = nullptr;
  }
  // Runs before the pair search, which therefore receives the capped gain as the one to beat.
  honest_check(node, best);
  if (node.cat_pair && node.cat_pair->enabled) {
    CatPairBlock pair_block;
    if (block) pair_block = {true, block_node.s, block_node.pp, block_node.q0};
    SplitCandidate pair = find_best_cat_pair_split_multi_output(node, direction, node.cat_smooth, best.gain,
                                                               *node.cat_pair, pair_block);
    if (pair.gain > best.gain) best = std::move(pair);
  }
  return best;
}

// Measures a fixed candidate on `eval` with `fit` as the other half. The callers' sums cover each
// whole half; the left child's sums are computed here for both, by sending every listed position
// through the split.
double holdout_split_gain_multi_output(const MultiOutputNode& node, std::span<const std::size_t> fit,
                                       std::span<const std::size_t> eval, std::span<const double> fit_grad,
                                       std::span<const double> fit_hess, std::span<const double> eval_grad,
                                       std::span<const double> eval_hess, const SplitCandidate& candidate) {
  const std::size_t k = node.k;
  check(fit_grad.size() >= k && fit_hess.size() >= k && eval_grad.size() >= k && eval_hess.size() >= k,
        "holdout sums shorter than the class count");
  std::vector<double> fl(k), fh(k), el(k), eh(k);
  left_sums(node, fit, candidate, fl, fh);
  left_sums(node, eval, candidate, el, eh);
  return holdout_gain_of_output_sums<0>({fit_grad.data(), fit_hess.data(), fl.data(), fh.data()},
                                        {eval_grad.data(), eval_hess.data(), el.data(), eh.data()}, k, node.lambda,
                                        0.0, node.min_child_hess);
}

}  // namespace quorvel
