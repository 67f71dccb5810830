#pragma once
// What fit_binned hands its driver, after every check and copy: plain buffers, so the driver
// runs without the interpreter lock and never touches a Python object. (fit hands the driver
// the FitInputs of model/fit_inputs.h.)
#include <cstdint>
#include <optional>
#include <vector>

#include "model/eval_set.h"
#include "tree/binned_data.h"

namespace quorvel::python {

struct FitBinnedInputs {
  BinnedData binned;  // the dataset's bins with the model's split settings
  std::vector<double> labels;
  std::vector<double> raw;  // row-major
  std::optional<EvalSet> eval;
  std::uint64_t n_rows = 0;
  std::uint64_t n_features_raw = 0;
  std::uint64_t n_rounds = 0;
  std::optional<std::vector<double>> init_score;
  std::optional<std::vector<double>> sample_weight;
};

}  // namespace quorvel::python
