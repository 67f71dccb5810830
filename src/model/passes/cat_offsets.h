#pragma once
// Per-category additive offsets of "binary" models: a few Newton passes of per-category
// corrections on top of the finished ensemble's margins, one map per raw categorical column.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "model/model_record.h"
#include "platform/result.h"
#include "tree/binning/binned_data.h"

namespace quorvel {

// Whether training learns category offsets with these options (whatever the data).
bool learns_cat_offsets(const QuorvelModel& model);

// ValueError when offsets will be learned and a categorical column of the row-major raw matrix
// holds a finite value that is not an integer of the signed 64-bit range: "cat_offset_smooth needs
// integer category values; categorical column <c> holds <value> at row <r>". The columns are those
// flagged in `cat_features` (the model's own flags in the second form).
Result<void> check_cat_offset_values(const QuorvelModel& model, const std::vector<bool>& cat_features,
                                     std::span<const double> raw, std::size_t n_rows, std::size_t n_cols);
Result<void> check_cat_offset_values(const QuorvelModel& model, std::span<const double> raw, std::size_t n_rows,
                                     std::size_t n_cols);

// Rewrites cat_offset_maps: emptied, then, when offsets are learned, one map per raw column
// filled by min(cat_offset_passes, 4) passes over the categorical columns. Margins start where
// prediction starts (`start`, one per row) plus every tree weighed as prediction weighs it;
// each offset is -G / (H + cat_offset_smooth) over a category's rows, clamped to [-2, 2], and
// moves those rows' margins for the next column and pass. Sample weights scale g and h. `poll`,
// when given, is called before every tree of the margins' walk and every column of a pass.
void learn_cat_offset_maps(QuorvelModel& model, const BinnedData& data, std::span<const double> labels,
                           std::span<const double> start, std::span<const double> raw, std::size_t n_raw_cols,
                           const std::vector<double>* sample_weight, const std::function<void()>& poll = {});

}  // namespace quorvel
