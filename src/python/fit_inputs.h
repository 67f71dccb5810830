#pragma once
// What the training methods hand to the fit drivers, after every check and copy: plain
// buffers, so the drivers run without the interpreter lock and never touch a Python object.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "python/dataset_record.h"
#include "python/numpy_util.h"

namespace quorvel::python {

struct FitEval {
  RowMajor x;                 // row-major copy of eval_x
  std::vector<double> y;      // copy of eval_y
};

struct FitInputs {
  RowMajor x;  // row-major copy of x
  std::vector<double> y;
  std::uint64_t n_rounds = 0;
  std::optional<FitEval> eval;  // present only when both eval_x and eval_y were given
  std::optional<std::vector<double>> init_score;
  std::optional<std::vector<double>> eval_init_score;
  std::optional<std::vector<double>> sample_weight;
};

struct FitBinnedInputs {
  BinnedData binned;  // the dataset's bins with the model's split settings
  std::vector<double> labels;
  std::vector<double> raw;  // row-major
  std::optional<DatasetEval> eval;
  std::uint64_t n_rows = 0;
  std::uint64_t n_features_raw = 0;
  std::uint64_t n_rounds = 0;
  std::optional<std::vector<double>> init_score;
  std::optional<std::vector<double>> sample_weight;
};

// Expected initial-score length for `rows` rows: rows, or rows * K for "multiclass" with
// K = 1 + the largest label as u64 (NaN and negatives count 0; 1 without labels). Saturates,
// so an overflowing product matches no array.
std::uint64_t expected_score_length(std::string_view task, std::uint64_t rows, std::span<const double> labels);

}  // namespace quorvel::python
