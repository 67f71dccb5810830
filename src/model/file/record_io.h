#pragma once
// Model-file writer and readers generated from a record's field table (platform/fields.h).
//
// Writing: a record is a JSON object of its fields in declaration order; values by their kind
// (integers, floats by the shortest round-trip rule, strings, sequences, tuples, optional
// records, integer-keyed maps in ascending key order). The writer notes where the first NaN or
// infinity was met, as a path such as `trees[2].values[5]`.
//
// Reading: a record is accepted as an object (fields by name in any order, unknown names
// skipped, a repeated name refused, absent fields filled from RecordFile<T> or refused) or as
// an array of its fields in declaration order.
//
// Each record type declares, besides its field table, a RecordFile<T> specialisation:
//   template <> struct RecordFile<Foo> {
//     static constexpr std::string_view name = "Foo";              // "struct Foo" in errors
//     static constexpr std::array<std::string_view, 1> optional{"bar"};  // may be absent
//     static constexpr std::array<std::string_view, 0> absent_true{};    // absent bools = true
//   };
// (`static std::string type_text()` replaces "struct Foo" where a record is named otherwise.)
// Absent optional fields take the zero of their kind; a std::optional field that is not listed
// is none when absent from an object and required in an array.
// Types whose file form is not a record or a plain value specialise FileCodec<T>.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/fields.h"
#include "platform/json_reader.h"
#include "platform/json_writer.h"

namespace quorvel {

template <class T>
struct RecordFile;

// Customisation point: a specialisation sets `custom = true` and provides
//   static void write(RecordWriter&, const T&, Encoding);
//   static void read(JsonReader&, T&, Encoding);
// and, when T holds floats, `static bool all_finite(const T&)` (see all_finite below).
template <class T>
struct FileCodec {
  static constexpr bool custom = false;
};

// The writing state: the buffer and where the first non-finite float was met.
class RecordWriter {
 public:
  explicit RecordWriter(JsonWriter& w) : w(w) {}
  JsonWriter& w;

  bool non_finite() const noexcept { return w.saw_non_finite(); }
  const std::string& non_finite_path() const noexcept { return path_; }
  // Called on the way out of each level that contains the first non-finite value.
  void prefix_name(std::string_view name) { prefix(name); }
  void prefix_index(std::int64_t i) {
    std::string head(1, '[');
    head += std::to_string(i);
    head += ']';
    prefix(head);
  }

 private:
  // Built by appending: g++ 12 warns falsely (-Wrestrict) on "literal" + std::string&&.
  void prefix(std::string_view head) {
    const bool dot = !path_.empty() && path_.front() != '[';
    std::string p;
    p.reserve(head.size() + 1 + path_.size());
    p.append(head);
    if (dot) p.push_back('.');
    p.append(path_);
    path_ = std::move(p);
  }

  std::string path_;
};

namespace record_io {

template <class T>
concept Record = requires { T::fields(); };

template <class T>
struct is_vector : std::false_type {};
template <class E, class A>
struct is_vector<std::vector<E, A>> : std::true_type {};

template <class T>
struct is_unsigned_vector : std::false_type {};
template <class E, class A>
struct is_unsigned_vector<std::vector<E, A>>
    : std::bool_constant<std::is_unsigned_v<E> && !std::is_same_v<E, bool>> {};

template <class T>
struct is_optional : std::false_type {};
template <class E>
struct is_optional<std::optional<E>> : std::true_type {};

template <class T>
struct is_int_map : std::false_type {};
template <class K, class V, class H, class E, class A>
struct is_int_map<std::unordered_map<K, V, H, E, A>> : std::bool_constant<std::is_integral_v<K>> {};
template <class K, class V, class C, class A>
struct is_int_map<std::map<K, V, C, A>> : std::bool_constant<std::is_integral_v<K>> {};

// Tuple-like values written as fixed-size arrays: std::pair, std::tuple, std::array.
template <class T>
struct is_tuple_like : std::false_type {};
template <class A, class B>
struct is_tuple_like<std::pair<A, B>> : std::true_type {};
template <class... E>
struct is_tuple_like<std::tuple<E...>> : std::true_type {};
template <class E, std::size_t N>
struct is_tuple_like<std::array<E, N>> : std::true_type {};

template <class T>
constexpr bool may_hold_float() {
  if constexpr (std::is_floating_point_v<T>) return true;
  else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) return false;
  else if constexpr (is_vector<T>::value) return may_hold_float<typename T::value_type>();
  else return true;  // records, maps, tuples and custom kinds: check as they are written
}

inline std::string tuple_text(std::size_t n) { return "a tuple of size " + std::to_string(n); }

// ---------------------------------------------------------------- writing

template <class V>
void write_value(RecordWriter& c, const V& v, Encoding enc);

template <Record T>
void write_record(RecordWriter& c, const T& t) {
  c.w.put('{');
  bool first = true;
  for_each_field<T>([&](const auto& f) {
    c.w.write_key(f.name, first);
    const bool before = c.non_finite();
    write_value(c, t.*(f.member), f.encoding);
    if (!before && c.non_finite()) c.prefix_name(f.name);
  });
  c.w.put('}');
}

// Writes the object {"key":value,...} of integer-keyed entries (key, what write_one writes) in
// ascending signed key order, so that two saves of one model are byte-identical.
template <class Item, class WriteOne>
void write_keyed_object(RecordWriter& c, std::vector<std::pair<std::int64_t, Item>> entries, WriteOne&& write_one) {
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  c.w.put('{');
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) c.w.put(',');
    c.w.put('"');
    c.w.write_i64(entries[i].first);
    c.w.put("\":");
    const bool before = c.non_finite();
    write_one(entries[i].second);
    if (!before && c.non_finite()) c.prefix_index(entries[i].first);
  }
  c.w.put('}');
}

template <class V>
void write_value(RecordWriter& c, const V& v, Encoding enc) {
  if constexpr (FileCodec<V>::custom) {
    FileCodec<V>::write(c, v, enc);
  } else if constexpr (std::is_same_v<V, bool>) {
    c.w.write_bool(v);
  } else if constexpr (std::is_floating_point_v<V>) {
    if (enc == Encoding::f32 || std::is_same_v<V, float>) c.w.write_f32(static_cast<float>(v));
    else c.w.write_f64(static_cast<double>(v));
  } else if constexpr (std::is_integral_v<V> && std::is_unsigned_v<V>) {
    c.w.write_u64(v);
  } else if constexpr (std::is_integral_v<V>) {
    c.w.write_i64(v);
  } else if constexpr (std::is_same_v<V, std::string>) {
    c.w.write_string(v);
  } else if constexpr (is_unsigned_vector<V>::value) {
    c.w.write_unsigned_array(v.data(), v.size());
  } else if constexpr (is_vector<V>::value) {
    using E = typename V::value_type;
    c.w.put('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) c.w.put(',');
      if constexpr (may_hold_float<E>()) {
        const bool before = c.non_finite();
        write_value(c, static_cast<const E&>(v[i]), enc);
        if (!before && c.non_finite()) c.prefix_index(static_cast<std::int64_t>(i));
      } else {
        write_value(c, static_cast<const E&>(v[i]), enc);
      }
    }
    c.w.put(']');
  } else if constexpr (is_tuple_like<V>::value) {
    c.w.put('[');
    bool first = true;
    std::apply(
        [&](const auto&... e) {
          (
              [&] {
                if (!first) c.w.put(',');
                first = false;
                write_value(c, e, enc);
              }(),
              ...);
        },
        v);
    c.w.put(']');
  } else if constexpr (is_optional<V>::value) {
    if (v) write_value(c, *v, enc);
    else c.w.write_null();
  } else if constexpr (is_int_map<V>::value) {
    std::vector<std::pair<std::int64_t, const typename V::mapped_type*>> entries;
    entries.reserve(v.size());
    for (const auto& [k, val] : v) entries.emplace_back(static_cast<std::int64_t>(k), &val);
    write_keyed_object(c, std::move(entries), [&](const auto* val) { write_value(c, *val, enc); });
  } else if constexpr (Record<V>) {
    write_record(c, v);
  } else {
    static_assert(sizeof(V) == 0, "no file encoding for this type");
  }
}

// ---------------------------------------------------------------- finiteness

// Whether every float of v is written as a number rather than null (finite, at single precision
// where the file keeps one): what writing would find, without formatting anything. Custom kinds
// that hold floats answer through FileCodec<V>::all_finite.
template <class V>
bool all_finite(const V& v, Encoding enc = Encoding::natural);

// The same over the fields of a record's table.
template <Record T>
bool all_fields_finite(const T& t) {
  bool ok = true;
  for_each_field<T>([&](const auto& f) { ok = ok && all_finite(t.*(f.member), f.encoding); });
  return ok;
}

template <class V>
bool all_finite(const V& v, Encoding enc) {
  if constexpr (requires { FileCodec<V>::all_finite(v); }) {
    return FileCodec<V>::all_finite(v);
  } else if constexpr (!may_hold_float<V>()) {
    return true;
  } else if constexpr (std::is_floating_point_v<V>) {
    if (enc == Encoding::f32 || std::is_same_v<V, float>) return std::isfinite(static_cast<float>(v));
    return std::isfinite(static_cast<double>(v));
  } else if constexpr (is_vector<V>::value) {
    using E = typename V::value_type;
    return std::all_of(v.begin(), v.end(), [&](const E& e) { return all_finite(e, enc); });
  } else if constexpr (is_tuple_like<V>::value) {
    return std::apply([&](const auto&... e) { return (all_finite(e, enc) && ...); }, v);
  } else if constexpr (is_optional<V>::value) {
    return !v || all_finite(*v, enc);
  } else if constexpr (is_int_map<V>::value) {
    return std::all_of(v.begin(), v.end(), [&](const auto& entry) { return all_finite(entry.second, enc); });
  } else if constexpr (Record<V> && !FileCodec<V>::custom) {
    return all_fields_finite(v);
  } else {
    static_assert(sizeof(V) == 0, "custom kinds that hold floats provide FileCodec<V>::all_finite");
  }
}

// ---------------------------------------------------------------- reading

template <class V>
void read_value(JsonReader& r, V& v, Encoding enc);

template <class U>
constexpr std::string_view unsigned_text(Encoding enc) {
  if constexpr (sizeof(U) == 1) return "u8";
  else if constexpr (sizeof(U) == 2) return "u16";
  else if constexpr (sizeof(U) == 4) return "u32";
  else return enc == Encoding::u64 ? "u64" : "usize";
}

template <class U>
constexpr std::string_view signed_text() {
  if constexpr (sizeof(U) == 1) return "i8";
  else if constexpr (sizeof(U) == 2) return "i16";
  else if constexpr (sizeof(U) == 4) return "i32";
  else return "i64";
}

template <Record T>
struct RecordTexts {
  std::string type_text;    // "struct Foo"
  std::string length_text;  // "struct Foo with 3 elements"
  static const RecordTexts& get() {
    static const RecordTexts texts = [] {
      constexpr std::size_t n = field_count<T>();
      std::string type;
      if constexpr (requires { RecordFile<T>::type_text(); }) type = RecordFile<T>::type_text();
      else type = "struct " + std::string(RecordFile<T>::name);
      return RecordTexts{type, type + " with " + std::to_string(n) + (n == 1 ? " element" : " elements")};
    }();
    return texts;
  }
};

template <Record T>
constexpr auto field_names() {
  std::array<std::string_view, field_count<T>()> names{};
  std::size_t i = 0;
  for_each_field<T>([&](const auto& f) { names[i++] = f.name; });
  return names;
}

// (name, index) in name order, for the object form's lookups.
template <Record T>
constexpr auto sorted_field_names() {
  constexpr auto names = field_names<T>();
  std::array<std::pair<std::string_view, std::size_t>, names.size()> sorted{};
  for (std::size_t i = 0; i < names.size(); ++i) sorted[i] = {names[i], i};
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

template <Record T>
std::size_t find_field(std::string_view key) {
  static constexpr auto sorted = sorted_field_names<T>();
  const auto it = std::lower_bound(sorted.begin(), sorted.end(), key,
                                   [](const auto& e, std::string_view k) { return e.first < k; });
  return it != sorted.end() && it->first == key ? it->second : sorted.size();
}

template <Record T, std::size_t N>
constexpr std::array<bool, field_count<T>()> name_mask(const std::array<std::string_view, N>& list) {
  constexpr auto names = field_names<T>();
  std::array<bool, names.size()> mask{};
  for (std::string_view want : list) {
    bool found = false;
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == want) {
        mask[i] = true;
        found = true;
      }
    if (!found) throw "RecordFile names a field the record does not have";  // compile-time error
  }
  return mask;
}

template <Record T>
inline constexpr auto optional_mask = name_mask<T>(RecordFile<T>::optional);
template <Record T>
inline constexpr auto absent_true_mask = name_mask<T>(RecordFile<T>::absent_true);

template <Record T, std::size_t I>
void read_field(JsonReader& r, T& t) {
  constexpr auto f = field_at<T, I>();
  read_value(r, t.*(f.member), f.encoding);
}

// The value an absent optional field takes: the zero of its kind (true where listed).
template <Record T, std::size_t I>
void set_absent(T& t) {
  constexpr auto f = field_at<T, I>();
  using M = typename decltype(f)::member_type;
  if constexpr (std::is_same_v<M, bool>) t.*(f.member) = absent_true_mask<T>[I];
  else t.*(f.member) = M{};
}

template <Record T, std::size_t I>
void set_missing(T& t) {
  constexpr auto f = field_at<T, I>();
  using M = typename decltype(f)::member_type;
  if constexpr (optional_mask<T>[I]) {
    set_absent<T, I>(t);
  } else if constexpr (is_optional<M>::value) {
    t.*(f.member) = std::nullopt;
  } else {
    throw JsonError{"missing field `" + std::string(f.name) + "`"};
  }
}

// A key of the object form that is none of the record's fields: false lets it be skipped.
struct NoExtraKeys {
  bool operator()(JsonReader&, JsonReader::Map&, std::string_view) const { return false; }
};

// How each field's value is read: by its kind. A record's reader may read some fields otherwise.
struct PlainFields {
  template <Record T, std::size_t I>
  void read(JsonReader& r, T& t) const {
    read_field<T, I>(r, t);
  }
};

// Reads a record from its array or object form. `extra(r, map, key)` may take a key of the object
// form that is not a field (reading its colon and value) and return true; `fields` reads the
// value of each field.
template <Record T, class Extra, class Fields = PlainFields>
void read_record_with(JsonReader& r, T& t, Extra&& extra, Fields&& fields = {}) {
  constexpr std::size_t n = field_count<T>();
  const auto& texts = RecordTexts<T>::get();
  r.read_struct(
      texts.type_text,
      [&](JsonReader::Seq& seq) {
        [&]<std::size_t... I>(std::index_sequence<I...>) {
          (
              [&] {
                if (seq.next()) fields.template read<T, I>(r, t);
                else if constexpr (optional_mask<T>[I]) set_absent<T, I>(t);
                else throw JsonReader::invalid_length(I, texts.length_text);
              }(),
              ...);
        }(std::make_index_sequence<n>{});
      },
      [&](JsonReader::Map& map) {
        static constexpr auto names = field_names<T>();
        std::array<bool, n> seen{};
        while (map.next_key()) {
          const std::string_view key = map.key();
          if (extra(r, map, key)) continue;
          const std::size_t i = find_field<T>(key);
          if (i == n) {
            map.colon();
            r.skip_value();
            continue;
          }
          if (seen[i]) throw JsonError{"duplicate field `" + std::string(names[i]) + "`"};
          map.colon();
          [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((i == I ? fields.template read<T, I>(r, t) : void()), ...);
          }(std::make_index_sequence<n>{});
          seen[i] = true;
        }
        [&]<std::size_t... I>(std::index_sequence<I...>) {
          ((seen[I] ? void() : set_missing<T, I>(t)), ...);
        }(std::make_index_sequence<n>{});
      });
}

template <Record T>
void read_record(JsonReader& r, T& t) {
  read_record_with(r, t, NoExtraKeys{});
}

template <class V>
void read_value(JsonReader& r, V& v, Encoding enc) {
  if constexpr (FileCodec<V>::custom) {
    FileCodec<V>::read(r, v, enc);
  } else if constexpr (std::is_same_v<V, bool>) {
    v = r.read_bool();
  } else if constexpr (std::is_floating_point_v<V>) {
    if (enc == Encoding::f32 || std::is_same_v<V, float>) v = static_cast<V>(r.read_f32());
    else v = static_cast<V>(r.read_f64());
  } else if constexpr (std::is_integral_v<V> && std::is_unsigned_v<V>) {
    v = static_cast<V>(r.read_unsigned(std::numeric_limits<V>::max(), unsigned_text<V>(enc)));
  } else if constexpr (std::is_integral_v<V>) {
    v = static_cast<V>(
        r.read_signed(std::numeric_limits<V>::min(), std::numeric_limits<V>::max(), signed_text<V>()));
  } else if constexpr (std::is_same_v<V, std::string>) {
    r.read_string(v);
  } else if constexpr (is_vector<V>::value) {
    if constexpr (is_unsigned_vector<V>::value)
      if (r.read_compact_unsigned_array(v)) return;
    v.clear();
    r.read_seq("a sequence", [&](JsonReader::Seq& seq) {
      while (seq.next()) {
        typename V::value_type e{};
        read_value(r, e, enc);
        v.push_back(std::move(e));
      }
    });
  } else if constexpr (is_tuple_like<V>::value) {
    constexpr std::size_t n = std::tuple_size_v<V>;
    r.read_seq(tuple_text(n), [&](JsonReader::Seq& seq) {
      std::size_t i = 0;
      std::apply(
          [&](auto&... e) {
            (
                [&] {
                  if (!seq.next()) throw JsonReader::invalid_length(i, tuple_text(n));
                  read_value(r, e, enc);
                  ++i;
                }(),
                ...);
          },
          v);
    });
  } else if constexpr (is_optional<V>::value) {
    if (r.read_null_if_present()) {
      v.reset();
    } else {
      v.emplace();
      read_value(r, *v, enc);
    }
  } else if constexpr (is_int_map<V>::value) {
    using K = typename V::key_type;
    v.clear();
    r.read_map("a map", [&](JsonReader::Map& map) {
      while (map.next_key()) {
        const K key = static_cast<K>(map.int_key());
        map.colon();
        typename V::mapped_type value{};
        read_value(r, value, enc);
        v.insert_or_assign(key, std::move(value));  // a repeated key keeps the later value
      }
    });
  } else if constexpr (Record<V>) {
    read_record(r, v);
  } else {
    static_assert(sizeof(V) == 0, "no file encoding for this type");
  }
}

}  // namespace record_io

// Appends the record as one JSON object.
template <class T>
void write_record(RecordWriter& c, const T& t) {
  record_io::write_record(c, t);
}

// Reads one record (object or array form) at the reader's position; throws JsonError.
template <class T>
void read_record(JsonReader& r, T& t) {
  record_io::read_record(r, t);
}

}  // namespace quorvel
