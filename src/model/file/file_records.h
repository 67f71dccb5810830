#pragma once
// How the model file names and completes the nested records (trees, lookups, binned data,
// virtual-feature definitions, vertical prior, fold-evidence entries). The fields themselves come
// from each record's field table; record_io.h generates the writer and readers.
#include <array>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "model/encoding_tables.h"
#include "model/file/record_io.h"
#include "model/vertical_prior.h"
#include "tree/binning/binned_data.h"
#include "tree/cat_lookup.h"
#include "tree/decision_tree.h"
#include "tree/virtual_feature_def.h"

namespace quorvel {

template <>
struct RecordFile<DecisionTree> {
  static constexpr std::string_view name = "DecisionTree";
  static constexpr auto optional = tree_field_names_with<tree_field::may_be_absent>();
  static constexpr std::array<std::string_view, 0> absent_true{};
};

template <>
struct RecordFile<CatLookup> {
  static constexpr std::string_view name = "CatLookup";
  static constexpr std::array<std::string_view, 0> optional{};
  static constexpr std::array<std::string_view, 0> absent_true{};
};

template <>
struct RecordFile<BinnedData> {
  static constexpr std::string_view name = "BinnedData";
  static constexpr std::array<std::string_view, 1> optional{"signal_gate"};
  static constexpr std::array<std::string_view, 0> absent_true{};
};

// The file's sparse index lists the non-missing cells of every feature that has missing values,
// built from the codes as it is written: training keeps no entries in memory for features whose
// cells are mostly present (the histograms never read them), but readers of the file expect them.
// Reading takes either form and keeps the entries training keeps.
template <>
struct FileCodec<BinnedData> {
  static constexpr bool custom = true;
  static void write(RecordWriter& c, const BinnedData& b, Encoding enc);
  static void read(JsonReader& r, BinnedData& b, Encoding enc);
  // The fields of its table and the unkept levels written after them.
  static bool all_finite(const BinnedData& b);
};

template <>
struct RecordFile<VerticalPrior> {
  static constexpr std::string_view name = "VerticalPrior";
  static constexpr std::array<std::string_view, 0> optional{};
  static constexpr std::array<std::string_view, 0> absent_true{};
};

template <class T, class Variant>
struct is_alternative_of : std::false_type {};
template <class T, class... Ts>
struct is_alternative_of<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};

// The body of one kind of virtual feature ("struct variant VirtualFeatureDef::Ratio").
template <class T>
  requires is_alternative_of<T, VirtualFeatureKind>::value
struct RecordFile<T> {
  static constexpr std::string_view name = T::name;
  static constexpr std::array<std::string_view, 0> optional{};
  static constexpr std::array<std::string_view, 0> absent_true{};
  static std::string type_text() { return "struct variant VirtualFeatureDef::" + std::string(T::name); }
};

// A fold-evidence entry is written as the pair [count, [sums...]].
template <>
struct FileCodec<CfeEntry> {
  static constexpr bool custom = true;
  static void write(RecordWriter& c, const CfeEntry& e, Encoding enc) {
    record_io::write_value(c, std::tie(e.count, e.sums), enc);
  }
  static void read(JsonReader& r, CfeEntry& e, Encoding enc) {
    auto parts = std::tie(e.count, e.sums);
    record_io::read_value(r, parts, enc);
  }
  static bool all_finite(const CfeEntry& e) { return record_io::all_finite(std::tie(e.count, e.sums)); }
};

// A virtual-feature definition is a one-key object named by its kind: {"Identity":3} or
// {"Ratio":{"i":1,"j":2,"eps_floor":0.001}}; the body may also be an array of its fields.
template <>
struct FileCodec<VirtualFeatureDef> {
  static constexpr bool custom = true;
  static void write(RecordWriter& c, const VirtualFeatureDef& d, Encoding enc);
  static void read(JsonReader& r, VirtualFeatureDef& d, Encoding enc);
  static bool all_finite(const VirtualFeatureDef& d);
};

}  // namespace quorvel
