#pragma once
// Small generators of test inputs: row-major f64 matrices with NaNs, from a seeded std::mt19937_64
// so a failing case reproduces from its seed.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#include "model/run/fit_inputs.h"
#include "tree/binning/binned_data.h"

namespace quorvel::testing {

struct RandomMatrix {
  std::size_t n_rows = 0;
  std::size_t n_features = 0;
  std::vector<double> values;  // row r, feature f at r * n_features + f

  double at(std::size_t r, std::size_t f) const { return values[r * n_features + f]; }
  double& at(std::size_t r, std::size_t f) { return values[r * n_features + f]; }
  std::vector<double> column(std::size_t f) const {
    std::vector<double> c(n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) c[r] = at(r, f);
    return c;
  }
};

// Uniform values in [lo, hi); each cell is NaN with probability missing_rate. Columns listed in
// `integer_columns` (a bool per feature, may be shorter) hold integers in [0, n_levels).
inline RandomMatrix random_matrix(std::size_t n_rows, std::size_t n_features, std::uint64_t seed,
                                  double missing_rate = 0.1, double lo = -10.0, double hi = 10.0,
                                  const std::vector<bool>& integer_columns = {}, int n_levels = 8) {
  RandomMatrix m{n_rows, n_features, std::vector<double>(n_rows * n_features)};
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> value(lo, hi);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> level(0, n_levels - 1);
  for (std::size_t r = 0; r < n_rows; ++r) {
    for (std::size_t f = 0; f < n_features; ++f) {
      double v = (f < integer_columns.size() && integer_columns[f]) ? static_cast<double>(level(rng)) : value(rng);
      if (unit(rng) < missing_rate) v = std::numeric_limits<double>::quiet_NaN();
      m.at(r, f) = v;
    }
  }
  return m;
}

// Vector of n uniform values in [lo, hi) (no NaN).
inline std::vector<double> random_vector(std::size_t n, std::uint64_t seed, double lo = -1.0, double hi = 1.0) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> value(lo, hi);
  std::vector<double> v(n);
  for (auto& x : v) x = value(rng);
  return v;
}

// Fit inputs of four columns in [-2, 2) with 5% NaN; the label of row r is target(a, b, r) with a
// and b its first two values (NaN read as 0).
template <class Target>
FitInputs two_signal_inputs(std::size_t rows, std::uint64_t seed, Target target) {
  RandomMatrix m = random_matrix(rows, 4, seed, 0.05, -2.0, 2.0);
  FitInputs in;
  in.n_rows = rows;
  in.n_features = 4;
  in.y.resize(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    const double a = std::isnan(m.at(r, 0)) ? 0.0 : m.at(r, 0);
    const double b = std::isnan(m.at(r, 1)) ? 0.0 : m.at(r, 1);
    in.y[r] = target(a, b, r);
  }
  in.x = std::move(m.values);
  return in;
}

// What a grower reads: the binned matrix, one gradient and hessian per row, the feature mask.
struct GrowData {
  BinnedData binned;
  std::vector<double> grad, hess;
  std::vector<std::uint8_t> mask;
};

// Row indices 0 .. n-1.
inline std::vector<std::uint32_t> all_rows(std::size_t n) {
  std::vector<std::uint32_t> rows(n);
  std::iota(rows.begin(), rows.end(), 0u);
  return rows;
}

// Gaussian elimination with partial pivoting on the full matrix; empty when singular.
inline std::vector<double> naive_solve(std::vector<double> a, std::vector<double> b) {
  const std::size_t n = b.size();
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t piv = c;
    for (std::size_t r = c + 1; r < n; ++r)
      if (std::fabs(a[r * n + c]) > std::fabs(a[piv * n + c])) piv = r;
    if (!(std::fabs(a[piv * n + c]) >= 1e-300)) return {};
    for (std::size_t j = 0; j < n; ++j) std::swap(a[c * n + j], a[piv * n + j]);
    std::swap(b[c], b[piv]);
    for (std::size_t r = c + 1; r < n; ++r) {
      const double f = a[r * n + c] / a[c * n + c];
      for (std::size_t j = c; j < n; ++j) a[r * n + j] -= f * a[c * n + j];
      b[r] -= f * b[c];
    }
  }
  std::vector<double> x(n);
  for (std::size_t r = n; r-- > 0;) {
    double v = b[r];
    for (std::size_t j = r + 1; j < n; ++j) v -= a[r * n + j] * x[j];
    x[r] = v / a[r * n + r];
  }
  return x;
}

// g^T (diag(p) + lambda I - PP)^-1 g by elimination, PP full (both triangles); 0 unless finite and
// positive.
inline double naive_block_decrement(const std::vector<double>& g, const std::vector<double>& p,
                                    const std::vector<double>& pp, double lambda) {
  const std::size_t k = g.size();
  std::vector<double> a(k * k);
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j < k; ++j) a[i * k + j] = (i == j ? p[i] + lambda : 0.0) - pp[i * k + j];
  const std::vector<double> x = naive_solve(a, g);
  double e = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) e += g[i] * x[i];
  return std::isfinite(e) && e > 0.0 ? e : 0.0;
}

}  // namespace quorvel::testing
