#pragma once
// The best split found for a node or a feature, and the per-category sums that categorical
// split searches order and scan.
#include <cstdint>
#include <limits>
#include <tuple>
#include <vector>

#include "platform/fields.h"
#include "tree/splits/split_kind.h"

namespace quorvel {

struct SplitCandidate {
  double gain = -std::numeric_limits<double>::infinity();  // -inf: no admissible split
  std::uint64_t feature = 0;
  std::uint16_t threshold_bin = 0;  // numeric: code <= threshold_bin goes left
  bool missing_goes_left = true;
  SplitKind kind = SplitKind::threshold;  // which rule the fields below describe
  std::vector<std::uint64_t> cat_left_mask;  // code c left when word c/64 exists and bit c%64 set
  std::uint32_t oblique_feature_a = 0xFFFFFFFFu;
  std::uint32_t oblique_feature_b = 0xFFFFFFFFu;  // none: one-feature projection
  float oblique_weight_a = 0.0f;
  float oblique_weight_b = 0.0f;
  float oblique_threshold = 0.0f;
  std::uint32_t cat_pair_feature_b = 0xFFFFFFFFu;
  std::vector<std::uint8_t> cat_pair_bucket_map_a;
  std::vector<std::uint8_t> cat_pair_bucket_map_b;
  std::uint8_t cat_pair_k_buckets = 0;
  std::uint64_t cat_pair_cell_mask = 0;  // bit (bucket_a * K + bucket_b) set: the cell goes left
  double left_grad_sum = std::numeric_limits<double>::quiet_NaN();
  double left_hess_sum = std::numeric_limits<double>::quiet_NaN();

  static constexpr auto fields() {
    using S = SplitCandidate;
    return std::make_tuple(
        QV_FIELD(S, gain), QV_FIELD(S, feature), QV_FIELD(S, threshold_bin), QV_FIELD(S, missing_goes_left),
        QV_FIELD(S, kind), QV_FIELD(S, cat_left_mask), QV_FIELD(S, oblique_feature_a), QV_FIELD(S, oblique_feature_b),
        QV_FIELD(S, oblique_weight_a), QV_FIELD(S, oblique_weight_b), QV_FIELD(S, oblique_threshold),
        QV_FIELD(S, cat_pair_feature_b), QV_FIELD(S, cat_pair_bucket_map_a), QV_FIELD(S, cat_pair_bucket_map_b),
        QV_FIELD(S, cat_pair_k_buckets), QV_FIELD(S, cat_pair_cell_mask), QV_FIELD(S, left_grad_sum),
        QV_FIELD(S, left_hess_sum));
  }
  // Field-wise equality; NaN sums compare unequal, as doubles do.
  bool operator==(const SplitCandidate&) const = default;
};

// One category present in a node: its bin code and the node's gradient and hessian sums in it.
struct CategoryStat {
  std::uint64_t category = 0;
  double grad_sum = 0.0;
  double hess_sum = 0.0;

  static constexpr auto fields() {
    return std::make_tuple(QV_FIELD(CategoryStat, category), QV_FIELD(CategoryStat, grad_sum),
                           QV_FIELD(CategoryStat, hess_sum));
  }
  bool operator==(const CategoryStat&) const = default;
};

}  // namespace quorvel
