#pragma once
// How the model file names and completes the nested records (trees, lookups, binned data,
// virtual-feature definitions, vertical prior, fold-evidence entries). The fields themselves come
// from each record's field table; record_io.h generates the writer and readers.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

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

// A fold-evidence table is a map from the key (written signed, in ascending order, so that two
// saves of one model are byte-identical) to its entry; a repeated key keeps the later entry.
template <>
struct FileCodec<CfeTable> {
  static constexpr bool custom = true;
  static void write(RecordWriter& c, const CfeTable& t, Encoding enc) {
    std::vector<std::pair<std::int64_t, std::size_t>> entries;
    entries.reserve(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) entries.emplace_back(static_cast<std::int64_t>(t.key(i)), i);
    CfeEntry entry;
    record_io::write_keyed_object(c, std::move(entries), [&](std::size_t i) {
      const CfeCell cell = t.cell(i);
      entry.count = cell.count;
      entry.sums.assign(cell.sums.begin(), cell.sums.end());
      record_io::write_value(c, entry, enc);
    });
  }
  static void read(JsonReader& r, CfeTable& t, Encoding enc) {
    std::vector<std::uint64_t> keys;
    std::vector<double> counts, sums;
    std::vector<std::size_t> offsets{0};
    r.read_map("a map", [&](JsonReader::Map& map) {
      CfeEntry entry;
      while (map.next_key()) {
        keys.push_back(static_cast<std::uint64_t>(map.int_key()));
        map.colon();
        record_io::read_value(r, entry, enc);
        counts.push_back(entry.count);
        sums.insert(sums.end(), entry.sums.begin(), entry.sums.end());
        offsets.push_back(sums.size());
      }
    });
    t = CfeTable(std::move(keys), std::move(counts), std::move(offsets), std::move(sums));
  }
  static bool all_finite(const CfeTable& t) {
    for (std::size_t i = 0; i < t.size(); ++i) {
      const CfeCell cell = t.cell(i);
      if (!std::isfinite(cell.count) || !std::all_of(cell.sums.begin(), cell.sums.end(), [](double v) {
            return std::isfinite(v);
          }))
        return false;
    }
    return true;
  }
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
