/*
 * Pins the JSON text of nested model records and the exact errors for malformed input. Fixtures
 * are turned into text by write and parsed by read, which hands back a status together with the
 * value. Most error cases start from a correct text, split into members, changed in one place and
 * joined again as an object or an array. The order of the members therefore matters: the array
 * form is read by position, and of several missing fields the first in record order is named.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "json_test_text.h"
#include "model/file/file_records.h"

namespace quorvel {
namespace {

// T needs a record_io::write_value overload for the natural encoding. The writer lives for one
// call, so no output carries over between checks.
template <class T>
std::string write(const T& value) {
  JsonWriter w;
  RecordWriter c(w);
  record_io::write_value(c, value, Encoding::natural);
  return w.take();
}

// "ok" or the error text, and the value read.
template <class T>
std::pair<std::string, T> read(std::string_view text) {
  // T must be default constructible. After an error a fresh T is returned rather than the
  // half-filled value, so callers that compare only the second member see a mismatch unless they
  // expect a default record.
  T value{};
  JsonReader r(text);
  try {
    record_io::read_value(r, value, Encoding::natural);
    r.end_document();
    return {"ok", std::move(value)};
  } catch (const JsonError& e) {
    return {e.text(), T{}};
  }
}

// Cuts the position off so that tables of long documents can compare the message alone. Text
// without a position, such as "ok", comes back unchanged.
std::string message_only(const std::string& text) {
  const auto at = text.find(" at line ");
  return at == std::string::npos ? text : text.substr(0, at);
}

// Sets neither the second and third feature nor the strides. Their defaults are part of the
// expected text: 4294967295 for the features and 0 for the strides.
CatLookup lookup() {
  CatLookup l;
  l.feature = 3;
  l.bin_values = {0.5, -1.25};
  l.default_value = 0.1;
  l.is_numeric = true;
  l.n_coarse_bins = 4;
  return l;
}

// Three nodes: a root split on feature 2 and two leaves; node 2 carries a lookup.
DecisionTree small_tree() {
  // The per-node vectors have three entries, and the oblique features and weights have two per
  // node, hence six. The ramp and leaf pair vectors stay empty, so that empty lists are written as
  // well. Changing a value here means changing kSmallTree too.
  DecisionTree t;
  t.split_features = {2, kLeafFeature, kLeafFeature};
  t.split_bins = {7, 0, 0};
  t.values = {0.0, -0.5, 0.25};
  t.left_children = {1, 0, 0};
  t.right_children = {2, 0, 0};
  t.missing_goes_left = {true, false, true};
  t.is_oblique_split = {false, false, false};
  t.is_cat_split = {false, false, false};
  // The largest 64-bit value checks that masks pass through the text as whole integers; a double
  // could not hold it exactly.
  t.cat_left_masks = {{}, {}, {18446744073709551615ULL}};
  t.oblique_features = {kNoFeature, kNoFeature, kNoFeature, kNoFeature, kNoFeature, kNoFeature};
  // As a float, 0.1f has to appear as 0.1 in the text. Widened to double first, it would show the
  // extra digits of its rounding error.
  t.oblique_weights = {0.1f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  t.oblique_thresholds = {0.0f, 0.0f, 0.0f};
  t.cat_lookups = {std::nullopt, std::nullopt, lookup()};
  t.ramp_k = 2;
  t.quad_pairs = {{1, 4}};
  t.quad_n_interactions = 1;
  t.quad_slopes = {0.0, 0.5, 1.0};
  t.node_h_sum = {10.0, 4.0, 6.0};
  t.node_count = {10, 4, 6};
  t.cat_pair_feat2 = {kNoFeature, kNoFeature, kNoFeature};
  t.cat_pair_bucket_map_a = {{}, {}, {}};
  t.cat_pair_bucket_map_b = {{}, {}, {}};
  t.cat_pair_cell_mask = {0, 0, 0};
  t.cat_pair_k_buckets = {0, 0, 0};
  return t;
}

// Exact bytes expected for small_tree, without blanks and with 28 members in record order. The
// tests below also use it as the source of their variants, so its order decides which value lands
// at which place in the array form.
constexpr const char* kSmallTree =
    "{\"split_features\":[2,4294967295,4294967295],\"split_bins\":[7,0,0],\"values\":[0.0,-0.5,0.25],"
    "\"left_children\":[1,0,0],\"right_children\":[2,0,0],\"missing_goes_left\":[true,false,true],"
    "\"is_oblique_split\":[false,false,false],\"is_cat_split\":[false,false,false],"
    "\"cat_left_masks\":[[],[],[18446744073709551615]],"
    "\"oblique_features\":[4294967295,4294967295,4294967295,4294967295,4294967295,4294967295],"
    "\"oblique_weights\":[0.1,0.0,0.0,0.0,0.0,0.0],\"oblique_thresholds\":[0.0,0.0,0.0],"
    "\"cat_lookups\":[null,null,{\"feature\":3,\"feature2\":4294967295,\"feature3\":4294967295,"
    "\"bin_values\":[0.5,-1.25],\"default_value\":0.1,\"is_numeric\":true,\"n_coarse_bins\":4,"
    "\"pair_stride\":0,\"triple_stride\":0}],"
    "\"ramp_slopes\":[],\"ramp_features\":[],\"ramp_k\":2,\"leaf_pair_slopes\":[],\"leaf_pair_features\":[],"
    "\"quad_slopes\":[0.0,0.5,1.0],\"quad_pairs\":[[1,4]],\"quad_n_interactions\":1,"
    "\"node_h_sum\":[10.0,4.0,6.0],\"node_count\":[10,4,6],\"cat_pair_feat2\":[4294967295,4294967295,4294967295],"
    "\"cat_pair_bucket_map_a\":[[],[],[]],\"cat_pair_bucket_map_b\":[[],[],[]],\"cat_pair_cell_mask\":[0,0,0],"
    "\"cat_pair_k_buckets\":[0,0,0]}";

using testing::array_of;
using testing::members;
using testing::object_of;

// The testing:: qualifier is needed: the bare name would find this function first and call it
// again without end. The same holds for the helper below.
std::string without(const testing::Members& m, const std::vector<std::string>& keys) {
  return object_of(testing::without(m, keys));
}

std::string with(const testing::Members& m, const std::string& key, const std::string& value) {
  return object_of(testing::with(m, key, value));
}

// Compares the written bytes first, then reads the same tree from its object form, from reordered
// members and from the array form.
TEST(NestedRecords, TreeWritesAndReadsInEveryForm) {
  const DecisionTree tree = small_tree();
  ASSERT_EQ(write(tree), kSmallTree);
  auto [status, back] = read<DecisionTree>(kSmallTree);
  ASSERT_EQ(status, "ok");
  EXPECT_EQ(back, tree);

  auto m = members(kSmallTree);
  ASSERT_EQ(m.size(), 28u);
  // Reversed members show that the object form goes by name and not by place. The extra member
  // holds nested lists, objects and a null, so skipping an unknown field must step over its whole
  // value.
  auto reversed = m;
  std::reverse(reversed.begin(), reversed.end());
  reversed.insert(reversed.begin() + 5, {"extra", "{\"a\":[1,{\"b\":[]}],\"c\":null}"});
  EXPECT_EQ(read<DecisionTree>(object_of(reversed)).second, tree);
  EXPECT_EQ(read<DecisionTree>(array_of(m)).second, tree);
  // A lookup in array form reads like its object form.
  EXPECT_EQ(read<DecisionTree>(with(m, "cat_lookups", "[null,null,[3,4294967295,4294967295,[0.5,-1.25],0.1,true,4,0,0]]"))
                .second,
            tree);
  EXPECT_EQ(read<std::vector<DecisionTree>>("[]").first, "ok");
}

TEST(NestedRecords, TreeMessageTable) {
  const auto m = members(kSmallTree);
  // One element short of the record: 27 of 28.
  auto short_array = m;
  short_array.pop_back();
  // The second case replaces the first element: the text after the first "]," is kept and [[]] put
  // before it, so a list stands where a u32 belongs. With node_count and values both gone, values
  // is named because it comes earlier in the record. A tuple that is too short reports its length,
  // while one that is too long reports trailing characters.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {array_of(short_array), "invalid length 27, expected struct DecisionTree with 28 elements"},
      {"[[[]]," + array_of(m).substr(array_of(m).find("],") + 2), "invalid type: sequence, expected u32"},
      {array_of(m).replace(array_of(m).size() - 1, 1, ",[]]"), "trailing characters"},
      {without(m, {"cat_pair_k_buckets"}), "missing field `cat_pair_k_buckets`"},
      {without(m, {"node_count", "values"}), "missing field `values`"},
      {object_of(m).insert(1, "\"ramp_k\":1,"), "duplicate field `ramp_k`"},
      {with(m, "split_features", "[-1,0,0]"), "invalid value: integer `-1`, expected u32"},
      {with(m, "split_bins", "[65536,0,0]"), "invalid value: integer `65536`, expected u16"},
      {with(m, "values", "[null,0,0]"), "invalid type: null, expected f64"},
      {with(m, "ramp_k", "null"), "invalid type: null, expected usize"},
      {with(m, "ramp_k", "2.0"), "invalid type: floating point `2.0`, expected usize"},
      {with(m, "quad_pairs", "[[3]]"), "invalid length 1, expected a tuple of size 2"},
      {with(m, "quad_pairs", "[[3,4,5]]"), "trailing characters"},
      {with(m, "cat_left_masks", "[[-1]]"), "invalid value: integer `-1`, expected u64"},
      {with(m, "cat_pair_cell_mask", "[1.5]"), "invalid type: floating point `1.5`, expected u64"},
      {with(m, "cat_pair_k_buckets", "[256]"), "invalid value: integer `256`, expected u8"},
      {with(m, "oblique_weights", "[null]"), "invalid type: null, expected f32"},
      {with(m, "missing_goes_left", "[1]"), "invalid type: integer `1`, expected a boolean"},
      {with(m, "cat_lookups", "[\"x\"]"), "invalid type: string \"x\", expected struct CatLookup"},
      {with(m, "cat_lookups", "[nul]"), "expected ident"},
      {with(m, "cat_lookups", "[[1,2,3,[],0.5,true,1,1]]"), "invalid length 8, expected struct CatLookup with 9 elements"},
      {with(m, "cat_lookups", "[{\"feature\":1,\"feature2\":-1}]"), "invalid value: integer `-1`, expected u32"},
      {with(m, "cat_lookups",
            "[{\"feature\":1,\"bin_values\":[],\"default_value\":0,\"n_coarse_bins\":0,\"pair_stride\":0,"
            "\"triple_stride\":0}]"),
       "missing field `feature2`"},
      {with(m, "cat_lookups", "[{\"default_value\":null}]"), "invalid type: null, expected f64"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_only(read<DecisionTree>(c.text).first), c.error) << c.text;
  // Columns count the bytes consumed. The brace is refused before it is taken, giving 0, while the
  // 1 in the next check is read first, giving 2.
  EXPECT_EQ(read<std::vector<DecisionTree>>("{}").first, "invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_EQ(read<std::vector<DecisionTree>>("[1]").first,
            "invalid type: integer `1`, expected struct DecisionTree at line 1 column 2");
  // The duplicate is reported just after the repeated name, before its value is read.
  const std::string twice = object_of(m).insert(1, "\"ramp_k\":1,");
  // The inserted member is 11 bytes long and starts at offset 1, so a search from offset 12 skips
  // it and finds the original name. Adding 8, the length of the name with its quotes, gives the
  // column of the closing quote.
  EXPECT_EQ(read<DecisionTree>(twice).first,
            "duplicate field `ramp_k` at line 1 column " + std::to_string(twice.find("\"ramp_k\"", 12) + 8));

  // Single-precision values: integers convert, decimals round to the nearest single.
  auto [status, tree] = read<DecisionTree>(with(m, "oblique_weights", "[1,0.1,3e38,0,0,0]"));
  ASSERT_EQ(status, "ok");
  // 3e38 lies just below the largest single-precision value, about 3.4e38, and has to stay finite.
  EXPECT_EQ(tree.oblique_weights, (std::vector<float>{1.0f, 0.1f, 3e38f, 0, 0, 0}));
}

// The parts have to agree with one another. Feature 1 has the codes 65535 and 3 and one
// non-missing value, so the sparse index lists row 1 with code 3. Feature 0 has no missing values
// and takes no entries, which makes the offsets 0, 0, 1. Since the index is rebuilt from the codes
// on writing, a fixture that disagrees would not come back equal.
BinnedData small_binned() {
  BinnedData b;
  b.n_features = 2;
  b.n_rows = 2;
  b.bin_indices = {0, 1, 65535, 3};
  b.bin_edges = {{0.5}, {1.0, 2.0, 3.0}};
  b.is_categorical = {false, true};
  b.feature_has_missing = {false, true};
  b.feature_non_missing_count = {2, 1};
  b.non_missing_offsets = {0, 0, 1};
  b.non_missing_row_indices = {1};
  b.non_missing_bin_values = {3};
  b.cll_hash_bins = {0, 0, 65535, 3};
  b.cll_is_categorical = {false, true};
  b.cll_n_bins = {0, 4};
  b.n_raw_features = 1;
  b.virtual_first_id = 1;
  b.virtual_defs = {VirtualFeatureDef{vfd::HingePos{0, 0.5}}};
  b.split_pessimism = 0.25;
  b.signal_gate = 0.5;
  return b;
}

TEST(NestedRecords, BinnedDataFormsAndMessages) {
  const BinnedData b = small_binned();
  const std::string text = write(b);
  // Fields that small_binned leaves unset, such as cat_prototype_bins, are written with their zero
  // defaults and not left out.
  EXPECT_EQ(text,
            "{\"bin_indices\":[0,1,65535,3],\"bin_edges\":[[0.5],[1.0,2.0,3.0]],\"n_features\":2,\"n_rows\":2,"
            "\"is_categorical\":[false,true],\"feature_has_missing\":[false,true],\"feature_non_missing_count\":[2,1],"
            "\"non_missing_offsets\":[0,0,1],\"non_missing_row_indices\":[1],\"non_missing_bin_values\":[3],"
            "\"cll_hash_bins\":[0,0,65535,3],\"cll_is_categorical\":[false,true],\"cll_n_bins\":[0,4],"
            "\"n_raw_features\":1,\"virtual_first_id\":1,\"virtual_defs\":[{\"HingePos\":{\"i\":0,\"threshold\":0.5}}],"
            "\"split_pessimism\":0.25,\"cat_prototype_bins\":0,\"cat_audit_strength\":0.0,"
            "\"split_contrast_penalty\":0.0,\"signal_gate\":0.5}");
  EXPECT_EQ(read<BinnedData>(text).second, b);
  const auto m = members(text);
  auto reversed = m;
  std::reverse(reversed.begin(), reversed.end());
  reversed.emplace_back("not_a_field", "[[{}]]");
  EXPECT_EQ(read<BinnedData>(object_of(reversed)).second, b);

  // signal_gate, the last field, may be missing and then reads as 0.0. That holds for an object
  // without the name and for an array of 20 elements, so a 20-element array is no length error
  // although the message for shorter ones speaks of 21.
  BinnedData no_gate = b;
  no_gate.signal_gate = 0.0;
  EXPECT_EQ(read<BinnedData>(without(m, {"signal_gate"})).second, no_gate);
  auto twenty = m;
  twenty.pop_back();
  EXPECT_EQ(read<BinnedData>(array_of(twenty)).second, no_gate);
  auto five = m;
  five.resize(5);

  // A default record has the largest 64-bit value as virtual_first_id, which must survive the text
  // unchanged and not turn into a rounded or negative number.
  BinnedData fresh;
  const auto [status, fresh_back] = read<BinnedData>(write(fresh));
  ASSERT_EQ(status, "ok");
  EXPECT_EQ(fresh_back.virtual_first_id, 18446744073709551615ULL);
  EXPECT_NE(write(fresh).find("\"virtual_first_id\":18446744073709551615,\"virtual_defs\":[]"), std::string::npos);

  // n_rows and bin_edges are both removed in the first case, and bin_edges is named because it
  // stands earlier in the record. The fourth case adds a 22nd element to a complete array.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {without(m, {"n_rows", "bin_edges"}), "missing field `bin_edges`"},
      {object_of(m).insert(1, "\"n_rows\":2,"), "duplicate field `n_rows`"},
      {array_of(five), "invalid length 5, expected struct BinnedData with 21 elements"},
      {array_of(m).insert(array_of(m).size() - 1, ",0"), "trailing characters"},
      {with(m, "bin_indices", "[65536]"), "invalid value: integer `65536`, expected u16"},
      {with(m, "non_missing_bin_values", "[65536]"), "invalid value: integer `65536`, expected u16"},
      {with(m, "n_rows", "1.0"), "invalid type: floating point `1.0`, expected usize"},
      {with(m, "cll_n_bins", "[-1]"), "invalid value: integer `-1`, expected usize"},
      {with(m, "split_pessimism", "null"), "invalid type: null, expected f64"},
      {"true", "invalid type: boolean `true`, expected struct BinnedData"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_only(read<BinnedData>(c.text).first), c.error) << c.text;
  // For an optional record null is a valid value. A text that ends inside the word reports the end
  // of input, whereas in the tree table a wrong byte after "nul" gives "expected ident".
  EXPECT_EQ(read<std::optional<BinnedData>>("null").first, "ok");
  EXPECT_EQ(message_only(read<std::optional<BinnedData>>("nul").first), "EOF while parsing a value");
}

using Defs = std::vector<VirtualFeatureDef>;

TEST(NestedRecords, VirtualFeatureDefinitions) {
  // Identity is written as a bare number under its name, the other kinds as an object of named
  // fields. CatMeanBy and CatDevBy use different names for similar data: values and default
  // against means and default_mean. Both empty and filled lists appear.
  const Defs defs = {
      VirtualFeatureDef{vfd::Identity{3}},
      VirtualFeatureDef{vfd::Ratio{1, 2, 0.001}},
      VirtualFeatureDef{vfd::CatMeanBy{0, 3, {}, {}, 0.25}},
      VirtualFeatureDef{vfd::CatDevBy{1, 2, {1.0, 2.0}, {0.5, -0.5}, 0.0}},
      VirtualFeatureDef{vfd::Walsh3{0, 0.5, 1, -1.0, 2, 2.5}},
      VirtualFeatureDef{vfd::Square{4}},
  };
  const std::string text = write(defs);
  EXPECT_EQ(text,
            "[{\"Identity\":3},{\"Ratio\":{\"i\":1,\"j\":2,\"eps_floor\":0.001}},"
            "{\"CatMeanBy\":{\"num_i\":0,\"cat_j\":3,\"levels\":[],\"values\":[],\"default\":0.25}},"
            "{\"CatDevBy\":{\"num_i\":1,\"cat_j\":2,\"levels\":[1.0,2.0],\"means\":[0.5,-0.5],\"default_mean\":0.0}},"
            "{\"Walsh3\":{\"i\":0,\"threshold_i\":0.5,\"j\":1,\"threshold_j\":-1.0,\"k\":2,\"threshold_k\":2.5}},"
            "{\"Square\":{\"i\":4}}]");
  EXPECT_EQ(read<Defs>(text).second, defs);
  // One definition in two more spellings: fields by position, and fields in another order with
  // blanks and an unknown member x, which is skipped.
  const Defs ratio = {VirtualFeatureDef{vfd::Ratio{1, 2, 0.001}}};
  EXPECT_EQ(read<Defs>("[{\"Ratio\":[1,2,0.001]}]").second, ratio);
  EXPECT_EQ(read<Defs>("[ { \"Ratio\" : {\"eps_floor\":0.001,\"j\":2,\"x\":[1],\"i\":1} } ]").second, ratio);
  EXPECT_EQ(read<Defs>("[{\"Identity\":7}]").second, (Defs{VirtualFeatureDef{vfd::Identity{7}}}));

  // Names as the message lists them, in this order. Adding or moving a kind changes this text, and
  // the spelling is case-sensitive, so walsh2 is unknown.
  const std::string all_names =
      "one of `Identity`, `Ratio`, `Diff`, `Product`, `HingePos`, `HingeNeg`, `GatedAbove`, `GatedBelow`, "
      "`CatMeanBy`, `CatDevBy`, `CatStdBy`, `Log1p`, `SqrtAbs`, `Square`, `Walsh2`, `Walsh3`";
  // The full text with its column is compared here. A missing field is known at the closing brace:
  // for Ratio that is byte 23. A repeated field is reported right after its second name, at byte
  // 19 for Diff. An object with two kinds stops after the first one's value, at column 22, before
  // the comma is taken. CatDevBy given values and default skips both as unknown and then misses
  // means.
  const struct {
    const char* text;
    std::string error;
  } cases[] = {
      {"[{\"Identity\":-1}]", "invalid value: integer `-1`, expected u32 at line 1 column 15"},
      {"[{\"Ratio\":{\"i\":1,\"j\":2}}]", "missing field `eps_floor` at line 1 column 23"},
      {"[{\"Ratio\":[1,2]}]", "invalid length 2, expected struct variant VirtualFeatureDef::Ratio with 3 elements at line 1 column 15"},
      {"[{\"Square\":[]}]", "invalid length 0, expected struct variant VirtualFeatureDef::Square with 1 element at line 1 column 13"},
      {"[{\"Diff\":{\"i\":1,\"i\":2,\"j\":3}}]", "duplicate field `i` at line 1 column 19"},
      {"[{\"Diff\":{\"i\":1,\"j\":2,\"eps_floor\":5}}]", "ok"},
      {"[\"Walsh2\"]", "invalid type: unit variant, expected struct variant at line 1 column 10"},
      {"[\"Identity\"]", "invalid type: unit variant, expected newtype variant at line 1 column 12"},
      {"[\"walsh2\"]", "unknown variant `walsh2`, expected " + all_names + " at line 1 column 9"},
      {"[{\"walsh2\":{}}]", "unknown variant `walsh2`, expected " + all_names + " at line 1 column 10"},
      {"[{\"Walsh2\":5}]", "invalid type: integer `5`, expected struct variant VirtualFeatureDef::Walsh2 at line 1 column 12"},
      {"[{\"Diff\":{\"i\":0,\"j\":1},\"Product\":{\"i\":0,\"j\":1}}]", "expected value at line 1 column 22"},
      {"[{\"Diff\":{\"i\":0,\"j\":1}", "EOF while parsing an object at line 1 column 22"},
      {"[{}]", "expected value at line 1 column 3"},
      {"[{5:1}]", "key must be a string at line 1 column 3"},
      {"[null]", "expected value at line 1 column 2"},
      {"[3]", "expected value at line 1 column 2"},
      {"[{\"Diff\" {}}]", "expected `:` at line 1 column 10"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"[{\"CatDevBy\":{\"num_i\":0,\"cat_j\":1,\"levels\":[],\"values\":[],\"default\":0}}]",
       "missing field `means` at line 1 column 70"},
      {"[{\"HingePos\":{\"i\":0,\"threshold\":null}}]", "invalid type: null, expected f64 at line 1 column 36"},
  };
  for (const auto& c : cases) EXPECT_EQ(read<Defs>(c.text).first, c.error) << c.text;
}

// Covers an empty record and then one value from an array with blanks and from reordered members,
// where the integer 1 reads as 1.0. A short array is reported at its closing bracket, column 9,
// and a surplus element at its first byte, column 12.
TEST(NestedRecords, VerticalPrior) {
  const VerticalPrior empty;
  EXPECT_EQ(write(empty), "{\"mean\":0.0,\"edges\":[],\"effects\":[]}");
  EXPECT_EQ(read<VerticalPrior>(write(empty)).second, empty);
  const VerticalPrior p{0.5, {{1.0}}, {{0.1, 0.2, 0.3}}};
  EXPECT_EQ(read<VerticalPrior>("[0.5, [[1.0]], [[0.1, 0.2, 0.3]]]").second, p);
  EXPECT_EQ(read<VerticalPrior>("{\"effects\":[[0.1,0.2,0.3]],\"mean\":0.5,\"x\":{},\"edges\":[[1]]}").second, p);
  EXPECT_EQ(read<VerticalPrior>("[0.5, []]").first,
            "invalid length 2, expected struct VerticalPrior with 3 elements at line 1 column 9");
  EXPECT_EQ(read<VerticalPrior>("null").first, "invalid type: null, expected struct VerticalPrior at line 1 column 4");
  EXPECT_EQ(read<VerticalPrior>("[0.5,[],[],1]").first, "trailing characters at line 1 column 12");
}

TEST(NestedRecords, FoldEvidenceTables) {
  // 77 is listed before 5, yet the text has 5 first, so the order of the output does not follow
  // the order of this list. An entry is a pair written as a two-element array, without field
  // names.
  const CfeTable table = {{77, CfeEntry{12.0, {3.5, 8.5}}}, {5, CfeEntry{2.0, {}}}};
  EXPECT_EQ(write(table), "{\"5\":[2.0,[]],\"77\":[12.0,[3.5,8.5]]}");
  EXPECT_EQ(read<CfeTable>(write(table)).second, table);
  // Keys are written as signed integers.
  const CfeTable big = {{18446744073709551615ULL, CfeEntry{1.0, {}}}};
  // The largest 64-bit key has the same bits as -1 and is written that way. Reading must convert
  // it back, or large keys would be lost.
  EXPECT_EQ(write(big), "{\"-1\":[1.0,[]]}");
  EXPECT_EQ(read<CfeTable>(write(big)).second, big);
  EXPECT_EQ(read<CfeTable>("{\"1\":[3.0]}").first, "invalid length 1, expected a tuple of size 2 at line 1 column 10");
  EXPECT_EQ(message_only(read<CfeTable>("{\"1\":[3.0,[],1]}").first), "trailing characters");
  EXPECT_EQ(message_only(read<CfeTable>("{\"1\":3}").first), "invalid type: integer `3`, expected a tuple of size 2");
  // A repeated key is no error in a table, unlike a repeated field of a record: the later entry
  // replaces the earlier one as a whole, so the list 1, 2 is gone.
  EXPECT_EQ(read<CfeTable>("{\"1\":[3,[1,2]],\"1\":[4,[]]}").second, (CfeTable{{1, CfeEntry{4.0, {}}}}));
}

}  // namespace
}  // namespace quorvel
