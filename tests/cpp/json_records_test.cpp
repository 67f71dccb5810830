/*
 * Checks how structs that list their fields are written as JSON and read back, either as objects
 * by field name or as arrays by position. Two test records supply the field kinds, and a
 * specialisation for each gives its name in messages and the fields that may be absent. Helpers
 * turn a record into text and text into a record, with a JsonError returned as a string. The tests
 * compare exact text, whole records through operator==, and error tables, some built by replacing
 * one member in valid text. The last test follows where the first non-finite number was met.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/file/record_io.h"

namespace quorvel {
namespace {

// An aggregate, so tests can write Leaf{5, {0.1f}, 0.5}. That form follows the member order, while
// the JSON follows the order in fields(); here the two agree.
struct Leaf {
  std::uint32_t a = 0;
  std::vector<float> w;
  double t = 0.0;
  static constexpr auto fields() {
    // t is held as a double but stored in single precision: 0.1 is written as "0.1" and comes back
    // as the double value of 0.1f.
    return std::make_tuple(QV_FIELD(Leaf, a), QV_FIELD(Leaf, w), QV_FIELD(Leaf, t, Encoding::f32));
  }
  // Compares floating point members exactly, so a record holding a NaN does not even equal itself.
  bool operator==(const Leaf&) const = default;
};

struct Sample {
  std::uint64_t n = 0;
  double x = 0.0;
  bool flag = false;
  // An absent count reads as 0, not as this 7.
  std::uint64_t count = 7;
  std::string s;
  // Elements are written as numbers, [-1,0,1], not as characters, although int8_t is a character
  // type on common platforms.
  std::vector<std::int8_t> m;
  // The inner size is fixed: [3] fails with "invalid length 1" and [3,4,5] with "trailing
  // characters".
  std::vector<std::array<std::uint64_t, 2>> pairs;
  std::vector<std::vector<std::uint64_t>> words;
  // Empty is written as null, and both null and an absent member read back as empty in the object
  // form.
  std::optional<Leaf> maybe;
  std::vector<Leaf> leaves;
  std::unordered_map<std::int64_t, double> table;
  std::uint8_t small = 0;
  static constexpr auto fields() {
    // The order here is the written order and the positions of the array form. The u64 encoding on
    // words changes the type named in errors: -1 there says "expected u64", in n "expected usize",
    // though both hold std::uint64_t.
    return std::make_tuple(QV_FIELD(Sample, n), QV_FIELD(Sample, x), QV_FIELD(Sample, flag),
                           QV_FIELD(Sample, count), QV_FIELD(Sample, s), QV_FIELD(Sample, m),
                           QV_FIELD(Sample, pairs), QV_FIELD(Sample, words, Encoding::u64),
                           QV_FIELD(Sample, maybe), QV_FIELD(Sample, leaves), QV_FIELD(Sample, table),
                           QV_FIELD(Sample, small));
  }
  bool operator==(const Sample&) const = default;
};

}  // namespace

// The unnamed namespace is closed around the specialisations because they must be declared in a
// namespace that encloses the primary template.
template <>
struct RecordFile<Leaf> {
  static constexpr std::string_view name = "Leaf";
  // With nothing listed, each Leaf field is required: {"a":1,"w":[]} fails with "missing field
  // `t`".
  static constexpr std::array<std::string_view, 0> optional{};
  static constexpr std::array<std::string_view, 0> absent_true{};
};

template <>
struct RecordFile<Sample> {
  static constexpr std::string_view name = "Sample";
  // These may be absent from an object, and an array may end before them. maybe needs no entry for
  // the object form, being a std::optional, but an array that ends before it is refused.
  static constexpr std::array<std::string_view, 2> optional{"flag", "count"};
  // Listed fields become true when absent instead of their zero value, so flag has to appear in
  // both lists.
  static constexpr std::array<std::string_view, 1> absent_true{"flag"};
};

namespace {

template <class T>
std::string write(const T& t) {
  // The record writer puts its output into w, so w has to outlive it and the text is taken from w
  // at the end.
  JsonWriter w;
  RecordWriter c(w);
  write_record(c, t);
  return w.take();
}

// "ok" or the error text.
template <class T>
std::string read(std::string_view text, T& out) {
  JsonReader r(text);
  try {
    read_record(r, out);
    // Catches text after the record, such as the x in "{...} x".
    r.end_document();
    return "ok";
  } catch (const JsonError& e) {
    return e.text();
  }
}

// Returns "ok" for valid text too, so tables can mix accepted and refused inputs.
template <class T>
std::string error_of(std::string_view text) {
  T out;
  return read(text, out);
}

Sample sample() {
  Sample s;
  // Needs all 64 bits; a detour through a double would round it.
  s.n = 18446744073709551615ULL;
  s.x = -0.25;
  // false differs from what an absent flag becomes, and the 3 below differs from both the
  // initializer 7 and the absent value 0, so a lost field is noticed.
  s.flag = false;
  s.count = 3;
  s.s = "a\"b";
  s.m = {-1, 0, 1};
  s.pairs = {{4, 7}};
  s.words = {{1, 2}, {}};
  s.maybe = Leaf{5, {0.1f}, 0.5};
  s.leaves = {Leaf{1, {}, 1e-7}, Leaf{4294967295u, {1.5f, -2.0f}, 0.1}};
  // The map has no order of its own; sorting the keys on writing is what makes the text
  // predictable.
  s.table = {{42, 1.0}, {-17, 0.5}, {3, 2.0}};
  s.small = 255;
  return s;
}

TEST(RecordIo, WritesDeclarationOrderAndSortedMapKeys) {
  EXPECT_EQ(write(sample()),
            "{\"n\":18446744073709551615,\"x\":-0.25,\"flag\":false,\"count\":3,\"s\":\"a\\\"b\","
            "\"m\":[-1,0,1],\"pairs\":[[4,7]],\"words\":[[1,2],[]],"
            "\"maybe\":{\"a\":5,\"w\":[0.1],\"t\":0.5},"
            "\"leaves\":[{\"a\":1,\"w\":[],\"t\":1e-7},{\"a\":4294967295,\"w\":[1.5,-2.0],\"t\":0.1}],"
            "\"table\":{\"-17\":0.5,\"3\":2.0,\"42\":1.0},\"small\":255}");
  Sample empty;
  // Replaces the initializer 7, so that the expected text shows zero and empty values throughout.
  empty.count = 0;
  EXPECT_EQ(write(empty),
            "{\"n\":0,\"x\":0.0,\"flag\":false,\"count\":0,\"s\":\"\",\"m\":[],\"pairs\":[],\"words\":[],"
            "\"maybe\":null,\"leaves\":[],\"table\":{},\"small\":0}");
}

TEST(RecordIo, RoundTripsInEveryForm) {
  const Sample s = sample();
  const std::string text = write(s);
  Sample back;
  ASSERT_EQ(read(text, back), "ok");
  // f32 fields come back at single precision.
  Sample expected = s;
  // maybe's t needs no change, since 0.5 is exact in single precision; 0.1 and 1e-7 are not.
  for (auto& l : expected.leaves) l.t = static_cast<float>(l.t);
  EXPECT_EQ(back, expected);
  // The narrowed values still write the same text, because the shortest digits for 0.1f are again
  // 0.1.
  EXPECT_EQ(write(back), text);

  // Besides the reversed order, this mixes in unknown members at two levels, records in array form
  // inside an object, unsorted map keys and whole numbers for floating point fields.
  const std::string reversed =
      " {\"small\":255,\"table\":{\"42\":1,\"-17\":0.5,\"3\":2.0},"
      "\"leaves\":[[1,[],1e-7],{\"t\":0.1,\"zz\":{\"deep\":[[{}],null,\"x\"]},\"w\":[1.5,-2],\"a\":4294967295}],"
      "\"maybe\":[5,[0.1],0.5],\"words\":[[1,2],[]],\"pairs\":[[4,7]],\"m\":[-1,0,1],\"s\":\"a\\\"b\","
      "\"unknown\":[1,2,3],\"count\":3,\"flag\":false,\"x\":-0.25,\"n\":18446744073709551615}\n";
  Sample from_reversed;
  ASSERT_EQ(read(reversed, from_reversed), "ok");
  // Compared with back and not with s, because back already holds t in single precision.
  EXPECT_EQ(from_reversed, back);

  const std::string array_form =
      "[18446744073709551615,-0.25,false,3,\"a\\\"b\",[-1,0,1],[[4,7]],[[1,2],[]],[5,[0.1],0.5],"
      "[[1,[],1e-7],[4294967295,[1.5,-2.0],0.1]],{\"-17\":0.5,\"3\":2.0,\"42\":1.0},255]";
  Sample from_array;
  ASSERT_EQ(read(array_form, from_array), "ok");
  EXPECT_EQ(from_array, back);
}

TEST(RecordIo, AbsentFieldsTakeTheirDefaults) {
  Sample s;
  // Each preset differs from the expected result, so the read has to overwrite it and not merely
  // leave it alone.
  s.flag = false;
  s.count = 99;
  s.maybe.emplace();
  ASSERT_EQ(read("{\"small\":1,\"table\":{},\"leaves\":[],\"words\":[],\"pairs\":[],\"m\":[],\"s\":\"\","
                 "\"x\":1,\"n\":2}",
                 s),
            "ok");
  EXPECT_TRUE(s.flag);
  EXPECT_EQ(s.count, 0u);
  EXPECT_FALSE(s.maybe.has_value());  // an absent optional record is none in the object form
  EXPECT_EQ(s.x, 1.0);
  // The array form fills the listed fields it ends before, and fails at the first other one.
  EXPECT_EQ(error_of<Sample>("[2,1]"), "invalid length 4, expected struct Sample with 12 elements at line 1 column 5");
  // Elements 0 to 2 are given and count at index 3 is filled in, so s at index 4 is the first that
  // cannot be: hence "invalid length 4".
  EXPECT_EQ(error_of<Sample>("[2,1,true]"),
            "invalid length 4, expected struct Sample with 12 elements at line 1 column 10");
  // ... an optional record included.
  EXPECT_EQ(error_of<Sample>("[2,1,true,0,\"\",[],[],[]]"),
            "invalid length 8, expected struct Sample with 12 elements at line 1 column 24");
}

TEST(RecordIo, ErrorTable) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"{\"a\":1,\"w\":[],\"t\":0.5}", "ok"},
      {"{\"a\":1,\"w\":[]}", "missing field `t` at line 1 column 14"},
      {"{\"w\":[]}", "missing field `a` at line 1 column 8"},
      {"{}", "missing field `a` at line 1 column 2"},
      {"{\"a\":1,\"a\":2}", "duplicate field `a` at line 1 column 10"},
      {"{\"a\":1,\"a\" x}", "duplicate field `a` at line 1 column 11"},
      {"{\"a\":1,\"\\u0061\":2}", "duplicate field `a` at line 1 column 15"},
      {"{\"A\":1,\"a \":2,\"w\":[],\"t\":0.5}", "missing field `a` at line 1 column 29"},
      {"{\"a\":1, \"zz\":{\"q\":[1,{}]}, \"w\":[], \"t\":1}", "ok"},
      {"[1,[],0.5]", "ok"},
      {"[1,[]]", "invalid length 2, expected struct Leaf with 3 elements at line 1 column 6"},
      {"[]", "invalid length 0, expected struct Leaf with 3 elements at line 1 column 2"},
      {"[1,[],0.5,7]", "trailing characters at line 1 column 11"},
      {"[1,[],0.5,]", "trailing comma at line 1 column 11"},
      {"5", "invalid type: integer `5`, expected struct Leaf at line 1 column 1"},
      {"null", "invalid type: null, expected struct Leaf at line 1 column 4"},
      {"\"Leaf\"", "invalid type: string \"Leaf\", expected struct Leaf at line 1 column 6"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\":-1,\"w\":[],\"t\":0.5}", "invalid value: integer `-1`, expected u32 at line 1 column 7"},
      {"{\"a\":1.0,\"w\":[],\"t\":0.5}", "invalid type: floating point `1.0`, expected u32 at line 1 column 8"},
      {"{\"a\":1,\"w\":[null],\"t\":0.5}", "invalid type: null, expected f32 at line 1 column 16"},
      {"{\"a\":1,\"w\":{},\"t\":0.5}", "invalid type: map, expected a sequence at line 1 column 11"},
      {"{\"a\":1,\"w\":[],\"t\":null}", "invalid type: null, expected f32 at line 1 column 22"},
      {"{\"a\":1,\"w\":[],\"t\":0.5,}", "trailing comma at line 1 column 23"},
      {"{\"a\":1 \"w\":[],\"t\":0.5}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1,\"w\":[],\"t\":0.5} x", "trailing characters at line 1 column 24"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Leaf>(c.text), c.error) << c.text;
}

// One member of an otherwise complete Sample replaced by the given JSON text.
std::string sample_with(std::string_view name, std::string_view value) {
  std::string text = write(Sample{});
  // The quotes and colon keep a short name from matching inside a longer one, such as s in
  // "words". The name must be a field of Sample, since a failed search is not handled.
  const std::string key = "\"" + std::string(name) + "\":";
  const auto at = text.find(key) + key.size();
  // The old value ends at the next comma followed by a quote. This works because no value of a
  // default Sample contains that pair. The last member has none after it, so its value ends before
  // the closing brace. With n and -1 the text starts {"n":-1,"x":0.0.
  const auto end = text.find(",\"", at);
  text.replace(at, (end == std::string::npos ? text.size() - 1 : end) - at, value);
  return text;
}

// Leaves out the position, which would depend on where the replaced member stands; "ok" passes
// through unchanged.
std::string message_only(std::string text) {
  const auto at = text.find(" at line ");
  return at == std::string::npos ? text : text.substr(0, at);
}

TEST(RecordIo, ValueKindTable) {
  const struct {
    const char* field;
    const char* value;
    const char* error;
  } cases[] = {
      {"n", "-1", "invalid value: integer `-1`, expected usize"},
      {"n", "6.0", "invalid type: floating point `6.0`, expected usize"},
      {"x", "1", "ok"},
      {"x", "null", "invalid type: null, expected f64"},
      {"flag", "1", "invalid type: integer `1`, expected a boolean"},
      {"s", "5", "invalid type: integer `5`, expected a string"},
      {"m", "[1,-1,0]", "ok"},
      {"m", "[128]", "invalid value: integer `128`, expected i8"},
      {"m", "[-129]", "invalid value: integer `-129`, expected i8"},
      {"pairs", "[[3]]", "invalid length 1, expected a tuple of size 2"},
      {"pairs", "[[3,4,5]]", "trailing characters"},
      {"pairs", "[[1,-2]]", "invalid value: integer `-2`, expected usize"},
      {"pairs", "[3]", "invalid type: integer `3`, expected a tuple of size 2"},
      {"words", "[[1,-1]]", "invalid value: integer `-1`, expected u64"},
      {"words", "[[18446744073709551615]]", "ok"},
      {"maybe", "null", "ok"},
      {"maybe", "nul}", "expected ident"},
      {"maybe", "3", "invalid type: integer `3`, expected struct Leaf"},
      {"leaves", "[1]", "invalid type: integer `1`, expected struct Leaf"},
      {"leaves", "{}", "invalid type: map, expected a sequence"},
      {"table", "[]", "invalid type: sequence, expected a map"},
      {"table", "[{}]", "invalid type: sequence, expected a map"},
      {"table", "{\"x\":1}", "invalid value: expected key to be a number in quotes"},
      {"table", "{\"1\":\"a\"}", "invalid type: string \"a\", expected f64"},
      {"small", "256", "invalid value: integer `256`, expected u8"},
      {"small", "-1", "invalid value: integer `-1`, expected u8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_only(error_of<Sample>(sample_with(c.field, c.value))), c.error) << c.field << " " << c.value;
  }
  Sample s;
  // A repeated map key is no error, unlike a repeated field: the later value 2.0 replaces 1.0.
  ASSERT_EQ(read(sample_with("table", "{\"5\":1.0,\"-2\":3,\"5\":2.0}"), s), "ok");
  EXPECT_EQ(s.table, (std::unordered_map<std::int64_t, double>{{5, 2.0}, {-2, 3.0}}));
}

TEST(RecordIo, NotesWhereTheFirstNonFiniteValueWas) {
  Sample s = sample();
  s.leaves[1].w[1] = std::numeric_limits<float>::infinity();
  // Written after leaves in declaration order, so this NaN must not replace the path already
  // noted.
  s.table[3] = std::nan("");
  JsonWriter w;
  RecordWriter c(w);
  write_record(c, s);
  EXPECT_TRUE(c.non_finite());
  EXPECT_EQ(c.non_finite_path(), "leaves[1].w[1]");

  Sample t = sample();
  t.x = -std::numeric_limits<double>::infinity();
  JsonWriter w2;
  RecordWriter c2(w2);
  write_record(c2, t);
  // A field of the outermost record is named without any prefix, and negative infinity counts as
  // well.
  EXPECT_EQ(c2.non_finite_path(), "x");

  JsonWriter w3;
  RecordWriter c3(w3);
  write_record(c3, sample());
  EXPECT_FALSE(c3.non_finite());
  EXPECT_EQ(c3.non_finite_path(), "");
}

}  // namespace
}  // namespace quorvel
