#pragma once
// A synthesized feature: one of sixteen kinds, each a small formula over one to three columns of
// a raw row. The variant's index is the kind's fixed number; each kind carries its name and its
// fields in file order. Identity's single column is written bare (`{"Identity":3}`).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "platform/fields.h"

namespace quorvel {

namespace vfd {

struct Identity {
  static constexpr std::string_view name = "Identity";
  static constexpr bool is_newtype = true;  // written as the bare column index
  std::uint32_t column = 0;
  static constexpr auto fields() { return std::make_tuple(QV_FIELD(Identity, column)); }
  bool operator==(const Identity&) const = default;
};

struct Ratio {
  static constexpr std::string_view name = "Ratio";
  std::uint32_t i = 0;
  std::uint32_t j = 0;
  double eps_floor = 0.0;
  static constexpr auto fields() { return std::make_tuple(QV_FIELD(Ratio, i), QV_FIELD(Ratio, j), QV_FIELD(Ratio, eps_floor)); }
  bool operator==(const Ratio&) const = default;
};

struct Diff {
  static constexpr std::string_view name = "Diff";
  std::uint32_t i = 0;
  std::uint32_t j = 0;
  static constexpr auto fields() { return std::make_tuple(QV_FIELD(Diff, i), QV_FIELD(Diff, j)); }
  bool operator==(const Diff&) const = default;
};

struct Product {
  static constexpr std::string_view name = "Product";
  std::uint32_t i = 0;
  std::uint32_t j = 0;
  static constexpr auto fields() { return std::make_tuple(QV_FIELD(Product, i), QV_FIELD(Product, j)); }
  bool operator==(const Product&) const = default;
};

struct HingePos {
  static constexpr std::string_view name = "HingePos";
  std::uint32_t i = 0;
  double threshold = 0.0;
  static constexpr auto fields() { return std::make_tuple(QV_FIELD(HingePos, i), QV_FIELD(HingePos, threshold)); }
  bool operator==(const HingePos&) const = default;
};

struct HingeNeg {
  static constexpr std::string_view name = "HingeNeg";
  std::uint32_t i = 0;
  double threshold = 0.0;
  static constexpr auto fields() { return std::make_tuple(QV_FIELD(HingeNeg, i), QV_FIELD(HingeNeg, threshold)); }
  bool operator==(const HingeNeg&) const = default;
};

struct GatedAbove {
  static constexpr std::string_view name = "GatedAbove";
  std::uint32_t gate_i = 0;
  std::uint32_t value_j = 0;
  double threshold = 0.0;
  static constexpr auto fields() {
    return std::make_tuple(QV_FIELD(GatedAbove, gate_i), QV_FIELD(GatedAbove, value_j), QV_FIELD(GatedAbove, threshold));
  }
  bool operator==(const GatedAbove&) const = default;
};

struct GatedBelow {
  static constexpr std::string_view name = "GatedBelow";
  std::uint32_t gate_i = 0;
  std::uint32_t value_j = 0;
  double threshold = 0.0;
  static constexpr auto fields() {
    return std::make_tuple(QV_FIELD(GatedBelow, gate_i), QV_FIELD(GatedBelow, value_j), QV_FIELD(GatedBelow, threshold));
  }
  bool operator==(const GatedBelow&) const = default;
};

// `default` is a C++ keyword: the member is default_value, its file name "default".
struct CatMeanBy {
  static constexpr std::string_view name = "CatMeanBy";
  std::uint32_t num_i = 0;
  std::uint32_t cat_j = 0;
  std::vector<double> levels;
  std::vector<double> values;
  double default_value = 0.0;
  static constexpr auto fields() {
    return std::make_tuple(QV_FIELD(CatMeanBy, num_i), QV_FIELD(CatMeanBy, cat_j), QV_FIELD(CatMeanBy, levels),
                           QV_FIELD(CatMeanBy, values), ::quorvel::field("default", &CatMeanBy::default_value));
  }
  bool operator==(const CatMeanBy&) const = default;
};

struct CatDevBy {
  static constexpr std::string_view name = "CatDevBy";
  std::uint32_t num_i = 0;
  std::uint32_t cat_j = 0;
  std::vector<double> levels;
  std::vector<double> means;
  double default_mean = 0.0;
  static constexpr auto fields() {
    return std::make_tuple(QV_FIELD(CatDevBy, num_i), QV_FIELD(CatDevBy, cat_j), QV_FIELD(CatDevBy, levels),
                           QV_FIELD(CatDevBy, means), QV_FIELD(CatDevBy, default_mean));
  }
  bool operator==(const CatDevBy&) const = default;
};

struct CatStdBy {
  static constexpr std::string_view name = "CatStdBy";
  std::uint32_t num_i = 0;
  std::uint32_t cat_j = 0;
  std::vector<double> levels;
  std::vector<double> values;
  double default_value = 0.0;
  static constexpr auto fields() {
    return std::make_tuple(QV_FIELD(CatStdBy, num_i), QV_FIELD(CatStdBy, cat_j), QV_FIELD(CatStdBy, levels),
                           QV_FIELD(CatStdBy, values), ::quorvel::field("default", &CatStdBy::default_value));
  }
  bool operator==(const CatStdBy&) const = default;
};

struct Log1p {
  static constexpr std::string_view name = "Log1p";
  std::uint32_t i = 0;
  double shift = 0.0;
  static constexpr auto fields() { return std::make_tuple(QV_FIELD(Log1p, i), QV_FIELD(Log1p, shift)); }
  bool operator==(const Log1p&) const = default;
};

struct SqrtAbs {
  static constexpr std::string_view name = "SqrtAbs";
  std::uint32_t i = 0;
  static constexpr auto fields() { return std::make_tuple(QV_FIELD(SqrtAbs, i)); }
  bool operator==(const SqrtAbs&) const = default;
};

struct Square {
  static constexpr std::string_view name = "Square";
  std::uint32_t i = 0;
  static constexpr auto fields() { return std::make_tuple(QV_FIELD(Square, i)); }
  bool operator==(const Square&) const = default;
};

struct Walsh2 {
  static constexpr std::string_view name = "Walsh2";
  std::uint32_t i = 0;
  double threshold_i = 0.0;
  std::uint32_t j = 0;
  double threshold_j = 0.0;
  static constexpr auto fields() {
    return std::make_tuple(QV_FIELD(Walsh2, i), QV_FIELD(Walsh2, threshold_i), QV_FIELD(Walsh2, j),
                           QV_FIELD(Walsh2, threshold_j));
  }
  bool operator==(const Walsh2&) const = default;
};

struct Walsh3 {
  static constexpr std::string_view name = "Walsh3";
  std::uint32_t i = 0;
  double threshold_i = 0.0;
  std::uint32_t j = 0;
  double threshold_j = 0.0;
  std::uint32_t k = 0;
  double threshold_k = 0.0;
  static constexpr auto fields() {
    return std::make_tuple(QV_FIELD(Walsh3, i), QV_FIELD(Walsh3, threshold_i), QV_FIELD(Walsh3, j),
                           QV_FIELD(Walsh3, threshold_j), QV_FIELD(Walsh3, k), QV_FIELD(Walsh3, threshold_k));
  }
  bool operator==(const Walsh3&) const = default;
};

}  // namespace vfd

// Alternatives in kind order: the variant index is the kind's number.
using VirtualFeatureKind =
    std::variant<vfd::Identity, vfd::Ratio, vfd::Diff, vfd::Product, vfd::HingePos, vfd::HingeNeg,
                 vfd::GatedAbove, vfd::GatedBelow, vfd::CatMeanBy, vfd::CatDevBy, vfd::CatStdBy, vfd::Log1p,
                 vfd::SqrtAbs, vfd::Square, vfd::Walsh2, vfd::Walsh3>;

inline constexpr std::size_t kVirtualFeatureKindCount = std::variant_size_v<VirtualFeatureKind>;

// Kind names in kind order.
inline constexpr std::array<std::string_view, kVirtualFeatureKindCount> kVirtualFeatureKindNames = {
    vfd::Identity::name, vfd::Ratio::name,    vfd::Diff::name,     vfd::Product::name,
    vfd::HingePos::name, vfd::HingeNeg::name, vfd::GatedAbove::name, vfd::GatedBelow::name,
    vfd::CatMeanBy::name, vfd::CatDevBy::name, vfd::CatStdBy::name, vfd::Log1p::name,
    vfd::SqrtAbs::name,  vfd::Square::name,   vfd::Walsh2::name,   vfd::Walsh3::name};

struct VirtualFeatureDef {
  VirtualFeatureKind kind;  // e.g. VirtualFeatureDef{vfd::Ratio{1, 2, 1e-3}}

  std::size_t kind_index() const noexcept { return kind.index(); }
  std::string_view kind_name() const noexcept { return kVirtualFeatureKindNames[kind.index()]; }
  bool operator==(const VirtualFeatureDef&) const = default;
};

// Value of a definition on one raw row of `len` columns (the columns the search saw). A NaN
// source value gives NaN; infinities are computed with; Identity returns its value unchanged.
// A source column at or beyond `len` is an internal failure. Safe to call from many threads.
double eval_virtual_feature(const VirtualFeatureDef& def, const double* row, std::size_t len);

// Values of a definition over column-major columns of equal length, one per row of the first
// column (none for no columns). Any non-finite source value gives NaN (Identity copies its
// value unchanged). A source column beyond the list, or a row beyond a column, is an internal
// failure.
std::vector<double> compute_virtual_column(const VirtualFeatureDef& def, const std::vector<std::vector<double>>& columns);

}  // namespace quorvel
