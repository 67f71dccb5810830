#pragma once
// Small dense K-vector routines of the multi-output trees (K = number of classes): the node's
// Newton direction in class space, the directions categories are ordered along, the category
// orderings, and the per-class histograms and sums: the shared histogram and gradient-sum
// kernels (tree/histograms) run over K outputs, K a template parameter up to 8, a runtime count
// above.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

namespace quorvel {

// The unit-length, zero-mean Newton step of a node with independent class hessians:
// x_k = -g_k / max(h_k + lambda, 1e-12), centred and normalised; a degenerate step becomes the
// one-vs-rest contrast of the class with the largest |g_k| (a later class wins a tie). K = 1
// gives [1]. h must hold at least K = g.size() entries.
std::vector<double> newton_direction(std::span<const double> g, std::span<const double> h, double lambda);

// Appends v centred and normalised, unless it is empty, degenerate (norm not finite or <= 1e-12)
// or within 1e-8 (L1) of a direction already in the list.
void push_unit_direction(std::vector<std::vector<double>>& list, std::vector<double> v);

// The directions categories are ordered along when K > 2: d, -g, the K one-vs-rest contrasts,
// then the pair contrasts of the f classes with the largest |g| (f = K up to 8, else 5), each
// de-duplicated. K = max(|d|, |g|); fewer than 2: none. g must hold K entries.
std::vector<std::vector<double>> candidate_directions(std::span<const double> d, std::span<const double> g);

// The same directions handed to fn(direction) one at a time, in list order, holding O(K) memory:
// for K >= 3 a contrast or pair vector can only repeat d or -g, so only those two are kept for
// the comparison (a list of K contrasts would hold K^2 values: 5 GB at 25,000 classes).
void for_each_candidate_direction(std::span<const double> d, std::span<const double> g,
                                  const std::function<void(const std::vector<double>&)>& fn);

// One category of a node: its bin code and per-class gradient and hessian sums.
struct CategoryOutputStats {
  std::uint64_t code = 0;
  std::vector<double> grad_sums;
  std::vector<double> hess_sums;
};

// Stable ascending sort of the records by (l m + sum_k d_k G_k) / (l + sum H). K <= |d| and every
// record holds K gradient sums (internal failure otherwise).
void sort_category_stats_by_projected_value(std::span<CategoryOutputStats> records, std::size_t k,
                                            std::span<const double> d, double l, double m);

// Stable sort of category ids by p(c) = sum_{i < min(|d|, K)} d_i q[c K + i], ties by t[c]. The
// order is total: a NaN projection (or tie value) sorts after every number, so non-finite sums
// cannot break the sort.
void sort_category_ids_by_projection(std::span<std::uint64_t> ids, std::size_t k, std::span<const double> d,
                                     std::span<const double> q, std::span<const double> t);

// Stable ascending sort of category ids by value[id], NaN last.
void sort_ids_by_value(std::span<std::uint64_t> ids, std::span<const double> value);

// Per-class histograms of one feature over a node's rows: gh[b K + k] and hh[b K + k] sum the
// gradient and hessian of class k over the rows with code b (bin-major, so that a row's K sums
// are neighbours); rows with the missing code go to gm[k], hm[k]. The gradient of position i is read at row grad_rows[i] (grad_rows empty: rows[i]),
// so a search can run on permuted gradients without copying them. The first nb K entries and the
// K missing sums are cleared first; `slice` is the most bins the buffers hold.
struct ClassHistograms {
  std::span<double> gh, hh, gm, hm;
  std::size_t slice = 0;  // bins the buffers hold
};
void build_class_histograms(const std::uint16_t* codes, std::span<const std::uint32_t> rows,
                            std::span<const std::uint32_t> grad_rows, std::span<const double> grad,
                            std::span<const double> hess, std::size_t k, std::size_t stride, std::size_t nb,
                            const ClassHistograms& out);

// The same from gradients gathered into position order: position i's K gradients and hessians
// at gg[i K + k], hg[i K + k] (see gather_class_rows). Same sums, read front to back.
void build_class_histograms_gathered(const std::uint16_t* codes, std::span<const std::uint32_t> rows,
                                     std::span<const double> gg, std::span<const double> hg, std::size_t k,
                                     std::size_t nb, const ClassHistograms& out);

// Gathers the class-major gradients of a node's positions (rows, or grad_rows when given) into
// position-major blocks of K, so that every feature's histogram reads them in order.
void gather_class_rows(std::span<const std::uint32_t> rows, std::span<const std::uint32_t> grad_rows,
                       std::span<const double> grad, std::span<const double> hess, std::size_t k, std::size_t stride,
                       std::vector<double>& gg, std::vector<double>& hg);

// Per-class sums of grad and hess over rows (gradient rows as above) into g and h (K each), in
// the order of the single-output sums (sum_outputs).
void class_sums(std::span<const std::uint32_t> rows, std::span<const std::uint32_t> grad_rows,
                std::span<const double> grad, std::span<const double> hess, std::size_t k, std::size_t stride,
                std::span<double> g, std::span<double> h);

// The same over the listed positions of rows (position i reads grad_rows[i] when given, else rows[i]).
void position_class_sums(std::span<const std::size_t> positions, std::span<const std::uint32_t> rows,
                         std::span<const std::uint32_t> grad_rows, std::span<const double> grad,
                         std::span<const double> hess, std::size_t k, std::size_t stride, std::span<double> g,
                         std::span<double> h);

}  // namespace quorvel
