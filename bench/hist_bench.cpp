// Times histogram building alone on a synthetic matrix: the row-major copy, the root (all rows,
// every feature), a deep level (16 of 32 random nodes built side by side) and a whole depthwise
// tree, each the fastest of several runs, with checksums of the sums so two builds can be
// compared bit for bit.
// Not part of the default build; from the repository root, after building build/test:
//   g++ -O3 -std=c++20 -ffp-contract=off -Isrc bench/hist_bench.cpp build/test/libquorvel_core.a
//     -ltbb -o build/hist_bench
//   ./build/hist_bench [threads] [rows] [features] [nan_fraction] [reps] [tree_reps] [columns|rows] [sparse_cols]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include <tbb/task_arena.h>

#include "platform/parallel.h"
#include "tree/binning/binning.h"
#include "tree/growers/grow_depthwise.h"
#include "tree/histograms/histogram.h"
#include "tree/binning/saved_edge_binning.h"
#include "synthetic_rows.h"

using namespace quorvel;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void mix(std::uint64_t& h, const std::vector<double>& v) {
  const auto* p = reinterpret_cast<const unsigned char*>(v.data());
  for (std::size_t i = 0; i < v.size() * sizeof(double); ++i) h = (h ^ p[i]) * 1099511628211ULL;
}

template <class F>
double fastest_ms(int reps, F&& f) {
  double best = 0.0;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const double s = seconds_since(t0) * 1e3;
    best = i == 0 ? s : std::min(best, s);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
  const std::size_t rows = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1'000'000;
  const std::size_t cols = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 28;
  const double nan_fraction = argc > 4 ? std::atof(argv[4]) : 0.0;
  const int reps = argc > 5 ? std::atoi(argv[5]) : 10;
  const int tree_reps = argc > 6 ? std::atoi(argv[6]) : reps;
  // "columns": no row-major copy, so every node takes the per-feature route.
  const bool columns = argc > 7 && std::strcmp(argv[7], "columns") == 0;
  // The first `sparse_cols` features half missing: they send nodes to the per-feature route.
  const std::size_t sparse_cols = argc > 8 ? std::strtoull(argv[8], nullptr, 10) : 0;

  // The fit benchmark's rows; the target as the first round's gradients of a squared loss.
  SyntheticRows data =
      synthetic_rows(rows, cols, [&](std::size_t c) { return c < sparse_cols ? 0.5 : nan_fraction; });
  std::vector<double>& x = data.x;
  std::mt19937_64& gen = data.gen;
  std::vector<double> g(rows), h(rows, 1.0);
  for (std::size_t r = 0; r < rows; ++r) g[r] = -data.y[r];
  tbb::task_arena arena(threads);
  BinnedData b;
  double row_major_ms = 0.0;
  arena.execute([&] {
    b = build_binned_data(x.data(), rows, cols, 256, std::vector<bool>(cols, false), 0);
    const auto t0 = std::chrono::steady_clock::now();
    if (!columns) ensure_row_major_bins(b);
    row_major_ms = seconds_since(t0) * 1e3;
  });
  std::uint64_t max_bins = 1;
  for (std::uint64_t f = 0; f < b.n_features; ++f) max_bins = std::max(max_bins, feature_bin_count(b, f));

  std::vector<std::uint64_t> features(cols);
  std::iota(features.begin(), features.end(), 0u);
  std::vector<std::uint32_t> all(rows);
  std::iota(all.begin(), all.end(), 0u);
  HistogramPool pool = make_histogram_pool(cols, max_bins);
  NodeHistograms set = take_histograms(pool);
  HistogramWorkspace ws;
  std::uint64_t root_sum = 1469598103934665603ULL, level_sum = root_sum;
  double root_ms = 0.0, level_ms = 0.0, tree_ms = 0.0;

  // A deep level: every row in one of 32 nodes, each node's rows ascending.
  const std::size_t n_nodes = 32;
  std::vector<std::vector<std::uint32_t>> nodes(n_nodes);
  for (std::uint32_t r = 0; r < rows; ++r) nodes[gen() % n_nodes].push_back(r);
  std::vector<NodeHistograms> sets(n_nodes);
  std::vector<HistogramWorkspace> spaces(n_nodes);
  for (auto& s : sets) s = take_histograms(pool);
  std::size_t level_rows = 0;
  for (std::size_t k = 0; k < n_nodes / 2; ++k) level_rows += nodes[k].size();
  for (auto& w : spaces) w.side_by_side_rows = level_rows;

  std::vector<std::uint8_t> mask(cols, 1);
  DepthwiseParams p;
  arena.execute([&] {
    root_ms = fastest_ms(reps, [&] { build_node_histograms(b, g, h, all, features, set, ws); });
    level_ms = fastest_ms(reps, [&] {
      // Half the nodes built, as a level builds the smaller child of each split.
      parallel_for_each_index(n_nodes / 2, [&](std::size_t k) {
        build_node_histograms(b, g, h, nodes[k], features, sets[k], spaces[k]);
      });
    });
    tree_ms = fastest_ms(tree_reps, [&] { (void)grow_tree_depthwise(b, g, h, all, mask, p); });
  });
  mix(root_sum, set.grad);
  mix(root_sum, set.hess);
  mix(root_sum, set.missing_grad);
  for (std::size_t k = 0; k < n_nodes / 2; ++k) {
    mix(level_sum, sets[k].grad);
    mix(level_sum, sets[k].hess);
    mix(level_sum, sets[k].missing_grad);
  }
  std::printf("threads=%d rows=%zu cols=%zu nan=%.3f max_bins=%llu route=%s sparse_cols=%zu\n", threads, rows,
              cols, nan_fraction, static_cast<unsigned long long>(max_bins), columns ? "columns" : "row-major",
              sparse_cols);
  std::printf("row_major_copy_ms=%.1f\n", row_major_ms);
  std::printf("root_ms=%.2f level16of32_ms=%.2f tree_ms=%.1f root_sum=%016llx level_sum=%016llx\n", root_ms, level_ms,
              tree_ms, static_cast<unsigned long long>(root_sum), static_cast<unsigned long long>(level_sum));
  return 0;
}
