#pragma once
// Virtual features in training: the registration of accepted definitions as numeric columns of
// the training BinnedData, the codes of evaluation rows, and the fit-driver stage that runs the
// search and registers what it accepts.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "model/run/interrupt.h"
#include "tree/binning/binned_data.h"

namespace quorvel {

struct EvalSet;
struct FitInputs;
struct QuorvelModel;

// Values of a definition on every row of a row-major matrix, as the raw walks of prediction
// compute them: NaN for a non-finite value, which training and prediction both treat as missing.
std::vector<double> virtual_column_of_rows(const VirtualFeatureDef& def, std::span<const double> x,
                                           std::size_t n_rows, std::size_t n_cols);

// Appends one virtual feature with its values on the n_rows training rows: at most 31 quantile
// edges of the finite values, missing code for the others.
void register_virtual_feature(BinnedData& data, const VirtualFeatureDef& def, const std::vector<double>& values);

// Appends one column of codes per virtual feature of `data` to the column-major `codes` of
// another row set (raw rows x, row-major, n_cols values per row), coded as training coded them.
void append_virtual_bins(const BinnedData& data, std::vector<std::uint16_t>& codes, std::span<const double> x,
                         std::size_t n_rows, std::size_t n_cols);

// The fit driver's stage: searches virtual features over the raw training rows `raw` and
// registers the accepted ones in `data` and, with an evaluation set, in its codes. Leaves the
// model's options (cat_features included) unchanged. The search reads the training rows of
// positive sample weight alone. `interrupt` is asked before each candidate.
void virtual_feature_stage(const QuorvelModel& model, BinnedData& data, EvalSet* eval, const FitInputs& in,
                           std::span<const double> raw, const InterruptPoll& interrupt = {});

}  // namespace quorvel
