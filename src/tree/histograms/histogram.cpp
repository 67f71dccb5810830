/*
 * Sums gradients and hessians per bin over a tree node's rows, with one slot for each listed
 * feature and a separate pair for its missing values. A node build checks the row list, hands the
 * whole node to the row-major builder when that can take it, and otherwise divides the slots
 * between groups read together and slots built alone. Sets are drawn from a pool and returned to
 * it; their buffers keep old sums until a build or a subtraction overwrites them. The workspace
 * holds the row mask and the gathered gradients, so builds running side by side need one workspace
 * each.
 */
#include "tree/histograms/histogram.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "platform/failure.h"
#include "platform/numeric.h"
#include "platform/parallel.h"
#include "tree/binning/binned_data.h"
#include "tree/binning/parked_codes.h"
#include "tree/histograms/histogram_kernels.h"
#include "tree/histograms/histogram_row_major.h"

namespace quorvel {

namespace {

using histogram_detail::ByRowId;
using histogram_detail::Gathered;

// Feature-times-row visits below which the tasks of a node run in a plain loop: 10 features over
// 1,000 rows (10,000 visits) stay sequential, over 2,000 rows (20,000) they go parallel.
constexpr std::uint64_t kFeatureParallelVisits = 16384;
constexpr std::size_t kBusyChunkRows = 16384;

// Every row once, in order. A bootstrap sample of n rows may start at row 0 and end at row n - 1
// while listing some rows twice, so the ends alone do not tell.
bool is_whole(std::span<const std::uint32_t> rows, std::uint64_t n_rows) {
  // The cheap tests come first, so most partial lists are turned down without a scan. The last row
  // is widened before the 1 is added, so the largest 32-bit row id cannot wrap to 0.
  if (rows.size() != n_rows || rows.empty() || rows.front() != 0 ||
      static_cast<std::uint64_t>(rows.back()) + 1 != rows.size())
    return false;
  for (std::size_t i = 1; i < rows.size(); ++i)
    if (rows[i] != rows[i - 1] + 1) return false;
  return true;
}

// The feature's column in the column-major code matrix, n_rows codes from f * n_rows on. The
// product saturates and the remaining length is found by subtraction after the begin test, so a
// huge f fails here rather than wrapping into another column. With 100 rows, feature 3 needs codes
// 300 to 399.
std::span<const std::uint16_t> column_of(const BinnedData& b, std::uint64_t f) {
  const std::uint64_t begin = saturating_mul(f, b.n_rows);
  if (begin > b.bin_indices.size() || b.bin_indices.size() - begin < b.n_rows)
    fail("feature column outside the bin matrix");
  return {b.bin_indices.data() + begin, static_cast<std::size_t>(b.n_rows)};
}

// Walks the feature's entries of the sparse index; with a mask, each row is added as many times
// as its mask byte says (0 skips it: a row listed twice in a bootstrap sample counts twice).
// Returns the sums of what was added.
template <bool kMasked>
GradHessSum walk_sparse(const BinnedData& b, std::uint64_t f, std::span<const double> grad,
                        std::span<const double> hess, const std::uint8_t* mask, double* grad_slot,
                        double* hess_slot, std::uint32_t n_bins) {
  GradHessSum added;
  // A feature without a range in the index adds nothing and leaves the slot as the caller zeroed
  // it; the caller's subtraction then puts the node's full totals in the missing pair.
  if (f + 1 >= b.non_missing_offsets.size()) return added;
  const std::uint64_t lo = b.non_missing_offsets[f], hi = b.non_missing_offsets[f + 1];
  if (lo > hi || hi > b.non_missing_row_indices.size() || hi > b.non_missing_bin_values.size())
    fail("sparse index range outside its arrays");
  const std::size_t limit = std::min(grad.size(), hess.size());
  const std::uint32_t* rows = b.non_missing_row_indices.data();
  const std::uint16_t* codes = b.non_missing_bin_values.data();
  for (std::uint64_t i = lo; i < hi; ++i) {
    const std::uint32_t r = rows[i];
    // Without a mask the row only indexes the gradients; with one it also indexes the mask, which
    // is only known to cover n_rows bytes, so both bounds apply.
    if (r >= limit || (kMasked && r >= b.n_rows)) fail_index(r, kMasked ? std::min<std::size_t>(limit, b.n_rows) : limit);
    std::uint8_t times = 1;
    if constexpr (kMasked) {
      times = mask[r];
      if (times == 0) continue;
    }
    const std::uint16_t c = codes[i];
    // The index lists present values alone, so unlike a column code there is no missing code to
    // let through: a code at or past the bin count is an error.
    if (c >= n_bins) fail_index(c, n_bins);
    const double g = grad[r], h = hess[r];
    // A mask byte of 3 adds the row three times by repeated addition, as three listings would,
    // rather than by one multiplied term that could round differently. A count of 255 still ends
    // the loop, since k reaches 255 before it could wrap.
    for (std::uint8_t k = 0; k < times; ++k) {
      grad_slot[c] += g;
      hess_slot[c] += h;
      added.grad += g;
      added.hess += h;
    }
  }
  return added;
}

// One slot of the per-feature route with the gradient source chosen by the caller.
template <class Source>
GradHessSum feature_histogram(std::uint64_t f, const BinnedData& b, std::span<const double> grad,
                              std::span<const double> hess, std::span<const std::uint32_t> rows, const Source& src,
                              std::span<const std::uint8_t> mask, bool whole, double g_total, double h_total,
                              std::span<double> grad_slot, std::span<double> hess_slot) {
  // Picks one of three ways to fill the slot and returns the missing pair: the column without
  // missing handling, the sparse index, or the column with it. The slot is zeroed first because
  // each of them adds to what is there.
  const std::uint64_t nb = feature_bin_count(b, f);
  if (grad_slot.size() < nb || hess_slot.size() < nb) fail("histogram slot shorter than the feature's bins");
  const auto n_bins = static_cast<std::uint32_t>(nb);
  std::fill_n(grad_slot.data(), nb, 0.0);
  std::fill_n(hess_slot.data(), nb, 0.0);
  const std::uint16_t* column = column_of(b, f).data();
  // Only a recorded "no missing" flag takes this path. A feature beyond the end of the flags is
  // treated as possibly having missing values.
  if (f < b.feature_has_missing.size() && !b.feature_has_missing[f]) {
    histogram_detail::accumulate_into_slots<false>(column, rows, src, grad_slot.data(), hess_slot.data(), n_bins, {});
    return {};
  }
  // The sparse index covers every row of the matrix, so it can be walked only when the node holds
  // each row once or a mask says how often each row counts.
  if (sparse_eligible(b, f, rows.size()) && (whole || !mask.empty())) {
    const GradHessSum added =
        whole ? walk_sparse<false>(b, f, grad, hess, nullptr, grad_slot.data(), hess_slot.data(), n_bins)
              : walk_sparse<true>(b, f, grad, hess, mask.data(), grad_slot.data(), hess_slot.data(), n_bins);
    // The missing rows are never visited: their sums are what the present values leave of the
    // node's totals. With a gradient total of 10 and 7 added from the index, the missing pair gets
    // 3. The totals must therefore cover exactly these rows, and rounding may make the last bits
    // differ from a direct sum.
    return {g_total - added.grad, h_total - added.hess};
  }
  return histogram_detail::accumulate_into_slots<true>(column, rows, src, grad_slot.data(), hess_slot.data(), n_bins,
                                                       {});
}

void check_set_shape(const NodeHistograms& set, std::size_t n_slots) {
  // A set has either one stride for all slots or explicit slot ends. With ends, the list must not
  // exceed the set's features before offsets[n_slots] is read below.
  if (!set.offsets.empty() && (n_slots > set.n_features || set.offsets.size() != set.n_features + 1))
    fail("histogram set smaller than the feature list");
  const std::uint64_t need = set.offsets.empty() ? saturating_mul(n_slots, set.stride) : set.offsets[n_slots];
  if (set.grad.size() < need || set.hess.size() < need || set.missing_grad.size() < n_slots ||
      set.missing_hess.size() < n_slots)
    fail("histogram set smaller than the feature list");
}

// Gathers the (g, h) pairs of the rows into list order, in parallel over fixed chunks.
void gather_pairs(std::span<const double> grad, std::span<const double> hess, std::span<const std::uint32_t> rows,
                  std::vector<double>& out) {
  // Position i of the list owns entries 2i and 2i + 1, so chunks write disjoint parts of the
  // output. Row ids are not tested here; the node build has them checked beforehand.
  out.resize(2 * rows.size());
  double* gh = out.data();
  parallel_chunks(
      rows.size(), 16384,
      [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
          if (i + 32 < hi) {
            __builtin_prefetch(grad.data() + rows[i + 32]);
            __builtin_prefetch(hess.data() + rows[i + 32]);
          }
          gh[2 * i] = grad[rows[i]];
          gh[2 * i + 1] = hess[rows[i]];
        }
      },
      65536);
}

// Dense slots of one group over the columns: rows in blocks, every feature of the group per block.
struct Local {
  // Interleaved (g, h) pairs for n_bins bins, with one more pair at index n_bins for the missing
  // values.
  std::vector<double> buf;
  std::uint32_t n_bins;
  const std::uint16_t* column;
  bool missing;
};

void dense_group(const BinnedData& b, std::span<const std::uint32_t> rows, const double* gh,
                 std::span<const std::size_t> slots, std::span<const std::uint64_t> features, NodeHistograms& set) {
  // The gathered pairs of 2,048 rows take 32 KB (16 bytes each), small enough to stay in a near
  // cache while every feature of the group reads them.
  constexpr std::size_t kBlock = 2048;
  std::vector<Local> locals(slots.size());
  for (std::size_t s = 0; s < slots.size(); ++s) {
    const std::uint64_t f = features[slots[s]];
    const std::uint64_t nb = feature_bin_count(b, f);
    if (set.slot_width(slots[s]) < nb) fail("histogram slot shorter than the feature's bins");
    locals[s].n_bins = static_cast<std::uint32_t>(nb);
    locals[s].buf.assign(2 * (nb + 1), 0.0);
    locals[s].column = column_of(b, f).data();
    locals[s].missing = !(f < b.feature_has_missing.size() && !b.feature_has_missing[f]);
  }
  bool bad = false;
  for (std::size_t lo = 0; lo < rows.size(); lo += kBlock) {
    const std::size_t len = std::min(kBlock, rows.size() - lo);
    // The pairs and the row list advance by the same lo, so position i within the block means the
    // same row in both.
    const Gathered src{gh + 2 * lo};
    for (Local& l : locals) {
      // The kernel runs for every feature and block whatever was found earlier; its verdicts are
      // gathered and tested once after the loops, before any sum of this group is copied into the
      // set.
      bad |= l.missing ? histogram_detail::accumulate_interleaved<true>(l.column, rows.data() + lo, len, src,
                                                                         l.buf.data(), l.n_bins)
                       : histogram_detail::accumulate_interleaved<false>(l.column, rows.data() + lo, len, src,
                                                                          l.buf.data(), l.n_bins);
    }
  }
  if (bad) fail("bin code beyond the histogram slot");
  for (std::size_t s = 0; s < slots.size(); ++s) {
    const Local& l = locals[s];
    const std::size_t j = slots[s];
    double* gs = set.grad.data() + set.slot_offset(j);
    double* hs = set.hess.data() + set.slot_offset(j);
    for (std::uint32_t c = 0; c < l.n_bins; ++c) {
      gs[c] = l.buf[2 * c];
      hs[c] = l.buf[2 * c + 1];
    }
    // The zeros matter too: a set reused from the pool still carries the missing pair of an
    // earlier node.
    set.missing_grad[j] = l.missing ? l.buf[2 * l.n_bins] : 0.0;
    set.missing_hess[j] = l.missing ? l.buf[2 * l.n_bins + 1] : 0.0;
  }
}

}  // namespace

// Total number of bins over all slots, which is the length that grad and hess need: the last slot
// end when the widths vary, else features times stride.
std::uint64_t NodeHistograms::width() const {
  if (offsets.empty()) return saturating_mul(n_features, stride);
  if (offsets.size() != n_features + 1) fail("histogram slot ends do not match the feature count");
  return offsets.back();
}

std::span<const double> NodeHistograms::grad_slot(std::size_t j) const {
  // The number of slot ends is tested before the slot's place is computed, because the offset and
  // width are read from those ends.
  if (j >= n_features || (!offsets.empty() && offsets.size() != n_features + 1) ||
      grad.size() < slot_offset(j) + slot_width(j))
    fail_index(j, n_features);
  return {grad.data() + slot_offset(j), static_cast<std::size_t>(slot_width(j))};
}

std::span<const double> NodeHistograms::hess_slot(std::size_t j) const {
  if (j >= n_features || (!offsets.empty() && offsets.size() != n_features + 1) ||
      hess.size() < slot_offset(j) + slot_width(j))
    fail_index(j, n_features);
  return {hess.data() + slot_offset(j), static_cast<std::size_t>(slot_width(j))};
}

HistogramPool make_histogram_pool(std::uint64_t n_features, std::uint64_t stride) {
  HistogramPool pool;
  pool.n_features = n_features;
  pool.stride = stride;
  return pool;
}

// Running sums of the widths, so slot j spans offsets[j] to offsets[j + 1]: widths 3, 5, 2 give 0,
// 3, 8, 10, and slot 1 takes bins 3 to 7. Slots are packed without the padding a common stride
// would need.
HistogramPool make_histogram_pool_by_widths(std::span<const std::uint64_t> widths) {
  HistogramPool pool;
  pool.n_features = widths.size();
  pool.offsets.resize(widths.size() + 1);
  pool.offsets[0] = 0;
  for (std::size_t j = 0; j < widths.size(); ++j) pool.offsets[j + 1] = saturating_add(pool.offsets[j], widths[j]);
  return pool;
}

bool pool_has_widths(const HistogramPool& pool, std::span<const std::uint64_t> widths) {
  if (pool.offsets.size() != widths.size() + 1 || pool.n_features != widths.size()) return false;
  for (std::size_t j = 0; j < widths.size(); ++j)
    if (pool.offsets[j + 1] - pool.offsets[j] != widths[j]) return false;
  return true;
}

// Reuses the set returned last, or starts an empty one. The resize zeroes only newly added
// entries, so a recycled set arrives with its old sums and must be completely overwritten before
// it is read.
NodeHistograms take_histograms(HistogramPool& pool) {
  const std::size_t width = pool.offsets.empty() ? saturating_mul(pool.n_features, pool.stride) : pool.offsets.back();
  NodeHistograms set;
  if (!pool.free.empty()) {
    set = std::move(pool.free.back());
    pool.free.pop_back();
  }
  set.grad.resize(width, 0.0);
  set.hess.resize(width, 0.0);
  set.missing_grad.resize(pool.n_features, 0.0);
  set.missing_hess.resize(pool.n_features, 0.0);
  set.stride = pool.stride;
  set.n_features = pool.n_features;
  set.offsets = pool.offsets;
  return set;
}

void give_back_histograms(HistogramPool& pool, NodeHistograms&& set) {
  // Only a set of the pool's present shape is kept. One of another shape is not moved from and
  // remains with the caller.
  if (set.stride == pool.stride && set.n_features == pool.n_features && set.offsets == pool.offsets)
    pool.free.push_back(std::move(set));
}

// A categorical feature has one bin more than it has edges: 10 edges make 10 bins for a numeric
// feature and 11 for a categorical one. Slot widths and code checks rest on this count, so
// feature_bin_counts must apply the same rule.
std::uint64_t feature_bin_count(const BinnedData& binned, std::uint64_t f) {
  const std::uint64_t edges = at(binned.bin_edges, f).size();
  const bool categorical = f < binned.is_categorical.size() && binned.is_categorical[f];
  return edges + (categorical ? 1 : 0);
}

void feature_bin_counts(const BinnedData& binned, std::vector<std::uint64_t>& out) {
  const std::size_t n = binned.n_features;
  // One test up front covers the unchecked loop below. The index reported is the first feature
  // that has no edges.
  if (binned.bin_edges.size() < n) fail_index(binned.bin_edges.size(), binned.bin_edges.size());
  out.resize(n);
  for (std::size_t f = 0; f < n; ++f) out[f] = binned.bin_edges[f].size();
  const std::size_t n_cat = std::min(n, binned.is_categorical.size());
  for (std::size_t f = 0; f < n_cat; ++f) out[f] += binned.is_categorical[f] ? 1 : 0;
}

bool feature_can_split(const BinnedData& binned, std::uint64_t f) {
  return bin_count_can_split(feature_bin_count(binned, f));
}

// Gets one child's histograms without reading its rows: what the parent holds minus what the other
// child holds, missing pairs included. The three sets must share one slot layout, since entries
// are matched by position and only lengths are tested. Each entry is read before its own place is
// written, so the sibling may be the parent's own set.
void subtract_node_histograms(const NodeHistograms& parent, const NodeHistograms& child, NodeHistograms& sibling) {
  const std::size_t n = parent.grad.size(), nh = parent.hess.size(), m = parent.missing_grad.size(),
                    mh = parent.missing_hess.size();
  if (child.grad.size() < n || sibling.grad.size() < n || child.hess.size() < nh || sibling.hess.size() < nh ||
      child.missing_grad.size() < m || sibling.missing_grad.size() < m || child.missing_hess.size() < mh ||
      sibling.missing_hess.size() < mh)
    fail("histogram set shorter than its parent");
  for (std::size_t i = 0; i < n; ++i) sibling.grad[i] = parent.grad[i] - child.grad[i];
  for (std::size_t i = 0; i < nh; ++i) sibling.hess[i] = parent.hess[i] - child.hess[i];
  for (std::size_t i = 0; i < m; ++i) sibling.missing_grad[i] = parent.missing_grad[i] - child.missing_grad[i];
  for (std::size_t i = 0; i < mh; ++i) sibling.missing_hess[i] = parent.missing_hess[i] - child.missing_hess[i];
}

// Builds a single slot for callers that handle one feature at a time. The mask, the whole flag and
// the totals must all describe the same rows as the list; the totals matter only when the sparse
// index is walked.
GradHessSum build_feature_histogram(std::uint64_t feature, const BinnedData& binned, std::span<const double> grad,
                                    std::span<const double> hess, std::span<const std::uint32_t> rows,
                                    std::span<const std::uint8_t> mask, bool whole, double g_total, double h_total,
                                    std::span<double> grad_slot, std::span<double> hess_slot) {
  histogram_detail::check_rows(rows, std::min<std::size_t>({grad.size(), hess.size(), binned.n_rows}));
  if (!mask.empty() && mask.size() < binned.n_rows) fail("row mask shorter than the matrix");
  return feature_histogram(feature, binned, grad, hess, rows, ByRowId{grad.data(), hess.data()}, mask, whole, g_total,
                           h_total, grad_slot, hess_slot);
}

void build_node_histograms(const BinnedData& binned, std::span<const double> grad, std::span<const double> hess,
                           std::span<const std::uint32_t> rows, std::span<const std::uint64_t> features,
                           NodeHistograms& set, HistogramWorkspace& ws) {
  const std::size_t k = features.size();
  // A caller that sets rows_checked vouches that every row is below the lengths of grad and hess
  // and the row count; the gathering and the totals below index with the rows untested.
  if (!ws.rows_checked)
    histogram_detail::check_rows(rows, std::min<std::size_t>({grad.size(), hess.size(), binned.n_rows}));
  // This route takes the node only when none of its features is better read from the sparse index,
  // so a single such feature sends the node on to the mixed plan below.
  if (row_major_route(binned, features, rows.size(), set)) {
    build_row_major(binned, grad, hess, rows, features, set, ws);
    return;
  }
  check_set_shape(set, k);

  std::uint64_t n_sparse = 0, nm_sum = 0;
  for (std::uint64_t f : features) {
    if (!sparse_eligible(binned, f, rows.size())) continue;
    ++n_sparse;
    nm_sum = saturating_add(nm_sum, f < binned.feature_non_missing_count.size()
                                        ? binned.feature_non_missing_count[f]
                                        : binned.n_rows);
  }
  const bool whole = is_whole(rows, binned.n_rows);
  // The mask pays when filling it and walking the sparse entries costs less than reading the
  // node's rows once per sparse feature. With 1,000,000 rows and 10 such features of 100,000
  // entries each, the cost is 2,000,000: a node of 300,000 rows (3,000,000 reads) uses the mask,
  // one of 150,000 does not. The environment switch governs this route alone; a whole sample walks
  // the index without it.
  bool use_mask = n_sparse > 0 && !whole &&
                  saturating_add(nm_sum, binned.n_rows) < saturating_mul(rows.size(), n_sparse) &&
                  sparse_blocks_enabled();
  double g_total = 0.0, h_total = 0.0;
  std::span<const std::uint8_t> mask;
  // Remembered apart from use_mask, which may be switched off halfway through the counting: the
  // bytes set by then still have to be cleared at the end.
  const bool mask_filled = use_mask;
  // The totals serve only to derive missing pairs from the sparse walks, so a node without such a
  // walk skips this pass.
  if (use_mask || (whole && n_sparse > 0)) {
    for (std::uint32_t r : rows) {
      g_total += grad[r];
      h_total += hess[r];
    }
  }
  if (use_mask) {
    // Each row's byte counts its listings; a row listed more often than a byte holds leaves the
    // mask route for the row lists.
    ws.mask.assign(binned.n_rows, 0);
    for (std::uint32_t r : rows) {
      // A byte holds 255 listings; the 256th of a row gives up the mask. The span then stays
      // empty, which makes feature_histogram read the column instead.
      if (ws.mask[r] == 0xFF) {
        use_mask = false;
        break;
      }
      ++ws.mask[r];
    }
    if (use_mask) mask = ws.mask;
  }

  // Features read from the sparse index are slots of their own; the others go in groups. Scattered
  // rows read every slot of a group from the row-major copy in one pass when there is one;
  // otherwise a group walks the node's rows block by block over the columns, so each block of
  // gathered gradients is read from cache by every feature of the group. Every bin still sums
  // its rows in list order.
  // Set-aside column codes leave the row-major copy the one to read, the whole sample included.
  const bool parked = codes_parked(binned);
  const bool grouped = (k >= 2 || parked) && !rows.empty();
  const bool by_rows = (!whole || parked) && has_row_major_copy(binned, features);
  if (grouped && !by_rows) gather_pairs(grad, hess, rows, ws.gathered);
  std::vector<std::size_t> dense, walked;
  for (std::size_t j = 0; j < k; ++j) {
    const std::uint64_t f = features[j];
    const bool plain = f < binned.feature_has_missing.size() && !binned.feature_has_missing[f];
    // This must agree with the choice inside feature_histogram: a slot put in a dense group never
    // reaches the sparse index.
    const bool walk = !plain && sparse_eligible(binned, f, rows.size()) && (whole || use_mask);
    (walk || !grouped ? walked : dense).push_back(j);
  }
  // A row pass costs the rows' lines whatever the group's size, and the node's rows cannot be cut
  // into chunks here (each bin sums all of them in list order): one group when the other nodes
  // built side by side keep the workers busy, else a few.
  const std::size_t others = ws.side_by_side_rows > rows.size() ? ws.side_by_side_rows - rows.size() : 0;
  // With 30 dense slots and few other rows under way, 30 / 4 asks for 7 row groups, which gives 5
  // slots per group and 6 groups. Once the other nodes bring 131,072 rows or more, all slots share
  // one pass.
  const std::size_t row_groups = others >= 8 * kBusyChunkRows ? 1 : std::clamp<std::size_t>(dense.size() / 4, 1, 8);
  const std::size_t group =
      by_rows ? chunk_count(dense.size(), row_groups) : std::clamp<std::size_t>(dense.size() / 8, 1, 4);
  const std::size_t n_groups = chunk_count(dense.size(), group);
  auto one_slot = [&](std::size_t j) {
    std::span<double> gs(set.grad.data() + set.slot_offset(j), set.slot_width(j));
    std::span<double> hs(set.hess.data() + set.slot_offset(j), set.slot_width(j));
    const GradHessSum miss = feature_histogram(features[j], binned, grad, hess, rows, ByRowId{grad.data(), hess.data()},
                                               mask, whole, g_total, h_total, gs, hs);
    set.missing_grad[j] = miss.grad;
    set.missing_hess[j] = miss.hess;
  };
  // Task numbers run over the groups first and then over the slots built alone. Each slot is in
  // exactly one of the two lists, so tasks write disjoint parts of the set and may run in any
  // order.
  auto one_task = [&](std::size_t t) {
    if (t >= n_groups) return one_slot(walked[t - n_groups]);
    const std::size_t lo = t * group, hi = std::min(dense.size(), lo + group);
    const auto slots = std::span<const std::size_t>(dense).subspan(lo, hi - lo);
    if (by_rows)
      build_row_major_slots(binned, grad, hess, rows, features, slots, set);
    else
      dense_group(binned, rows, ws.gathered.data(), slots, features, set);
  };
  const std::size_t n_tasks = n_groups + walked.size();
  if (k < 4 || saturating_mul(k, rows.size()) < kFeatureParallelVisits) {
    for (std::size_t t = 0; t < n_tasks; ++t) one_task(t);
  } else {
    parallel_for_each_index(n_tasks, one_task);
  }
  if (mask_filled)
    for (std::uint32_t r : rows) ws.mask[r] = 0;
}

void build_node_histograms(const BinnedData& binned, std::span<const double> grad, std::span<const double> hess,
                           std::span<const std::uint32_t> rows, std::span<const std::uint64_t> features,
                           NodeHistograms& set) {
  HistogramWorkspace ws;
  build_node_histograms(binned, grad, hess, rows, features, set, ws);
}

bool sparse_blocks_from_value(const char* value) {
  // An unset variable leaves the switch off, while one that is set but empty turns it on.
  if (value == nullptr) return false;
  const std::size_t n = std::strlen(value);
  // Text that is not valid UTF-8 leaves the switch off.
  for (std::size_t i = 0; i < n;) {
    const auto c = static_cast<unsigned char>(value[i]);
    // The lead byte gives the sequence length: 0xC3 starts two bytes. A stray continuation byte
    // such as 0x80 gets 0 and is refused, as is a sequence cut short by the end of the text.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > n) return false;
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(value[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Well-formed bytes can still encode a value in too many of them: 0xC0 0xAF yields 0x2F, which
    // fits in one byte. Surrogates and values above 0x10FFFF are refused as well.
    const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  // Only "0" and "false" in any letter case switch it off; "00", "no" or "off" count as on.
  if (n == 1 && value[0] == '0') return false;
  if (n == 5) {
    char lower[5];
    // The cast keeps bytes above 0x7F from reaching tolower as negative values, for which its
    // behaviour is undefined.
    for (std::size_t i = 0; i < 5; ++i) lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(value[i])));
    if (std::memcmp(lower, "false", 5) == 0) return false;
  }
  return true;
}

bool read_sparse_blocks_env() { return sparse_blocks_from_value(std::getenv("QUORVEL_SPARSE_BLOCKS")); }

bool sparse_blocks_enabled() {
  // Read once, on the first call, and initialised safely even if several threads arrive together.
  // Later changes to the environment are seen by read_sparse_blocks_env but not here.
  static const bool enabled = read_sparse_blocks_env();
  return enabled;
}

}  // namespace quorvel
