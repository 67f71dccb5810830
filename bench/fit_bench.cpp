// Times a default "regression" fit without Python: synthetic rows (fixed seed, 2% NaN by default), the fit
// driver inside a task arena of N threads, then the train loss, peak RSS and a checksum of the
// trees (equal checksums on 1 and 8 threads mean the same model). Also times the depthwise
// grower alone on the fitted matrix. Not part of the default build; from the repository root,
// after building build/test:
//   g++ -O2 -std=c++20 -ffp-contract=off -Isrc bench/fit_bench.cpp build/test/libquorvel_core.a
//     -ltbb -o build/fit_bench && ./build/fit_bench [threads] [rows] [rounds] [features] [nan_fraction] [task]
// With task "binary" the labels are the regression target thresholded at its median.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "model/fit/fit_driver.h"
#include "model/model_record.h"
#include "model/predict/batch_predict.h"
#include "tree/growers/grow_depthwise.h"
#include "tree/binning/saved_edge_binning.h"
#include "synthetic_rows.h"

using namespace quorvel;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// FNV-1a over the bytes of every tree's split features, bins and values.
template <class T>
void mix(std::uint64_t& h, const std::vector<T>& v) {
  const auto* p = reinterpret_cast<const unsigned char*>(v.data());
  for (std::size_t i = 0; i < v.size() * sizeof(T); ++i) h = (h ^ p[i]) * 1099511628211ULL;
}

FitInputs synthetic(std::size_t rows, std::size_t cols, std::uint64_t rounds, double nan_fraction) {
  SyntheticRows data = synthetic_rows(rows, cols, [&](std::size_t) { return nan_fraction; });
  FitInputs in;
  in.n_rows = rows;
  in.n_features = cols;
  in.n_rounds = rounds;
  in.x = std::move(data.x);
  in.y = std::move(data.y);
  return in;
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
  const std::size_t rows = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1'000'000;
  const std::uint64_t rounds = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 100;
  const std::size_t cols = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 28;
  const double nan_fraction = argc > 5 ? std::atof(argv[5]) : 0.02;
  const std::string task = argc > 6 ? argv[6] : "regression";

  FitInputs in = synthetic(rows, cols, rounds, nan_fraction);
  if (task == "binary") {
    std::vector<double> sorted = in.y;
    std::nth_element(sorted.begin(), sorted.begin() + rows / 2, sorted.end());
    const double median = sorted[rows / 2];
    for (double& v : in.y) v = v > median ? 1.0 : 0.0;
  }
  const std::vector<double> y = in.y;
  ModelOptions options;
  options.task = task;
  QuorvelModel model = new_model_record(options);
  tbb::task_arena arena(threads);

  const auto t0 = std::chrono::steady_clock::now();
  bool ok = false;
  arena.execute([&] { ok = fit_from_raw(model, std::move(in)).ok(); });
  const double fit_s = seconds_since(t0);
  if (!ok) {
    std::fprintf(stderr, "fit failed\n");
    return 1;
  }

  // The grower alone on the fitted matrix, with the first round's gradients.
  double grow_s = 0.0, grow_node_s = 0.0;
  const int n_grow = 10;
  {
    BinnedData& b = *model.binned;
    prepare_row_major_kernels(b);  // the trained model does not keep them
    std::vector<double> g(rows), h(rows, 1.0);
    for (std::size_t r = 0; r < rows; ++r) g[r] = model.base_score - y[r];
    std::vector<std::uint32_t> sample(rows);
    for (std::size_t r = 0; r < rows; ++r) sample[r] = static_cast<std::uint32_t>(r);
    std::vector<std::uint8_t> mask(b.n_features, 1);
    DepthwiseParams p;
    // The fastest of several trees: the least disturbed by other work on the machine.
    arena.execute([&] {
      for (int i = 0; i < n_grow; ++i) {
        const auto t1 = std::chrono::steady_clock::now();
        (void)grow_tree_depthwise(b, g, h, sample, mask, p);
        const double s = seconds_since(t1);
        grow_s = i == 0 ? s : std::min(grow_s, s);
        const auto t2 = std::chrono::steady_clock::now();
        (void)grow_tree_depthwise_node_by_node(b, g, h, sample, mask, p, {}, {});
        const double s2 = seconds_since(t2);
        grow_node_s = i == 0 ? s2 : std::min(grow_node_s, s2);
      }
    });
  }

  // Peak RSS before the rows are made again for the loss.
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const std::vector<double> x = synthetic(rows, cols, rounds, nan_fraction).x;
  double loss = 0.0;
  arena.execute([&] {
    auto pred = predict_batch(model, x.data(), rows, cols, nullptr, 0);
    if (!pred.ok()) return;
    for (std::size_t r = 0; r < rows; ++r) loss += (pred.value()[r] - y[r]) * (pred.value()[r] - y[r]);
  });
  loss /= static_cast<double>(rows);

  std::uint64_t hash = 1469598103934665603ULL;
  for (const auto& t : model.trees) {
    mix(hash, t.split_features);
    mix(hash, t.split_bins);
    mix(hash, t.values);
  }
  const BinnedData& b = *model.binned;
  // The row-major copies as the grower alone re-made them (the trained model drops them).
  const RowMajorEntries& e = b.row_major_entries;
  std::printf("binned MB: codes=%.1f row_major=%.1f byte_entries=%.1f (escapes %s) sparse_index=%.1f\n",
              b.bin_indices.size() * 2 / 1e6, b.row_major_bins.size() * 2 / 1e6,
              (e.entries.size() + e.escape_rows.size() * 6) / 1e6, e.has_escapes() ? "yes" : "no",
              (b.non_missing_row_indices.size() * 4 + b.non_missing_bin_values.size() * 2) / 1e6);
  std::printf("threads=%d rows=%zu cols=%zu rounds=%llu trees=%zu\n", threads, rows, cols,
              static_cast<unsigned long long>(rounds), model.trees.size());
  std::printf("fit_s=%.3f grow_tree_min_ms=%.1f node_by_node_ms=%.1f train_mse=%.6f peak_rss_mb=%.1f tree_hash=%016llx\n", fit_s,
              grow_s * 1e3, grow_node_s * 1e3, loss, static_cast<double>(ru.ru_maxrss) / 1024.0, static_cast<unsigned long long>(hash));
  return 0;
}
