#pragma once
// The benchmarks' synthetic regression rows: normal features, a target with a sine, a product, a
// step and a square of the first five features plus small linear terms, noise, then NaN cells
// drawn per column (nan_of(c) is column c's fraction). Fixed seed, so every program sees the
// same rows.
#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

struct SyntheticRows {
  std::vector<double> x;  // row-major, rows x cols
  std::vector<double> y;
  std::mt19937_64 gen;  // the generator after the draws, for whatever the caller draws next
};

template <class NanOf>
SyntheticRows synthetic_rows(std::size_t rows, std::size_t cols, NanOf&& nan_of) {
  SyntheticRows out;
  out.x.resize(rows * cols);
  out.y.resize(rows);
  std::mt19937_64& gen = out.gen;
  gen.seed(20240611);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (std::size_t r = 0; r < rows; ++r) {
    double* x = out.x.data() + r * cols;
    for (std::size_t c = 0; c < cols; ++c) x[c] = normal(gen);
    double y = std::sin(x[0]) * 2.0 + x[1] * x[2] + (x[3] > 0.5 ? 1.5 : -0.5) + 0.3 * x[4] * x[4];
    for (std::size_t c = 5; c < cols; ++c) y += 0.05 * static_cast<double>(c % 3) * x[c];
    out.y[r] = y + 0.5 * normal(gen);
    for (std::size_t c = 0; c < cols; ++c)
      if (unit(gen) < nan_of(c)) x[c] = std::nan("");
  }
  return out;
}
