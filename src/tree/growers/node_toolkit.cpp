#include "tree/growers/node_toolkit.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "platform/failure.h"
#include "platform/numeric.h"
#include "platform/parallel.h"
#include "platform/random.h"
#include "tree/binning/binned_data.h"
#include "tree/histograms/histogram_kernels.h"
#include "tree/histograms/histogram_row_major.h"
#include "tree/splits/split_admission.h"
#include "tree/splits/node_challengers.h"
#include "tree/splits/split_gain.h"
#include "tree/splits/split_search.h"

namespace quorvel {

namespace {

constexpr std::uint64_t kNoRange = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kHeldOutMinRows = 8;
constexpr std::size_t kLeafIdChunk = 65536;
constexpr std::size_t kCopyChunk = 65536;

// Stores each leaf's id at its rows, one task per block of row ids: a leaf's list ascends (the
// partitions keep the sample's order), so its stretch in a block is found by bisection, and every
// task writes the ids of its own block alone instead of one scattered line per row. False when a
// row lies outside its block (a list out of row order); every position has then been visited at
// most once and the caller stores them all again.
bool leaf_ids_by_row_blocks(std::span<const LeafRowRange> order, std::span<const std::uint32_t> rows,
                            std::span<std::uint32_t> ids, std::vector<std::uint64_t>& cuts) {
  const std::size_t blocks = chunk_count(ids.size(), kLeafIdChunk);
  cut_leaves_at_blocks(order, rows.data(), blocks, kLeafIdChunk, cuts);
  std::uint32_t* const out = ids.data();
  return store_by_row_blocks(order.size(), rows.data(), cuts, blocks, kLeafIdChunk,
                             [&](std::size_t i, std::uint32_t r) { out[r] = static_cast<std::uint32_t>(order[i].node); });
}

}  // namespace

NodeToolkit::NodeToolkit(const GrowRequest& in)
    : s_(in.scratch != nullptr ? *in.scratch : own_), binned_(in.binned), grad_(in.grad), hess_(in.hess),
      p_(in.params), extras_(in.extras), leaf_ids_(in.leaf_ids), work_(s_.rows), held_out_(s_.held_out),
      allowed_(s_.allowed), slotted_(s_.slotted) {
  // The copy and the check of the rows run in parallel chunks: they are a whole pass over the
  // rows before anything else of the tree can start. Rows handed over in the scratch's own list
  // are only checked.
  const bool own_list = in.rows.data() == work_.data() && in.rows.size() == work_.size();
  if (!own_list) work_.resize(in.rows.size());
  const std::uint32_t max_row = parallel_reduce_ordered(
      in.rows.size(), kCopyChunk, std::uint32_t{0},
      [&](std::size_t lo, std::size_t hi) {
        if (!own_list) std::copy(in.rows.begin() + lo, in.rows.begin() + hi, work_.begin() + lo);
        return histogram_detail::max_row_id(in.rows.subspan(lo, hi - lo));
      },
      [](std::uint32_t a, std::uint32_t b) { return std::max(a, b); });
  if (in.feature_mask.size() < binned_.n_features) fail("feature mask shorter than the number of features");
  if (!leaf_ids_.empty() && leaf_ids_.size() != binned_.n_rows) fail("leaf id list does not match the matrix rows");
  if (!work_.empty() && max_row >= binned_.n_rows) fail_index(max_row, binned_.n_rows);
  // Every row then also indexes the gradients: the histogram builds need not check the rows again.
  rows_checked_ = work_.empty() || max_row < std::min(grad_.size(), hess_.size());
  // Hessians all 1.0 (an unweighted squared loss); each chunk stops at its first other value.
  auto unit_chunk = [&](std::size_t lo, std::size_t hi) -> std::uint8_t {
    return std::all_of(hess_.begin() + lo, hess_.begin() + hi, [](double h) { return h == 1.0; });
  };
  auto both = [](std::uint8_t a, std::uint8_t b) -> std::uint8_t { return a & b; };
  unit_hess_ = rows_checked_ && parallel_reduce_ordered(hess_.size(), kCopyChunk, std::uint8_t{1}, unit_chunk, both);
  make_pairs();
  held_out_.clear();
  if (extras_.held_out_rows) {
    held_out_.assign(extras_.held_out_rows->begin(), extras_.held_out_rows->end());
    const std::uint32_t max_held = histogram_detail::max_row_id(held_out_);
    if (!held_out_.empty() && max_held >= binned_.n_rows) fail_index(max_held, binned_.n_rows);
    held_out_checked_ = held_out_.empty() || max_held < std::min(grad_.size(), hess_.size());
  }
  // A feature no split can use (a constant column, such as the fold evidence of a class without
  // rows) stays a candidate but gets no histogram slot: nothing builds, clears, subtracts or
  // searches bins for it.
  // Lists filled without a branch per feature: a wide matrix has many.
  const std::size_t nf = binned_.n_features;
  feature_bin_counts(binned_, s_.bin_counts);
  allowed_.resize(nf);
  slotted_.resize(nf);
  std::size_t n_allowed = 0, n_slotted = 0;
  std::uint64_t widest = 1;
  for (std::size_t f = 0; f < nf; ++f) {
    const std::uint64_t bins = s_.bin_counts[f];
    widest = std::max(widest, bins);
    const bool allowed = in.feature_mask[f] == 1;
    allowed_[n_allowed] = f;
    slotted_[n_slotted] = f;
    n_allowed += allowed ? 1 : 0;
    n_slotted += allowed && bin_count_can_split(bins) ? 1 : 0;
  }
  allowed_.resize(n_allowed);
  slotted_.resize(n_slotted);
  max_bins_ = widest;
  if (p_.colsample_bylevel < 1.0)
    sample_size_ = std::max<std::uint64_t>(
        1, saturating_cast<std::uint64_t>(p_.colsample_bylevel * static_cast<double>(allowed_.size())));
  min_child_hess_ = std::fmax(p_.min_child_weight, 1e-10);
}

void NodeToolkit::make_pairs() {
  // Rows listed out of order (a shuffled sample) reach the gradients at random, a page walk per
  // array and row on a tall matrix: the row-major route then reads both from one pair instead.
  pairs_ = nullptr;
  constexpr std::size_t kPairsFrom = std::size_t{1} << 16;
  if (unit_hess_ || !rows_checked_ || work_.size() < kPairsFrom || !has_row_major_copy(binned_)) return;
  const std::uint8_t ascending = parallel_reduce_ordered(
      work_.size(), kCopyChunk, std::uint8_t{1},
      [&](std::size_t lo, std::size_t hi) -> std::uint8_t {
        // Each chunk from the row before it, so the chunks together cover every neighbour pair.
        return std::is_sorted(work_.begin() + (lo == 0 ? 0 : lo - 1), work_.begin() + hi);
      },
      [](std::uint8_t a, std::uint8_t b) -> std::uint8_t { return a & b; });
  if (ascending) return;
  const std::size_t n = std::min(grad_.size(), hess_.size());
  s_.pairs.resize(2 * n);
  double* out = s_.pairs.data();
  parallel_chunks(n, kCopyChunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t r = lo; r < hi; ++r) {
      out[2 * r] = grad_[r];
      out[2 * r + 1] = hess_[r];
    }
  });
  pairs_ = out;
}

GrowNode NodeToolkit::start_tree(std::uint64_t reserved_nodes, bool with_histograms) {
  s_.leaf_rows.clear();
  held_out_leaves_.clear();
  nodes_ = tree_nodes_with_capacity(reserved_nodes);
  if (!held_out_.empty()) held_out_ranges_.assign(1, RowRange{0, held_out_.size()});
  push_leaf_node(nodes_);
  GrowNode root;
  root.rows = {0, work_.size()};
  // Each slot as wide as its own feature's bins: a few wide (categorical) columns widen their own
  // slots, not every slot of every set, so sets are cleared, subtracted and pooled in fewer bytes.
  s_.slot_widths.resize(slotted_.size());
  for (std::size_t j = 0; j < slotted_.size(); ++j) s_.slot_widths[j] = s_.bin_counts[slotted_[j]];
  if (!pool_has_widths(s_.pool, s_.slot_widths)) s_.pool = make_histogram_pool_by_widths(s_.slot_widths);
  if (!with_histograms) {
    root.sums = sum_grad_hess(grad_, hess_, work_);
  } else {
    root.histograms = take_histograms(s_.pool);
    // The root's sums are one sequential pass (their order sets the last bits): it runs on one
    // worker while the others build the root's histograms.
    arm(s_.root_workspace, false);
    fork_join([&] { root.sums = sum_grad_hess(grad_, hess_, work_); },
              [&] { build_node_histograms(binned_, grad_, hess_, work_, slotted_, *root.histograms, s_.root_workspace); });
  }
  root_hess_ = root.sums.hess;
  column_spreads_ = column_spreads(binned_, slotted_, grad_, hess_, work_);
  if (extras_.level_anchors != nullptr || extras_.shared_anchors != nullptr) anchor_columns(root);
  return root;
}

void NodeToolkit::anchor_columns(const GrowNode& root) {
  // Shared with trees growing beside this one, the fit's anchors are only read: the steps are the
  // tree's own, and a column not read before the round takes none.
  LevelAnchors* const writable = extras_.level_anchors;
  const LevelAnchors& a = writable != nullptr ? *writable : *extras_.shared_anchors;
  std::vector<AnchoredColumn>& columns = writable != nullptr ? writable->columns : tree_anchors_;
  columns.assign(binned_.n_features, {});
  std::vector<double> grad, hess;
  for (std::size_t j = 0; j < slotted_.size(); ++j) {
    const std::uint64_t f = slotted_[j];
    if (f >= column_spreads_.size() || !column_spreads_[f].read) continue;
    // The levels' sums over the tree's rows: the root's histogram slot, or a pass over the rows.
    std::span<const double> g, h;
    if (root.histograms) {
      g = root.histograms->grad_slot(j);
      h = root.histograms->hess_slot(j);
    } else {
      level_sums(binned_, f, grad_, hess_, work_, grad, hess);
      g = grad;
      h = hess;
    }
    if (f >= a.prior.size() || std::isnan(a.prior[f])) {
      if (writable == nullptr) continue;
      read_level_anchor(binned_, f, grad_, hess_, work_, h, *writable);
    }
    columns[f] = anchored_steps(a, f, column_spreads_[f].noise, g, h);
  }
}

DecisionTree NodeToolkit::finish() {
  if (!leaf_ids_.empty()) {
    std::vector<LeafRowRange>& order = s_.leaf_order;
    order.assign(s_.leaf_rows.begin(), s_.leaf_rows.end());
    std::sort(order.begin(), order.end(), [](const LeafRowRange& a, const LeafRowRange& b) {
      return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    // Lists out of row order: fixed stretches of the row list rather than one task per leaf (a
    // few leaves hold most rows). The leaves' ranges are disjoint; ordered by start, each stretch
    // finds its first leaf by bisection. A row listed twice (a bootstrap sample) sits twice in one
    // leaf, and its two stretches store the same id, so the stores are atomic.
    if (!leaf_ids_by_row_blocks(order, work_, leaf_ids_, s_.leaf_cuts))
      parallel_chunks(work_.size(), kLeafIdChunk, [&](std::size_t lo, std::size_t hi) {
        auto it = std::upper_bound(order.begin(), order.end(), lo,
                                   [](std::size_t pos, const LeafRowRange& l) { return pos < l.end; });
        for (; it != order.end() && it->start < hi; ++it) {
          const auto id = static_cast<std::uint32_t>(it->node);
          const std::size_t a = std::max<std::size_t>(lo, it->start), z = std::min<std::size_t>(hi, it->end);
          for (std::size_t i = a; i < z; ++i)
            std::atomic_ref<std::uint32_t>(leaf_ids_[work_[i]]).store(id, std::memory_order_relaxed);
        }
      });
    for (const LeafRowRange& l : held_out_leaves_)
      for (std::size_t i = l.start; i < l.end; ++i) leaf_ids_[held_out_[i]] = static_cast<std::uint32_t>(l.node);
  }
  return into_decision_tree(std::move(nodes_));
}

bool rests_flat(const GrowParams& p, double h, std::span<const std::uint32_t> rows) {
  if (!p.flat_leaves || !flat_rule_in_force(p.lambda_reg)) return false;  // no weight to sum
  return rests_flat(h, rows_weight(p.row_weights, rows), p.lambda_reg);
}

double NodeToolkit::node_value(const GrowNode& node) const {
  if (rests_flat(p_, node.sums.hess, rows(node.rows))) return 0.0;
  const double v = leaf_value(node.sums.grad, node.sums.hess, node.rows.size(), p_.lambda_reg, p_.l1_reg);
  return p_.log_mean ? bound_log_mean(v, node.sums.grad, node.sums.hess) : v;
}

bool NodeToolkit::can_split(const GrowNode& node) const {
  return node.rows.size() >= 2 && node.depth < p_.max_depth && !(node.sums.hess < min_child_hess_);
}

std::span<const std::uint64_t> NodeToolkit::sample_features(ChaChaRng& rng, std::uint64_t k,
                                                            std::vector<std::uint64_t>& buffer) const {
  buffer.assign(allowed_.begin(), allowed_.end());
  if (buffer.size() >= 2) rng.partial_shuffle(std::span<std::uint64_t>(buffer), buffer.size());
  return std::span<const std::uint64_t>(buffer).first(std::min<std::uint64_t>(k, buffer.size()));
}

std::span<const std::uint64_t> NodeToolkit::sample_features(std::uint64_t rng_seed, std::uint64_t k,
                                                            std::vector<std::uint64_t>& buffer) const {
  if (allowed_.size() < 2) {  // nothing to shuffle: no generator is seeded
    buffer.assign(allowed_.begin(), allowed_.end());
    return std::span<const std::uint64_t>(buffer).first(std::min<std::uint64_t>(k, buffer.size()));
  }
  ChaChaRng rng(rng_seed);
  return sample_features(rng, k, buffer);
}

FeatureSearchParams NodeToolkit::search_params(const GrowNode& node, const NodeSearch& search) const {
  FeatureSearchParams fp;
  fp.grad_sum = node.sums.grad;
  fp.hess_sum = node.sums.hess;
  fp.lambda_reg = p_.lambda_reg;
  fp.l1_reg = p_.l1_reg;
  fp.gamma = p_.gamma;
  fp.min_child_hess = min_child_hess_;
  fp.noise = search.noise;
  fp.node_seed = search.seed;
  fp.cat_smooth = p_.cat_smooth;
  fp.cat_rule = category_rule(node);
  fp.cat_min_hess = p_.cat_rule.node_floor(node.sums.hess, node.rows.size());
  fp.gain_penalty = p_.gain_penalty;
  fp.interval_switch = search.interval;
  return fp;
}

SplitCandidate NodeToolkit::find_best_split(const GrowNode& node, std::span<const std::uint64_t> candidates,
                                            const NodeSearch& search) const {
  NodeSearchParams sp;
  sp.feature = search_params(node, search);
  sp.monotone = p_.monotone_constraints;
  const std::span<const std::uint32_t> node_rows = rows(node.rows);
  if (node.histograms) {
    const NodeRows with_rows{grad_, hess_, node_rows};
    return find_best_split_histograms(*node.histograms, slotted_, candidates, binned_, &with_rows, sp, search.weights);
  }
  std::vector<double> scratch_grad(max_bins_), scratch_hess(max_bins_);
  return find_best_split_rows(binned_, grad_, hess_, node_rows, candidates, sp, scratch_grad, scratch_hess);
}

void NodeToolkit::challenge_best_split(const GrowNode& node, std::span<const std::uint64_t> candidates,
                                       const NodeSearch& search, SplitCandidate& best) const {
  std::optional<SlottedHistograms> histograms;
  if (node.histograms) histograms.emplace(SlottedHistograms{*node.histograms, slotted_});
  const NodeChallengeInput in{binned_,        grad_,          hess_,      rows(node.rows), candidates, histograms,
                              node.sums.grad, node.sums.hess, node.depth, node.id,         min_child_hess_, p_,
                              search_params(node, search)};
  challenge_node_split(in, best);
}

double NodeToolkit::admitted_gain(const GrowNode& node, const SplitCandidate& best,
                                  std::span<const std::uint64_t> candidates, bool adaptive, double path_gain) const {
  AdmissionInput adm;
  adm.adaptive = adaptive;
  adm.binned = &binned_;
  adm.grad = grad_;
  adm.hess = hess_;
  adm.rows = rows(node.rows);
  adm.grad_sum = node.sums.grad;
  adm.hess_sum = node.sums.hess;
  adm.lambda_reg = p_.lambda_reg;
  adm.l1_reg = p_.l1_reg;
  adm.min_child_hess = min_child_hess_;
  adm.depth = node.depth;
  adm.max_depth = p_.max_depth;
  adm.root_hess = root_hess_;
  adm.candidates = candidates;
  adm.seed = p_.seed;
  adm.node_id = node.id;
  adm.path_gain = path_gain;
  adm.cat_noise_charge = p_.cat_rule.noise_charge;
  adm.leaf_var_shrink = p_.leaf_var_shrink;
  return split_admission_gain(adm, best);
}

bool NodeToolkit::held_out_passes(std::uint64_t node_id, const SplitCandidate& best, HeldOutSplit& split) {
  split = {};
  if (held_out_.empty() || node_id >= held_out_ranges_.size()) return true;
  const RowRange r = held_out_ranges_[node_id];
  if (r.start == kNoRange || r.size() < kHeldOutMinRows) return true;
  const std::uint64_t mid = partition_held_out(r, best);
  const std::span<const std::uint32_t> all = held_out_rows(r);
  const GradHessSum left = sum_grad_hess(grad_, hess_, all.first(mid - r.start));
  const GradHessSum total = sum_grad_hess(grad_, hess_, all);
  const double lambda = p_.lambda_reg;
  const double gr = total.grad - left.grad;
  const double g = gr * gr / (total.hess - left.hess + lambda) + left.grad * left.grad / (left.hess + lambda) -
                   total.grad * total.grad / (total.hess + lambda);
  split = {true, r, mid};
  return std::isfinite(g) && g > 0.0;
}

void NodeToolkit::hand_down_held_out(const HeldOutSplit& split, std::uint64_t left_id, std::uint64_t right_id) {
  if (!split.checked) return;
  const std::uint64_t need = std::max(left_id, right_id) + 1;
  if (held_out_ranges_.size() < need) held_out_ranges_.resize(need, RowRange{kNoRange, kNoRange});
  held_out_ranges_[left_id] = {split.rows.start, split.mid};
  held_out_ranges_[right_id] = {split.mid, split.rows.end};
}

NodeHistograms NodeToolkit::held_out_histograms(RowRange r) {
  NodeHistograms set = take_histograms(s_.pool);
  arm(s_.root_workspace, true);
  build_node_histograms(binned_, grad_, hess_, held_out_rows(r), slotted_, set, s_.root_workspace);
  return set;
}

std::uint64_t NodeToolkit::partition_held_out(RowRange r, const SplitCandidate& split) {
  const std::span<std::uint32_t> span = std::span<std::uint32_t>(held_out_).subspan(r.start, r.size());
  return r.start + partition_rows(span, split, binned_, s_.partition);
}

std::uint64_t NodeToolkit::partition(RowRange r, const SplitCandidate& split) {
  const std::span<std::uint32_t> span = std::span<std::uint32_t>(work_).subspan(r.start, r.size());
  return r.start + partition_rows(span, split, binned_, s_.partition);
}

void NodeToolkit::partition_side_by_side(std::span<PartitionJob> jobs) {
  // The ranges of a list are disjoint, so they share one buffer at the same positions; the
  // held-out list's stretch of it follows the working list's.
  if (s_.offsets.size() < jobs.size()) s_.offsets.resize(jobs.size());
  const bool any_held_out = std::any_of(jobs.begin(), jobs.end(), [](const PartitionJob& j) { return j.held_out; });
  s_.level_buffer.resize(work_.size() + (any_held_out ? held_out_.size() : 0));
  parallel_for_each_index(jobs.size(), [&](std::size_t k) {
    PartitionJob& job = jobs[k];
    const RowRange r = job.rows;
    std::vector<std::uint32_t>& list = job.held_out ? held_out_ : work_;
    const std::size_t at = job.held_out ? work_.size() + r.start : r.start;
    const std::span<std::uint32_t> span = std::span<std::uint32_t>(list).subspan(r.start, r.size());
    const std::span<std::uint32_t> buffer = std::span<std::uint32_t>(s_.level_buffer).subspan(at, r.size());
    job.mid = r.start + partition_rows(span, *job.split, binned_, buffer, s_.offsets[k]);
  });
}

std::uint64_t NodeToolkit::partition(RowRange r, const SplitCandidate& split, PartitionScratch& scratch) {
  const std::span<std::uint32_t> span = std::span<std::uint32_t>(work_).subspan(r.start, r.size());
  return r.start + partition_rows(span, split, binned_, scratch);
}

void NodeToolkit::put_rows(RowRange r, std::span<const std::uint32_t> rows) {
  if (rows.size() != r.size()) fail("put_rows: the rows do not fit the range");
  std::copy(rows.begin(), rows.end(), work_.begin() + static_cast<std::ptrdiff_t>(r.start));
}

ChildSums NodeToolkit::child_sums(const GrowNode& node, const SplitCandidate& split, std::uint64_t mid) const {
  GradHessSum left{split.left_grad_sum, split.left_hess_sum};
  if (!std::isfinite(left.grad) || !std::isfinite(left.hess))
    left = sum_grad_hess(grad_, hess_, rows({node.rows.start, mid}));
  return {left, {node.sums.grad - left.grad, node.sums.hess - left.hess}};
}

void NodeToolkit::release(GrowNode& node) {
  if (node.histograms) give_back_histograms(s_.pool, std::move(*node.histograms));
  node.histograms.reset();
}

void NodeToolkit::write_node(std::uint64_t id, double value, double hess_sum, std::uint64_t n_rows) {
  nodes_.values[id] = value;
  nodes_.node_h_sum[id] = hess_sum;
  nodes_.node_count[id] = saturating_cast<std::uint32_t>(static_cast<double>(n_rows));
}

std::pair<std::uint64_t, std::uint64_t> NodeToolkit::split_node(std::uint64_t id, SplitCandidate split, double value) {
  return apply_split_candidate(nodes_, id, std::move(split), value);
}

void NodeToolkit::record_leaf(std::uint64_t id, RowRange r) {
  nodes_.split_features[id] = kLeafFeature;
  s_.leaf_rows.push_back({id, r.start, r.end});
}

}  // namespace quorvel
