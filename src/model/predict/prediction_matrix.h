#pragma once
// The matrix the trees index at prediction time: the caller's columns followed by the
// engineered columns the model was trained with.
#include <cstddef>
#include <vector>

namespace quorvel {

struct QuorvelModel;

// Whether the model holds engineered columns that prediction has to rebuild.
bool has_engineered_columns(const QuorvelModel& model);

struct PredictionMatrix {
  std::vector<double> values;  // row-major, n_rows x width
  std::size_t width = 0;
};

// x (row-major n_rows x n_cols) followed by the model's engineered columns. Called only when
// has_engineered_columns(model) is true; otherwise x itself is the matrix.
PredictionMatrix build_prediction_matrix(const QuorvelModel& model, const double* x, std::size_t n_rows,
                                         std::size_t n_cols);

}  // namespace quorvel
