// Times the posterior-encoding core without Python. Not part of the default build; from the
// repository root:
//   g++ -std=c++20 -O2 -ffp-contract=off -Isrc bench/pcf_bench.cpp src/pcf/*.cpp
//     src/platform/failure.cpp -o build/pcf_bench && ./build/pcf_bench [rows] [distinct_keys]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "pcf/column_tuple_keys.h"
#include "pcf/key_class_counts.h"
#include "pcf/oof_rows.h"
#include "pcf/posterior_rows.h"

using namespace quorvel;

// Runs f once, so a figure includes one-time costs such as the first touch of fresh memory. The
// calls sit inside printf arguments, so f's side effects are complete before its line prints.
template <class F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int main(int argc, char** argv) {
  const std::size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000'000;
  const std::uint64_t distinct = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100'000;
  const std::uint64_t n_classes = 3;
  std::mt19937_64 gen(1);
  std::vector<double> x(rows * 3);
  for (auto& v : x) v = static_cast<double>(gen() % 1000);
  // The view borrows x, which has to outlive the calls below. With 8-byte doubles, 24 steps from
  // row to row (3 x 8) and 8 from column to column.
  const MatrixView view{reinterpret_cast<const std::byte*>(x.data()), rows, 3, 24, 8};
  std::vector<std::int64_t> keys(rows);
  const std::vector<std::uint64_t> cols{0, 1, 2};
  std::printf("rows %zu, distinct keys %llu, classes %llu\n", rows, static_cast<unsigned long long>(distinct),
              static_cast<unsigned long long>(n_classes));
  std::printf("column_tuple_keys full hash   %.3f s\n", seconds([&] { column_tuple_keys(view, cols, 0, keys); }));
  std::printf("column_tuple_keys buckets     %.3f s\n", seconds([&] { column_tuple_keys(view, cols, 1 << 20, keys); }));
  std::printf("column_tuple_keys one column  %.3f s\n", seconds([&] { column_tuple_keys(view, {cols.data(), 1}, 0, keys); }));

  std::vector<std::int64_t> y(rows), folds(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    // Replaces the keys hashed above with a controlled number of distinct ones. As multiples of
    // 7919 they are spread out, not consecutive: 100,000 distinct keys lie between 0 and
    // 791,892,081.
    keys[i] = static_cast<std::int64_t>(gen() % distinct) * 7919;
    y[i] = static_cast<std::int64_t>(gen() % n_classes);
    folds[i] = static_cast<std::int64_t>(gen() % 5);
  }
  const std::vector<double> prior{0.3, 0.3, 0.4};
  const double h0 = prior_entropy(prior);
  // An optional lets the timed lambda construct the table; both fills below dereference it, so the
  // count has to run first.
  std::optional<KeyClassCounts> table;
  std::printf("count_labels_by_key           %.3f s\n",
              seconds([&] { table.emplace(std::move(count_labels_by_key(keys, y, n_classes)).value()); }));
  std::vector<double> apply, oof;
  std::printf("fill_posterior_rows           %.3f s\n",
              seconds([&] { apply = fill_posterior_rows(keys, *table, n_classes, 1.0, prior, h0); }));
  std::printf("fill_oof_posterior_rows       %.3f s\n",
              seconds([&] { oof = fill_oof_posterior_rows(keys, y, folds, *table, n_classes, 1.0, prior, h0); }));
  double sum = 0;
  // Sampling both results keeps them in use and gives a number to compare between runs; 10,000,000
  // rows give 2,440 samples.
  for (std::size_t i = 0; i < rows; i += 4099) sum += apply[i] + oof[i];
  std::printf("(checksum %.6f)\n", sum);
}
