#pragma once
// Row-wise softmax of an r x K row-major matrix, stable against large inputs (the row maximum,
// NaN skipped, is subtracted first).
#include <cstddef>
#include <vector>

namespace quorvel {

void softmax_rows(const std::vector<double>& input, std::vector<double>& output, std::size_t rows,
                  std::size_t cols);
// At temperature t (> 0); |t - 1| < 1e-9 is the plain softmax.
void softmax_rows_tempered(const std::vector<double>& input, std::vector<double>& output,
                           std::size_t rows, std::size_t cols, double temperature);

}  // namespace quorvel
