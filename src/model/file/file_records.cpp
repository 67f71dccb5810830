#include "model/file/file_records.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/numeric.h"
#include "platform/parallel.h"
#include "tree/binning/binned_columns.h"

namespace quorvel {
namespace {

template <class K>
constexpr bool is_newtype_kind() {
  return requires { K::is_newtype; };
}

const std::string& variant_list() {
  static const std::string list = [] {
    std::string s = "one of ";
    for (std::size_t k = 0; k < kVirtualFeatureKindNames.size(); ++k) {
      if (k) s += ", ";
      s += "`" + std::string(kVirtualFeatureKindNames[k]) + "`";
    }
    return s;
  }();
  return list;
}

// Index of the kind named by a string just read (the reader stands after its closing quote).
std::size_t match_kind(JsonReader& r, std::string_view name) {
  for (std::size_t k = 0; k < kVirtualFeatureKindNames.size(); ++k)
    if (kVirtualFeatureKindNames[k] == name) return k;
  JsonError e{"unknown variant `" + std::string(name) + "`, expected " + variant_list()};
  r.fix(e);
  throw e;
}

template <std::size_t I>
void read_kind_body(JsonReader& r, VirtualFeatureKind& kind) {
  auto& body = kind.emplace<I>();
  using K = std::variant_alternative_t<I, VirtualFeatureKind>;
  if constexpr (is_newtype_kind<K>()) {
    body.column = static_cast<std::uint32_t>(r.read_unsigned(std::numeric_limits<std::uint32_t>::max(), "u32"));
  } else {
    read_record(r, body);
  }
}

template <std::size_t... I>
constexpr auto kind_body_readers(std::index_sequence<I...>) {
  return std::array<void (*)(JsonReader&, VirtualFeatureKind&), sizeof...(I)>{&read_kind_body<I>...};
}

constexpr std::string_view kUnkeptLevelsName = "unkept_levels";

// Whether the record's codes cover its features, so that the full sparse index can be rebuilt
// from them; a record that does not is written as it is.
bool codes_cover_features(const BinnedData& b) {
  const std::uint64_t cells = saturating_mul(b.n_rows, b.n_features);
  return b.non_missing_offsets.size() == saturating_add(b.n_features, 1) && cells <= b.bin_indices.size();
}

bool indexed_feature(const BinnedData& b, std::size_t f) {
  return f < b.feature_has_missing.size() && b.feature_has_missing[f] && b.n_rows > 0;
}

// Rows per piece of the sparse index's text, formatted side by side.
constexpr std::size_t kCellPiece = std::size_t{1} << 16;

void write_full_offsets(JsonWriter& w, const BinnedData& b) {
  std::vector<std::uint64_t> offsets(b.n_features + 1, 0);
  parallel_for_each_index(b.n_features, [&](std::size_t f) {
    if (!indexed_feature(b, f)) return;
    const std::uint16_t* col = b.bin_indices.data() + f * b.n_rows;
    std::uint64_t n = 0;
    for (std::size_t r = 0; r < b.n_rows; ++r) n += col[r] != kMissingCode;
    offsets[f + 1] = n;
  });
  for (std::size_t f = 0; f < b.n_features; ++f) offsets[f + 1] += offsets[f];
  w.write_unsigned_array(offsets.data(), offsets.size());
}

// The non-missing cells of the indexed features in order, value(row, code) for each. The record
// must stay in place until the document is written out.
template <class Value>
void write_full_cells(JsonWriter& w, const BinnedData& b, Value value) {
  struct Piece {
    std::size_t feature, begin, end;
  };
  std::vector<Piece> pieces;
  for (std::size_t f = 0; f < b.n_features; ++f)
    if (indexed_feature(b, f))
      for (std::size_t r = 0; r < b.n_rows; r += kCellPiece)
        pieces.push_back({f, r, std::min(b.n_rows, r + kCellPiece)});
  const std::uint16_t* const codes = b.bin_indices.data();
  const std::size_t n_rows = b.n_rows;
  const std::size_t count = pieces.size();
  // Every cell is written as `,v`; the first comma then becomes the opening bracket.
  const std::size_t bytes = w.put_pieces(
      count,
      [&](std::size_t i) {
        const Piece& p = pieces[i];
        const std::uint16_t* col = codes + p.feature * n_rows;
        std::size_t total = 0;
        for (std::size_t r = p.begin; r < p.end; ++r)
          total += (col[r] != kMissingCode) * (1 + digits_of(value(r, col[r])));
        return total;
      },
      [pieces, codes, n_rows, value](std::size_t i, char* o, char* limit) {
        const Piece& p = pieces[i];
        const std::uint16_t* col = codes + p.feature * n_rows;
        for (std::size_t r = p.begin; r < p.end; ++r)
          if (col[r] != kMissingCode) o = write_comma_unsigned(o, limit, value(r, col[r]));
      },
      '[');
  if (bytes == 0) w.put('[');
  w.put(']');
}

// Row numbers in the width they need (narrow ones format faster).
void write_row_indices(JsonWriter& w, const BinnedData& b) {
  if (b.n_rows <= std::numeric_limits<std::uint32_t>::max())
    write_full_cells(w, b, [](std::size_t r, std::uint16_t) { return static_cast<std::uint32_t>(r); });
  else
    write_full_cells(w, b, [](std::size_t r, std::uint16_t) { return static_cast<std::uint64_t>(r); });
}

// Whether rebuilding the sparse index from the codes gives any entries: a feature is indexed when
// it has missing values and few enough present ones (as the rebuild decides). Counted side by
// side; the codes must cover the features.
bool index_has_entries(const BinnedData& b) {
  std::vector<char> keeps(b.n_features, 0);
  parallel_for_each_index(b.n_features, [&](std::size_t f) {
    if (!indexed_feature(b, f)) return;
    const std::uint16_t* col = b.bin_indices.data() + f * b.n_rows;
    std::uint64_t present = 0;
    for (std::size_t r = 0; r < b.n_rows; ++r) present += col[r] != kMissingCode;
    keeps[f] = present != b.n_rows && keeps_sparse_entries(present, b.n_rows);
  });
  return std::find(keeps.begin(), keeps.end(), 1) != keeps.end();
}

// Reads the sparse index's two entry arrays, where they are long and compact, as held arrays:
// checked where they stand but stored only if they are kept. Training keeps no entries for
// features that are mostly present, and where the codes cover the features the index is rebuilt
// from them anyway.
struct HeldIndex {
  JsonReader::HeldArray<std::uint32_t> rows;
  JsonReader::HeldArray<std::uint16_t> values;

  template <class T, std::size_t I>
  void read(JsonReader& r, T& b) {
    constexpr auto f = field_at<T, I>();
    if constexpr (f.name == "non_missing_row_indices") hold<T, I>(r, b, rows);
    else if constexpr (f.name == "non_missing_bin_values") hold<T, I>(r, b, values);
    else record_io::read_field<T, I>(r, b);
  }

  template <class T, std::size_t I, class U>
  static void hold(JsonReader& r, T& b, JsonReader::HeldArray<U>& held) {
    constexpr auto f = field_at<T, I>();
    (b.*(f.member)).clear();
    if (!r.hold_compact_unsigned_array(held)) record_io::read_field<T, I>(r, b);
  }

  void store(BinnedData& b) const {
    if (rows.held()) rows.read_into(b.non_missing_row_indices);
    if (values.held()) values.read_into(b.non_missing_bin_values);
  }
};

// Keeps the index entries training keeps in memory (none for features whose cells are mostly
// present), so that a record read back equals the one that was written. Where the codes cover
// the features the index is rebuilt from them: it is derived data, and entries a file holds
// that disagree with its codes would otherwise route rows one way in memory and another once
// saved again. An index whose offsets do not delimit its arrays is left alone for the load
// checks to refuse.
void keep_training_index(BinnedData& b, const HeldIndex& held) {
  std::vector<std::size_t>& off = b.non_missing_offsets;
  const std::size_t m = held.rows.held() ? held.rows.size() : b.non_missing_row_indices.size();
  const std::size_t m_values = held.values.held() ? held.values.size() : b.non_missing_bin_values.size();
  bool delimited = !off.empty() && off.front() == 0 && off.back() == m && m_values == m;
  for (std::size_t f = 0; delimited && f + 1 < off.size(); ++f) delimited = off[f + 1] >= off[f];
  if (delimited && codes_cover_features(b)) {
    if (index_has_entries(b)) {
      rebuild_sparse_index(b);
    } else {
      // What the rebuild gives, without its pass over the codes one feature after another.
      off.assign(b.n_features + 1, 0);
      b.non_missing_row_indices.clear();
      b.non_missing_bin_values.clear();
    }
    return;
  }
  held.store(b);
  if (!delimited) return;
  std::size_t out = 0, lo = 0;
  for (std::size_t f = 0; f + 1 < off.size(); ++f) {
    const std::size_t hi = off[f + 1];
    if (keeps_sparse_entries(hi - lo, b.n_rows)) {
      for (std::size_t i = lo; i < hi; ++i, ++out) {
        b.non_missing_row_indices[out] = b.non_missing_row_indices[i];
        b.non_missing_bin_values[out] = b.non_missing_bin_values[i];
      }
    }
    off[f + 1] = out;
    lo = hi;
  }
  b.non_missing_row_indices.resize(out);
  b.non_missing_bin_values.resize(out);
}

}  // namespace

void FileCodec<BinnedData>::write(RecordWriter& c, const BinnedData& b, Encoding) {
  const bool rebuild = codes_cover_features(b);
  c.w.put('{');
  bool first = true;
  for_each_field<BinnedData>([&](const auto& f) {
    c.w.write_key(f.name, first);
    const bool before = c.non_finite();
    if (rebuild && f.name == "non_missing_offsets")
      write_full_offsets(c.w, b);
    else if (rebuild && f.name == "non_missing_row_indices")
      write_row_indices(c.w, b);
    else if (rebuild && f.name == "non_missing_bin_values")
      write_full_cells(c.w, b, [](std::size_t, std::uint16_t code) { return code; });
    else
      record_io::write_value(c, b.*(f.member), f.encoding);
    if (!before && c.non_finite()) c.prefix_name(f.name);
  });
  // Only records built under the category cap have unkept levels; the others' files stay as they were.
  const bool any_unkept = std::any_of(b.unkept_levels.begin(), b.unkept_levels.end(),
                                      [](const std::vector<double>& v) { return !v.empty(); });
  if (any_unkept) {
    c.w.write_key(kUnkeptLevelsName, first);
    const bool before = c.non_finite();
    record_io::write_value(c, b.unkept_levels, Encoding::natural);
    if (!before && c.non_finite()) c.prefix_name(kUnkeptLevelsName);
  }
  c.w.put('}');
}

// The generic record reader, with the unkept levels read as one more optional name of the object
// form (the array form holds the 21 fields alone).
void FileCodec<BinnedData>::read(JsonReader& r, BinnedData& b, Encoding) {
  b.unkept_levels.clear();
  bool seen_unkept = false;
  HeldIndex held;
  record_io::read_record_with(
      r, b,
      [&](JsonReader&, JsonReader::Map& map, std::string_view key) {
        if (key != kUnkeptLevelsName) return false;
        if (seen_unkept) throw JsonError{"duplicate field `" + std::string(kUnkeptLevelsName) + "`"};
        map.colon();
        record_io::read_value(r, b.unkept_levels, Encoding::natural);
        seen_unkept = true;
        return true;
      },
      held);
  keep_training_index(b, held);
}

bool FileCodec<BinnedData>::all_finite(const BinnedData& b) {
  return record_io::all_fields_finite(b) && record_io::all_finite(b.unkept_levels);
}

bool FileCodec<VirtualFeatureDef>::all_finite(const VirtualFeatureDef& d) {
  return std::visit(
      [](const auto& body) {
        using K = std::decay_t<decltype(body)>;
        if constexpr (is_newtype_kind<K>()) return true;
        else return record_io::all_finite(body);
      },
      d.kind);
}

void FileCodec<VirtualFeatureDef>::write(RecordWriter& c, const VirtualFeatureDef& d, Encoding) {
  std::visit(
      [&](const auto& body) {
        using K = std::decay_t<decltype(body)>;
        c.w.put('{');
        c.w.write_string(K::name);
        c.w.put(':');
        const bool before = c.non_finite();
        if constexpr (is_newtype_kind<K>()) c.w.write_u64(body.column);
        else write_record(c, body);
        if (!before && c.non_finite()) c.prefix_name(K::name);
        c.w.put('}');
      },
      d.kind);
}

void FileCodec<VirtualFeatureDef>::read(JsonReader& r, VirtualFeatureDef& d, Encoding) {
  static constexpr auto readers = kind_body_readers(std::make_index_sequence<kVirtualFeatureKindCount>{});
  const int b = r.peek_ws();
  if (b == '"') {
    // A bare name: no kind is a plain name, so this never yields a definition.
    r.eat();
    const std::size_t k = match_kind(r, r.parse_str());
    throw JsonReader::invalid_type("unit variant", k == 0 ? "newtype variant" : "struct variant");
  }
  if (b != '{') r.fail_peek(b < 0 ? json_msg::eof_value : json_msg::expected_value);
  r.enter();
  r.eat();
  const int k = r.peek_ws();
  if (k < 0) r.fail_peek(json_msg::eof_value);
  if (k == '}') r.fail_peek(json_msg::expected_value);
  if (k != '"') r.fail_peek(json_msg::key_must_be_string);
  r.eat();
  const std::size_t kind = match_kind(r, r.parse_str());
  JsonReader::Map(r).colon();
  readers[kind](r, d.kind);
  r.leave();
  const int end = r.peek_ws();
  if (end == '}') {
    r.eat();
    return;
  }
  r.fail(end < 0 ? json_msg::eof_object : json_msg::expected_value);
}

}  // namespace quorvel
