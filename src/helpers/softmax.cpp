/*
 * Turns each row of scores into shares that sum to 1. Both entry points run the same loop; a
 * temperature close to 1 is sent to the unscaled one, so it gives exactly the same bits as the
 * plain call.
 */
#include "helpers/softmax.h"

#include <cmath>
#include <limits>

#include "platform/failure.h"
#include "platform/numeric.h"

namespace quorvel {
namespace {

void softmax_impl(const std::vector<double>& in, std::vector<double>& out, std::size_t rows,
                  std::size_t cols, double inv_t, bool scaled) {
  if (rows == 0 || cols == 0) return;
  // A product too large for 64 bits saturates and fails the size check instead of wrapping to a
  // small number.
  const std::uint64_t cells = saturating_mul(rows, cols);
  check(in.size() >= cells && out.size() >= cells, "softmax: matrix shorter than rows x cols");
  for (std::size_t r = 0; r < rows; ++r) {
    const double* x = &in[r * cols];
    double* y = &out[r * cols];
    double m = -std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < cols; ++k)
      if (!std::isnan(x[k]) && x[k] > m) m = x[k];
    double sum = 0.0;
    for (std::size_t k = 0; k < cols; ++k) {
      // The largest score becomes exp(0) = 1, so nothing overflows. Scores 1000 and 1001 give
      // 0.269 and 0.731; at temperature 2 they give 0.378 and 0.622.
      y[k] = scaled ? std::exp((x[k] - m) * inv_t) : std::exp(x[k] - m);
      sum += y[k];
    }
    for (std::size_t k = 0; k < cols; ++k) y[k] /= sum;
  }
}

}  // namespace

void softmax_rows(const std::vector<double>& input, std::vector<double>& output, std::size_t rows,
                  std::size_t cols) {
  softmax_impl(input, output, rows, cols, 1.0, false);
}

void softmax_rows_tempered(const std::vector<double>& input, std::vector<double>& output,
                           std::size_t rows, std::size_t cols, double temperature) {
  if (std::fabs(temperature - 1.0) < 1e-9) return softmax_rows(input, output, rows, cols);
  softmax_impl(input, output, rows, cols, 1.0 / temperature, true);
}

}  // namespace quorvel
