#pragma once
// The evaluation rows handed to the trainers: codes aligned column for column with the training
// BinnedData, their hashed-categorical codes, labels, the raw matrix when kept, and the row count.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel {

// Edges of the training columns that the ordered-statistic, fold-evidence and residual stages
// appended (empty when a stage built none); they code the same columns of the evaluation rows.
struct EngineeredEdges {
  std::vector<std::vector<double>> ordered_ctr;
  std::vector<std::vector<double>> fold_evidence;
  std::vector<std::vector<double>> residual;
};

struct EvalSet {
  std::vector<std::uint16_t> codes;      // column-major, column stride = n_rows
  std::vector<std::uint16_t> cll_codes;  // column-major, may be empty
  std::vector<double> labels;
  std::vector<double> raw;               // row-major, n_rows x raw width, or empty
  std::size_t n_rows = 0;
};

}  // namespace quorvel
