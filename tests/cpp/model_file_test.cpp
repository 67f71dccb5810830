/*
 * Pins down how a QuorvelModel becomes JSON text and is read back, in memory through
 * serialize_model and parse_model_document and on disk through save_model_file and
 * load_model_file. The usual path starts from trained_model(), changes one thing in the record or
 * in its text, and compares the reloaded record or the exact error message. Text edits run
 * document(), then model_members(), then a change to the member list, then object_of or array_of
 * and snapshot_of, and load_error() turns the result into one comparable string. The disk tests
 * work in a folder of their own that is set up and removed around each test. The last part repeats
 * the save and load checks on a document of many megabytes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "json_test_text.h"
#include "model/file/model_file.h"
#include "model/model_record.h"
#include "test_data.h"
#include "tree/binning/binning.h"
#include "tree/growers/grow_depthwise.h"

#include <tbb/global_control.h>

namespace quorvel {
namespace {

using testing::array_of;
using testing::members;
using testing::object_of;

// A root split on `feature` with two leaves; the right leaf carries a lookup when asked.
DecisionTree stump(std::uint32_t feature, bool with_lookup) {
  // The three per-node arrays are assigned whole, root first, so index 0 is the root and 1 and 2
  // are its leaves. The numbers agree with each other: the leaf counts 5 and 7 add up to the
  // root's 12, and so do the hessian sums. The value 1.0 / 3.0 has no short decimal form, so it
  // shows whether doubles survive the text exactly.
  TreeNodes nodes;
  push_leaf_node(nodes);
  set_node_split(nodes, 0, feature, 2, 0.1, false, false, {kNoFeature, kNoFeature}, {0.0f, 0.0f}, 0.0f, false, {});
  nodes.values = {0.1, -0.75, 1.0 / 3.0};
  nodes.node_h_sum = {12.0, 5.0, 7.0};
  nodes.node_count = {12, 5, 7};
  // The key 2 is the index of the right leaf. The lookup names feature 2 whatever `feature` is, so
  // a caller that asks for one should also split on 2, as trained_model() does.
  if (with_lookup) {
    CatLookup l;
    l.feature = 2;
    l.bin_values = {0.5, -1.25, 2e-9};
    l.default_value = 0.1;
    nodes.cat_lookups[2] = l;
  }
  return into_decision_tree(std::move(nodes));
}

// A model as a fit leaves it: options, trees, binned data and the learned tables.
QuorvelModel trained_model() {
  // The values sit at the edges of their types or differ from what a reader would fill in by
  // default, so a lost or narrowed field shows up in a comparison. For example, the seed is the
  // largest 64-bit unsigned number, which a reader going through a double would round, and
  // 4294967295 is the largest 32-bit one.
  QuorvelModel m;
  m.task = "regression";
  m.grow_policy = "depthwise";
  m.eval_metric = "auto";
  m.phase_schedule = "0.5:0.1,0.8:0.2";
  m.residual_focus_mode = "full";
  m.max_depth = 6;
  m.learning_rate = 0.1;
  m.base_score = -0.3;
  m.seed = 18446744073709551615ULL;
  m.monotone_constraints = {-1, 0, 1};
  m.cat_features = {false, false, true};
  m.feature_view_groups = {0, 4294967295u};
  m.jit_catpair_k_buckets = 7;
  m.cfe_counter = false;
  m.vertical_init = true;
  m.vertical_prior = VerticalPrior{0.5, {{1.0}, {}}, {{0.1, 0.2, 0.3}, {0.0}}};
  // Gives 30 rows by 3 features, so the binned data holds 90 bin indices. Tests that quote 90 or
  // 89 entries, or a limit of 3 features, depend on these sizes.
  const auto x = testing::random_matrix(30, 3, 9, 0.2, -5.0, 5.0, {false, false, true}, 4);
  m.binned = build_binned_data(x.values.data(), x.n_rows, x.n_features, 8, m.cat_features, 0);
  m.n_features = 3;
  m.trees = {stump(0, false), stump(2, true)};
  // One weight for each of the two trees. Tests that drop or add trees change this list along with
  // them.
  m.dart_tree_weights = {1.0, 0.5};
  m.val_losses = {0.5, 0.25};
  m.best_round = 2;
  m.tree_in_sample = {{18446744073709551615ULL}, {5}};
  // Holds one map per feature, two of them empty. The keys are given as 3 then -7, while the
  // document lists -7 first, so the expected text does not follow the order used here.
  m.cat_offset_maps = {{}, {}, {{3, 0.5}, {-7, 1.0}}};
  // Columns 0 and 1 are raw, column 2 the product (the encodings have no outputs).
  m.cfe_tuples = {{0, 1}};
  m.cfe_tables = {{{77, CfeEntry{12.0, {3.5, 8.5}}}, {5, CfeEntry{2.0, {}}}}};
  m.ordered_ctr_pair_maps = {{{-9, 0.125}}};
  m.numeric_interaction_pairs = {{0, 1}};
  m.numeric_interaction_edges = {{-1.0, 0.0, 1.5}};
  return m;
}

// The first field in which two records differ, or "" when they are equal.
std::string first_difference(const QuorvelModel& a, const QuorvelModel& b) {
  // The generic lambda is called once per field with a descriptor holding its name and member
  // pointer, so a field that joins the list is compared without a change here. Once `diff` is set,
  // the remaining fields are skipped and the first difference stays. Comparison is by ==, so a NaN
  // would count as different even from a copy of itself.
  std::string diff;
  for_each_field<QuorvelModel>([&](const auto& f) {
    if (diff.empty() && !(a.*(f.member) == b.*(f.member))) diff = std::string(f.name);
  });
  return diff;
}

std::string document(const QuorvelModel& m) {
  // A fatal assertion cannot be used in a function that returns a value, so a failed save is
  // recorded as a test failure and an empty string is returned in its place.
  auto doc = serialize_model(m);
  EXPECT_TRUE(doc.ok());
  return doc.ok() ? doc.value() : std::string();
}

// "ok" or the error message of reading `text`.
std::string load_error(std::string_view text) {
  // The second argument is the name that appears in error messages, as in "deserialize model
  // 'm.json': ". Folding success into "ok" lets a table hold good and bad outcomes in one string
  // column.
  auto r = parse_model_document(text, "m.json");
  return r.ok() ? "ok" : r.error().message;
}

// The model object of a document, split into its members.
testing::Members model_members(const std::string& doc) {
  // Cuts the fixed 28-character opening and the final brace, so `{"format_version":1,"model":{}}`
  // gives `{}`. The text must be in the form the writer produces; a document with reordered outer
  // members or extra spaces would be cut in the wrong places.
  const std::string prefix = "{\"format_version\":1,\"model\":";
  return members(doc.substr(prefix.size(), doc.size() - prefix.size() - 1));
}

std::string snapshot_of(const std::string& model) { return "{\"format_version\":1,\"model\":" + model + "}"; }

TEST(ModelFile, RoundTripIsExactAndByteIdentical) {
  const QuorvelModel m = trained_model();
  const std::string doc = document(m);
  // A search with rfind limited to position 0 is a starts-with test. Together with the ending
  // checked below, it fixes the field order at both ends and the absence of spaces.
  EXPECT_EQ(doc.rfind("{\"format_version\":1,\"model\":{\"max_depth\":6,\"learning_rate\":0.1,", 0), 0u);
  EXPECT_EQ(doc.substr(doc.size() - 2), "}}");
  EXPECT_NE(doc.find(",\"sumdiff_edges\":[]}}"), std::string::npos);
  EXPECT_NE(doc.find("\"monotone_constraints\":[-1,0,1]"), std::string::npos);
  EXPECT_NE(doc.find("\"seed\":18446744073709551615"), std::string::npos);
  // JSON object keys must be strings, so integer keys are quoted. The value 1.0 keeps its
  // fraction, which marks it as a floating point number.
  EXPECT_NE(doc.find("\"cat_offset_maps\":[{},{},{\"-7\":1.0,\"3\":0.5}]"), std::string::npos);
  // The same count appears in the "with 230 elements" messages and in the arithmetic of the
  // optional field test, so adding a field to the record means updating all of them.
  EXPECT_EQ(model_members(doc).size(), 230u);

  auto back = parse_model_document(doc, "m.json");
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(first_difference(back.value(), m), "");
  // Writing the reloaded record again must give the same bytes. This works independently of the
  // field comparison above, which relies on each type's == operator.
  EXPECT_EQ(document(back.value()), doc);
}

TEST(ModelFile, EveryFormReadsToTheSameRecord) {
  const QuorvelModel m = trained_model();
  const std::string doc = document(m);
  auto fields = model_members(doc);
  const std::string model_object = object_of(fields);
  auto reversed = fields;
  std::reverse(reversed.begin(), reversed.end());
  // The reader has to skip a member it does not know. The value nests arrays and objects and holds
  // a string containing a closing brace, so a skip that merely counted braces would stop too
  // early.
  reversed.insert(reversed.begin() + 7, {"not_a_field", "{\"a\":[1,[[]],{\"b\":null}],\"c\":\"}\"}"});
  // The forms are an object in reverse order with the unknown member, the record as an array of
  // values by position, the outer pair as an array, and the outer object with its members swapped,
  // an extra one and surrounding whitespace.
  const std::string forms[] = {
      snapshot_of(object_of(reversed)),
      snapshot_of(array_of(fields)),
      "[1," + model_object + "]",
      " {\"model\":" + model_object + ",\"extra\":[{}],\"format_version\":1}\n\t ",
  };
  for (const auto& text : forms) {
    auto back = parse_model_document(text, "m.json");
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(first_difference(back.value(), m), "");
  }
}

TEST(ModelFile, AbsentOptionalFieldsTakeTheirDefaults) {
  QuorvelModel m = trained_model();
  // There are 38 names here, so 230 - 38 = 192 members must remain.
  const std::vector<std::string> optional = {
      "vertical_init", "vertical_init_cycles", "vertical_prior", "verbose", "split_audit_fraction",
      "cat_prototype_bins", "cat_audit_strength", "split_contrast_penalty", "signal_gate", "supervised_bins",
      "fold_ordered", "cat_fold_evidence", "cfe_folds", "cfe_max_pairs", "cfe_max_triples", "cfe_max_quads",
      "cfe_dual_prior", "cfe_smooth", "cfe_counter", "cfe_aggmax", "cfe_demote_raw", "cfe_demote_min_card",
      "cfe_tuples", "cfe_tables", "cfe_prior", "cfe_residual_rounds", "cfe_resid_tables", "cfe_resid_prior",
      "cfe_n_out", "main_effect_interval", "main_effect_depth", "multiclass_pair_sequence",
      "residual_focus_alpha", "residual_focus_max_scale", "residual_focus_mode", "residual_focus_hessian_mode",
      "residual_focus_redescend_tau", "ordered_ctr_priors"};
  auto fields = testing::without(model_members(document(m)), optional);
  // Catches a misspelt name: it would match no member, nothing would be removed for it, and the
  // count would come out above 192.
  ASSERT_EQ(fields.size(), 192u);
  auto back = parse_model_document(snapshot_of(object_of(fields)), "m.json");
  ASSERT_TRUE(back.ok()) << back.error().message;
  const QuorvelModel& r = back.value();
  // An absent option reads as the zero of its kind, which the constructor's normalisation then
  // takes where the constructor would (0 cycles become 1, a smoothing of 0 becomes 1e-6).
  EXPECT_FALSE(r.vertical_init);
  EXPECT_EQ(r.vertical_init_cycles, 1u);
  EXPECT_TRUE(r.vertical_prior == VerticalPrior{});
  EXPECT_EQ(r.verbose, 0u);
  // These two flags read as true when absent, unlike vertical_init. The fixture sets cfe_counter
  // to false, so a true here can come only from the default.
  EXPECT_TRUE(r.cfe_counter);
  EXPECT_TRUE(r.cfe_aggmax);
  EXPECT_EQ(r.cfe_smooth, 1e-6);
  EXPECT_EQ(r.main_effect_depth, 1u);
  EXPECT_EQ(r.residual_focus_mode, "");
  EXPECT_TRUE(r.cfe_tables.empty());
  // Everything else is as written.
  EXPECT_TRUE(r.trees == m.trees);
  EXPECT_EQ(r.seed, m.seed);
}

TEST(ModelFile, CraftedDocumentTable) {
  const std::string doc = document(trained_model());
  const auto fields = model_members(doc);
  // Each helper changes one aspect of an otherwise valid document, so the error that comes back
  // belongs to that change and not to some other gap.
  const auto with = [&](const std::string& key, const std::string& value) {
    return snapshot_of(object_of(testing::with(fields, key, value)));
  };
  const auto without = [&](const std::vector<std::string>& keys) {
    return snapshot_of(object_of(testing::without(fields, keys)));
  };
  // Keeps the first n values as an array, where a field is known by its position alone. This makes
  // a record that ends early. With five values the expected message reports length 8, so the
  // reported number is not simply how many values were given.
  auto first = [&](std::size_t n) {
    testing::Members m(fields.begin(), fields.begin() + static_cast<std::ptrdiff_t>(n));
    return snapshot_of(array_of(m));
  };
  auto extra = fields;
  extra.emplace_back("x", "0");
  // Puts a second max_depth in front by dropping the opening brace of the full object. The error
  // column is the end of the repeated key: 28 for the outer opening, 15 for `{"max_depth":6,` and
  // 11 for the quoted name make 54.
  const std::string twice = snapshot_of("{\"max_depth\":6," + object_of(fields).substr(1));
  const std::string d = "deserialize model 'm.json': ";
  // Several rows fix which error wins. With two fields missing, the one earlier in the record is
  // named, whatever the order of removal. An unsupported version is reported only once the model
  // itself has been read: version 2 with a whole model gives the version message, while version 2
  // with a cut-down model gives the missing field. A bad format_version is reported before the
  // null model that follows it.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {snapshot_of("[5,0.3]"), d + "invalid length 2, expected struct QuorvelModel with 230 elements at line 1 column 35"},
      {first(5), d + "invalid length 8, expected struct QuorvelModel with 230 elements"},
      {first(218), d + "invalid length 218, expected struct QuorvelModel with 230 elements"},
      {snapshot_of(array_of(extra)), d + "trailing characters"},
      {snapshot_of(array_of(fields).insert(array_of(fields).size() - 1, ",")), d + "trailing comma"},
      {snapshot_of("{}"), d + "missing field `max_depth` at line 1 column 30"},
      {without({"seed", "max_depth"}), d + "missing field `max_depth`"},
      {without({"trees", "n_features"}), d + "missing field `trees`"},
      {without({"n_features"}), d + "missing field `n_features`"},
      {twice, d + "duplicate field `max_depth` at line 1 column 54"},
      {with("max_depth", "-1"), d + "invalid value: integer `-1`, expected usize"},
      {with("max_depth", "6.0"), d + "invalid type: floating point `6.0`, expected usize"},
      {with("seed", "-1"), d + "invalid value: integer `-1`, expected u64"},
      {with("jit_catpair_k_buckets", "256"), d + "invalid value: integer `256`, expected u8"},
      {with("complement_debias_mode", "1.5"), d + "invalid type: floating point `1.5`, expected u8"},
      {with("learning_rate", "null"), d + "invalid type: null, expected f64"},
      {with("honest", "1"), d + "invalid type: integer `1`, expected a boolean"},
      {with("task", "5"), d + "invalid type: integer `5`, expected a string"},
      {with("verbose", "true"), d + "invalid type: boolean `true`, expected usize"},
      {with("monotone_constraints", "[128]"), d + "invalid value: integer `128`, expected i8"},
      {with("feature_view_groups", "[4294967296]"), d + "invalid value: integer `4294967296`, expected u32"},
      {with("cat_features", "[0,1]"), d + "invalid type: integer `0`, expected a boolean"},
      {with("vertical_prior", "null"), d + "invalid type: null, expected struct VerticalPrior"},
      {with("residual_focus_alpha", "null"), d + "invalid type: null, expected f64"},
      {with("tree_in_sample", "[[-1]]"), d + "invalid value: integer `-1`, expected u64"},
      {with("ordered_ctr_pair_features", "[[1]]"), d + "invalid length 1, expected a tuple of size 2"},
      {with("ordered_ctr_triple_features", "[[1,2,3,4]]"), d + "trailing characters"},
      {with("cat_offset_maps", "[{\"a1\":1}]"), d + "invalid value: expected key to be a number in quotes"},
      {with("cat_offset_maps", "{}"), d + "invalid type: map, expected a sequence"},
      {with("cfe_tables", "[{\"1\":[3.0]}]"), d + "invalid length 1, expected a tuple of size 2"},
      {with("trees", "{}"), d + "invalid type: map, expected a sequence"},
      {with("trees", "[1]"), d + "invalid type: integer `1`, expected struct DecisionTree"},
      {with("binned", "nul"), d + "expected ident"},
      {with("binned", "5"), d + "invalid type: integer `5`, expected struct BinnedData"},
      {snapshot_of("null"), d + "invalid type: null, expected struct QuorvelModel at line 1 column 32"},
      {"[1]", d + "invalid length 1, expected struct ModelSnapshot with 2 elements at line 1 column 3"},
      {"{\"model\":" + object_of(fields) + "}", d + "missing field `format_version`"},
      {"{}", d + "missing field `format_version` at line 1 column 2"},
      {"{\"format_version\":4294967296,\"model\":null}", d + "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {doc + "x", d + "trailing characters at line 1 column " + std::to_string(doc.size() + 1)},
      {doc + "\n", "ok"},
      {"", d + "EOF while parsing a value at line 1 column 0"},
      {"{\"format_version\":2,\"model\":" + object_of(fields) + "}", "unsupported model format version 2 (expected 1)"},
      {"{\"format_version\":2,\"model\":{\"max_depth\":6}", d + "missing field `learning_rate`"},
  };
  for (const auto& c : cases) {
    const std::string got = load_error(c.text);
    // Positions are checked where the table gives them; elsewhere only the message.
    if (c.message.find(" at line ") == std::string::npos && got != "ok") {
      // Drops the position from the actual message before comparing. If the message has no
      // position, find returns npos and substr keeps the whole text, as with the unsupported
      // version message. The failure output is cut to 200 characters because a full document is
      // very long.
      EXPECT_EQ(got.substr(0, got.find(" at line ")), c.message) << c.text.substr(0, 200);
    } else {
      EXPECT_EQ(got, c.message) << c.text.substr(0, 200);
    }
  }
}

TEST(ModelFile, VirtualFeatureKindsAreChecked) {
  QuorvelModel m = trained_model();
  BinnedData& b = *m.binned;
  // Must be read before n_features grows: the new column gets id 3, the count before it is added.
  b.virtual_first_id = b.n_features;
  b.virtual_defs = {VirtualFeatureDef{vfd::Ratio{0, 1, 0.001}}};
  // Register the column the way the fit does, so the record stays consistent.
  b.n_features += 1;
  // Adds 30 entries, one per row, which takes the array from 90 to 120 and keeps it equal to
  // n_features * n_rows. The load check compares exactly these two numbers.
  b.bin_indices.insert(b.bin_indices.end(), b.n_rows, 0);
  b.bin_edges.push_back({0.5});
  b.is_categorical.push_back(false);
  b.feature_has_missing.push_back(false);
  b.feature_non_missing_count.push_back(static_cast<std::uint32_t>(b.n_rows));
  // Repeating the last offset gives the new column an empty range in the sparse index, so no row
  // entries have to be added for it.
  b.non_missing_offsets.push_back(b.non_missing_offsets.back());
  const std::string doc = document(m);
  auto back = parse_model_document(doc, "m.json");
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(first_difference(back.value(), m), "");
  std::string bad = doc;
  // Both tags are nine characters long, so the rest of the document is untouched. Variant names
  // are case-sensitive, and the lower-case one must be rejected with the list of known names. Only
  // the start of that list is compared.
  bad.replace(bad.find("{\"Ratio\":"), 9, "{\"ratio\":");
  EXPECT_EQ(load_error(bad).rfind("deserialize model 'm.json': unknown variant `ratio`, expected one of `Identity`, ", 0),
            0u);
}

TEST(ModelFile, InconsistentRecordsAreRefusedBeforeUse) {
  // Takes the record by value, so a test can go on editing its own copy. document() expects the
  // save to succeed, which means the writer accepts a record whose parts disagree and the reader
  // is the one to refuse it.
  const auto refused = [](QuorvelModel m) { return load_error(document(m)); };
  const std::string d = "deserialize model 'm.json': invalid model: ";
  {
    QuorvelModel m = trained_model();
    m.trees[1].values.pop_back();
    EXPECT_EQ(refused(m), d + "tree 1: values has 2 entries, expected 3");
  }
  {
    QuorvelModel m = trained_model();
    // Child 0 would make the root its own child, and a walk from the root to a leaf would never
    // end. For node 0 of a three-node tree the permitted children are 1 and 2.
    m.trees[0].left_children[0] = 0;
    EXPECT_EQ(refused(m), d + "tree 0: node 0 has child 0 (nodes 1 to 2 allowed)");
  }
  {
    QuorvelModel m = trained_model();
    // Features are numbered from 0, so with three of them 3 is the first index out of range.
    m.trees[0].split_features[0] = 3;
    EXPECT_EQ(refused(m), d + "tree 0: node 0 splits on feature 3 of 3");
  }
  {
    QuorvelModel m = trained_model();
    m.binned->bin_indices.pop_back();
    EXPECT_EQ(refused(m), d + "binned data: bin_indices has 89 entries, expected n_features * n_rows = 90");
  }
  {
    QuorvelModel m = trained_model();
    m.task = "multiclass";
    m.n_classes = 0;
    EXPECT_EQ(refused(m), d + "n_classes is 0 in a multiclass model with trees");
    m.n_classes = 3;
    // Three start scores back the claim of three classes, so the record loads even though it has
    // two trees.
    m.class_base_scores = {0.1, -0.2, 0.1};
    EXPECT_EQ(refused(m), "ok");
  }
}

// Counts that would size an allocation of a query or a prediction are checked against the
// arrays that back them: a file cannot ask for memory by a number alone.
TEST(ModelFile, CountsBeyondTheirArraysAreRefused) {
  const std::string d = "deserialize model 'm.json': invalid model: ";
  using Edit = std::function<void(QuorvelModel&)>;
  // The rows come in pairs on either side of a limit. With three binned features, an n_features of
  // 4 is refused and 2 is accepted. In a multiclass model either the trees or the start scores can
  // back n_classes: two trees carry 2 classes but not 3, and three scores carry 3 with no tree at
  // all.
  const struct {
    Edit edit;
    std::string outcome;
  } cases[] = {
      {[](QuorvelModel& m) { m.n_features = 4294967296ull; },
       d + "n_features is 4294967296 but the binned data has 3 features"},
      {[](QuorvelModel& m) { m.n_features = 4; }, d + "n_features is 4 but the binned data has 3 features"},
      {[](QuorvelModel& m) { m.n_features = 2; }, "ok"},
      {[](QuorvelModel& m) {
         // The trees stay, so this record breaks two rules at once. The expected message shows
         // that the feature count is checked before the rule that trees need binned data.
         m.binned.reset();
         m.n_features = 100000000;
       },
       d + "n_features is 100000000 but the record describes 3 features"},
      {[](QuorvelModel& m) {
         // Without binned data (and so without trees) the per-feature lists bound the count.
         m.binned.reset();
         m.trees.clear();
         m.dart_tree_weights.clear();
         // With cat_features emptied, monotone_constraints and cat_offset_maps still have three
         // entries each, which agrees with the count of 3.
         m.cat_features.clear();
         m.n_features = 3;
       },
       "ok"},
      {[](QuorvelModel& m) {
         m.task = "multiclass";
         m.n_classes = 4294967296ull;
       },
       d + "n_classes is 4294967296 but the model has 2 trees and 0 class start scores"},
      {[](QuorvelModel& m) {
         m.task = "multiclass";
         m.n_classes = 3;
       },
       d + "n_classes is 3 but the model has 2 trees and 0 class start scores"},
      {[](QuorvelModel& m) {
         m.task = "multiclass";
         m.n_classes = 2;
       },
       "ok"},
      {[](QuorvelModel& m) {
         m.task = "multiclass";
         m.trees.clear();
         m.dart_tree_weights.clear();
         m.class_base_scores = {0.0, 0.0, 0.0};
         m.n_classes = 3;
       },
       "ok"},
      {[](QuorvelModel& m) {
         m.task = "multiclass";
         m.n_classes = 2;
         // kScoreSplitFeature is a special value, not a column number, so the feature range check
         // does not apply to it. It is refused in a multiclass model, and the next row shows the
         // same tree loading under the regression task.
         m.trees[1].split_features[0] = kScoreSplitFeature;
       },
       d + "tree 1: node 0 splits on the running score in a multiclass model"},
      {[](QuorvelModel& m) { m.trees[1].split_features[0] = kScoreSplitFeature; }, "ok"},
      // Other tasks never read n_classes.
      {[](QuorvelModel& m) { m.n_classes = 4294967296ull; }, "ok"},
      {[](QuorvelModel& m) { m.binned->n_raw_features = 4; },
       d + "binned data: n_raw_features is 4, beyond n_features = 3"},
  };
  for (const auto& c : cases) {
    // A fresh record for each row, because the edit changes it in place.
    QuorvelModel m = trained_model();
    c.edit(m);
    EXPECT_EQ(load_error(document(m)), c.outcome);
  }
}

// A record without binned data is an untrained model's, which loads as such; with trees it could
// only fail every prediction, leaf query and save as untrained, so it is refused. The binned
// data may be absent from the document or null.
TEST(ModelFile, TreesWithoutBinnedDataAreRefused) {
  const std::string d = "deserialize model 'm.json': invalid model: ";
  // Removes the binned data, the trees and their weights together. It serves both as a table row
  // and as the setup for the check at the end of the test.
  const auto untrained = [](QuorvelModel& m) {
    m.binned.reset();
    m.trees.clear();
    m.dart_tree_weights.clear();
  };
  const struct {
    std::function<void(QuorvelModel&)> edit;
    std::string outcome;
  } cases[] = {
      {[](QuorvelModel& m) { m.binned.reset(); }, d + "the model has trees but no binned data"},
      {[](QuorvelModel& m) {
         m.binned.reset();
         m.trees.pop_back();
         m.dart_tree_weights.pop_back();
       },
       d + "the model has trees but no binned data"},
      {untrained, "ok"},
      // A fit of no rounds keeps its binned data and no tree.
      {[](QuorvelModel& m) {
         m.trees.clear();
         m.dart_tree_weights.clear();
       },
       "ok"},
  };
  for (const auto& c : cases) {
    QuorvelModel m = trained_model();
    c.edit(m);
    const std::string doc = document(m);  // binned written as null when there is none
    EXPECT_EQ(load_error(doc), c.outcome);
    if (!m.binned) {
      // Takes the member out of the text entirely, so an absent field and an explicit null are
      // held to the same outcome.
      const std::string absent = snapshot_of(object_of(testing::without(model_members(doc), {"binned"})));
      EXPECT_EQ(load_error(absent), c.outcome);
    }
  }
  QuorvelModel m = trained_model();
  untrained(m);
  auto back = parse_model_document(document(m), "m.json");
  ASSERT_TRUE(back.ok());
  // The reloaded field must be empty, not a default-built BinnedData, since its presence is what
  // marks a model as trained.
  EXPECT_FALSE(back.value().binned.has_value());
}

// Trees as the grower builds them (numeric and categorical splits) pass the load checks and
// come back unchanged.
TEST(ModelFile, GrownTreesRoundTrip) {
  QuorvelModel m = trained_model();
  const auto x = testing::random_matrix(400, 4, 21, 0.15, -5.0, 5.0, {false, true, false, true}, 6);
  m.cat_features = {false, true, false, true};
  m.binned = build_binned_data(x.values.data(), x.n_rows, x.n_features, 32, m.cat_features, 0);
  m.n_features = 4;
  std::mt19937_64 gen(5);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<double> grad(x.n_rows), hess(x.n_rows, 1.0);
  // The target follows column 0, which is numeric, and column 1, which is categorical, so the
  // grower has reason to split on both kinds. Missing values are replaced by 1.0 and 0.0 because
  // one NaN gradient would turn every sum that includes it into NaN.
  for (std::size_t r = 0; r < x.n_rows; ++r)
    grad[r] = (std::isnan(x.at(r, 0)) ? 1.0 : x.at(r, 0)) + (std::isnan(x.at(r, 1)) ? 0.0 : x.at(r, 1)) + noise(gen);
  std::vector<std::uint32_t> rows(x.n_rows);
  std::iota(rows.begin(), rows.end(), 0u);
  const std::vector<std::uint8_t> mask(4, 1);
  m.trees.clear();
  // Three weights for the three trees grown in the loop below.
  m.dart_tree_weights = {1.0, 0.5, 0.25};
  for (std::uint64_t seed = 0; seed < 3; ++seed) {
    DepthwiseParams p;
    p.max_depth = 4;
    // The seed is the one input that changes from tree to tree; the gradients and rows stay the
    // same.
    p.seed = seed;
    p.colsample_bylevel = 0.75;
    m.trees.push_back(grow_tree_depthwise(*m.binned, grad, hess, rows, mask, p));
  }
  const auto& first = m.trees[0];
  // A binary tree two levels deep has at most 1 + 2 + 4 = 7 nodes, so more than 7 proves that the
  // tree goes deeper. This and the next check make sure the round trip covers real depth and a
  // categorical split, and fail if the grower's output becomes too simple to test anything.
  ASSERT_GT(first.size(), 7u);
  ASSERT_NE(std::find(first.is_cat_split.begin(), first.is_cat_split.end(), true), first.is_cat_split.end());
  const std::string doc = document(m);
  auto back = parse_model_document(doc, "m.json");
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(first_difference(back.value(), m), "");
  EXPECT_EQ(document(back.value()), doc);
}

TEST(ModelFile, NonFiniteValuesAreRefusedWhenSaving) {
  QuorvelModel m = trained_model();
  // JSON has no way to write NaN or infinity. The error must give the full path with both indices,
  // tree 1 and value 2, so the bad number can be found in a large model.
  m.trees[1].values[2] = std::numeric_limits<double>::quiet_NaN();
  auto doc = serialize_model(m);
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().kind, ErrorKind::RuntimeError);
  EXPECT_EQ(doc.error().message, "serialize model: non-finite value in field `trees[1].values[2]`");
  QuorvelModel o = trained_model();
  o.max_delta_step = std::numeric_limits<double>::infinity();
  EXPECT_EQ(serialize_model(o).error().message, "serialize model: non-finite value in field `max_delta_step`");
}

// The check a fit makes before it keeps a trained record finds exactly what saving would refuse,
// through the nested and custom-coded records too.
TEST(ModelFile, FirstNonFiniteFieldNamesWhatSavingWouldRefuse) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    // A plain function pointer accepts only lambdas that capture nothing. They can still use kInf
    // because it is a constexpr constant whose value is read directly.
    void (*poison)(QuorvelModel&);
  };
  const Case cases[] = {
      {"tree value", [](QuorvelModel& m) { m.trees[1].values[2] = -kInf; }},
      {"option", [](QuorvelModel& m) { m.max_delta_step = kInf; }},
      {"start scores", [](QuorvelModel& m) { m.class_base_scores = {0.0, std::nan("")}; }},
      {"fold evidence entry", [](QuorvelModel& m) { m.cfe_tables = {CfeTable{{3, CfeEntry{1.0, {0.5, kInf}}}}}; }},
      {"binned edges", [](QuorvelModel& m) { m.binned->bin_edges[0][0] = std::nan(""); }},
      {"unkept levels", [](QuorvelModel& m) { m.binned->unkept_levels = {{}, {1.0, kInf}}; }},
      {"virtual feature", [](QuorvelModel& m) { m.binned->virtual_defs = {VirtualFeatureDef{vfd::Ratio{0, 1, kInf}}}; }},
  };
  // The untouched fixture must come back clean, otherwise the rows below could report a field they
  // did not change.
  EXPECT_EQ(first_non_finite_field(trained_model()), std::nullopt);
  for (const auto& c : cases) {
    QuorvelModel m = trained_model();
    // One row writes to bin_edges[0][0], so that element has to exist before the edit runs.
    ASSERT_TRUE(m.binned.has_value() && !m.binned->bin_edges.empty() && !m.binned->bin_edges[0].empty());
    c.poison(m);
    const auto found = first_non_finite_field(m);
    ASSERT_TRUE(found.has_value()) << c.name;
    // The path is not spelled out in the table. It is enough that both functions name the same
    // one, which ties the check and the writer together even if the path format changes.
    EXPECT_EQ(serialize_model(m).error().message, "serialize model: non-finite value in field `" + *found + "`")
        << c.name;
  }
}

// Gives each test an empty folder and removes it afterwards, so listing() can prove exactly which
// entries a save left behind.
class ModelFileOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart. A folder left over under
    // the same id is removed first, so a test never starts with old files.
    dir_ = std::filesystem::temp_directory_path() / ("quorvel_model_file_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    // Subfolders appear by name, but their contents are not listed.
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string contents(const std::string& p) {
    // Binary mode prevents newline translation, which matters because the bytes are compared with
    // document(). A file that cannot be opened reads as an empty string.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path dir_;
};

TEST_F(ModelFileOnDisk, SaveAndLoad) {
  const QuorvelModel m = trained_model();
  const std::string p = path("model.json");
  ASSERT_TRUE(save_model_file(m, p).ok());
  EXPECT_EQ(contents(p), document(m));
  auto back = load_model_file(p);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(first_difference(back.value(), m), "");
  // Saving again replaces the file; no temporary file is left behind.
  QuorvelModel other = trained_model();
  other.max_depth = 3;
  ASSERT_TRUE(save_model_file(other, p).ok());
  EXPECT_EQ(contents(p), document(other));
  EXPECT_EQ(listing(), std::vector<std::string>{"model.json"});
}

// A fit of zero rounds keeps its binned data and start score but no tree: it is trained, and its
// file reads back into an equal record.
TEST_F(ModelFileOnDisk, AModelWithoutTreesIsSavedAndLoadedLikeAnyOther) {
  const std::string p = path("model.json");
  QuorvelModel no_trees = trained_model();
  no_trees.trees.clear();
  no_trees.dart_tree_weights.clear();
  ASSERT_TRUE(save_model_file(no_trees, p).ok());
  EXPECT_EQ(contents(p), document(no_trees));
  auto back = load_model_file(p);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_TRUE(back.value().trees.empty());
  EXPECT_EQ(document(back.value()), document(no_trees));
}

TEST_F(ModelFileOnDisk, FailuresLeaveTheExistingFileAlone) {
  const std::string p = path("model.json");
  ASSERT_TRUE(save_model_file(trained_model(), p).ok());
  const std::string before = contents(p);

  // A default-built record has no binned data and counts as untrained. The save must fail before
  // it touches the existing file, which the comparison with `before` confirms. The next case fails
  // later, while the text is being produced, and must leave the file alone too.
  QuorvelModel untrained;
  auto r = save_model_file(untrained, p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::runtime("Model not trained yet. Call fit() before save_model()."));
  EXPECT_EQ(contents(p), before);

  QuorvelModel bad = trained_model();
  bad.learning_rate = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(save_model_file(bad, p).error().message, "serialize model: non-finite value in field `learning_rate`");
  EXPECT_EQ(contents(p), before);

  // The target is a folder: the rename fails and the temporary file is removed.
  std::filesystem::create_directory(path("folder"));
  auto into_folder = save_model_file(trained_model(), path("folder"));
  ASSERT_FALSE(into_folder.ok());
  EXPECT_EQ(into_folder.error().kind, ErrorKind::OSError);
  // Only the start is compared, since the reason after it is the operating system's own wording.
  EXPECT_EQ(into_folder.error().message.rfind("write model '" + path("folder") + "': ", 0), 0u);
  EXPECT_EQ(listing(), (std::vector<std::string>{"folder", "model.json"}));
  EXPECT_EQ(contents(p), before);

  // Parent folders are not created on the way; a missing one is reported as the system's
  // file-not-found error.
  const std::string missing_dir = path("no/such/dir/model.json");
  EXPECT_EQ(save_model_file(trained_model(), missing_dir).error(),
            Error::os("write model '" + missing_dir + "': No such file or directory"));
}

TEST_F(ModelFileOnDisk, ReplacingKeepsPermissionsAndFollowsLinks) {
  const std::string p = path("model.json");
  {
    std::ofstream(p) << "old";
  }
  // 0600 differs from what a new file would get under a common umask, so a save that put a new
  // file in place without copying the mode would be noticed.
  ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  ASSERT_TRUE(save_model_file(trained_model(), p).ok());
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask 07777 removes the file type bits from st_mode and leaves the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(contents(p), document(trained_model()));

  // A new file gets 0666 less the umask, as a file opened for writing does.
  const mode_t mask = ::umask(022);
  const std::string fresh = path("fresh.json");
  ASSERT_TRUE(save_model_file(trained_model(), fresh).ok());
  ::umask(mask);
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Through a chain of links (relative and absolute): the links stay, the target is replaced.
  std::filesystem::create_directory(path("sub"));
  const std::string target = path("sub/target.json");
  {
    std::ofstream(target) << "old";
  }
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  // A relative link is resolved from the folder that holds the link, not from the working
  // directory. The second link is absolute and points at the first, so the save has to follow two
  // steps of different kinds to reach the target.
  std::filesystem::create_symlink("sub/target.json", path("link1.json"));
  std::filesystem::create_symlink(path("link1.json"), path("link2.json"));
  ASSERT_TRUE(save_model_file(trained_model(), path("link2.json")).ok());
  EXPECT_TRUE(std::filesystem::is_symlink(path("link1.json")));
  EXPECT_TRUE(std::filesystem::is_symlink(path("link2.json")));
  EXPECT_EQ(contents(target), document(trained_model()));
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The complete list shows that no temporary file stays next to the links.
  EXPECT_EQ(listing(), (std::vector<std::string>{"fresh.json", "link1.json", "link2.json", "model.json", "sub"}));

  // A dangling link gets its target created; a loop of links is an OS error.
  std::filesystem::create_symlink("sub/new.json", path("dangling.json"));
  ASSERT_TRUE(save_model_file(trained_model(), path("dangling.json")).ok());
  EXPECT_TRUE(std::filesystem::is_symlink(path("dangling.json")));
  EXPECT_EQ(contents(path("sub/new.json")), document(trained_model()));
  // A link can be created before its target exists, which makes the loop possible. The expected
  // text is taken from strerror because the wording for ELOOP depends on the platform.
  std::filesystem::create_symlink("loop_b.json", path("loop_a.json"));
  std::filesystem::create_symlink("loop_a.json", path("loop_b.json"));
  EXPECT_EQ(save_model_file(trained_model(), path("loop_a.json")).error(),
            Error::os("write model '" + path("loop_a.json") + "': " + std::strerror(ELOOP)));
}

TEST_F(ModelFileOnDisk, EmbeddedNullBytesAreRefused) {
  std::string p = path("a.json");
  // The explicit length keeps the null byte; built from the bare literal, the string would end
  // before it. System calls stop at the first null and would work on "a.json" without any error.
  p += std::string("\0x", 2);
  EXPECT_EQ(save_model_file(trained_model(), p).error(), Error::value("embedded null byte"));
  EXPECT_EQ(listing(), std::vector<std::string>{});
  // Creates the file that a cut-off path would reach. Without it, the load below could fail just
  // because nothing was there.
  ASSERT_TRUE(save_model_file(trained_model(), path("a.json")).ok());
  EXPECT_EQ(load_model_file(p).error(), Error::value("embedded null byte"));
}

TEST_F(ModelFileOnDisk, LoadFailures) {
  const std::string missing = path("missing.json");
  EXPECT_EQ(load_model_file(missing).error(), Error::os("read model '" + missing + "': No such file or directory"));
  EXPECT_EQ(load_model_file(dir_.string()).error().kind, ErrorKind::OSError);
  const std::string p = path("truncated.json");
  // The temporary stream closes at the end of the statement, so the 100 characters are on disk
  // before the load. A file that is read but does not parse gives a RuntimeError, while one that
  // cannot be read gives an OSError.
  std::ofstream(p) << document(trained_model()).substr(0, 100);
  auto r = load_model_file(p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::RuntimeError);
  EXPECT_EQ(r.error().message.rfind("deserialize model '" + p + "': EOF while parsing", 0), 0u);
}

// Mutated documents must give a model or an error, never a crash (run under the sanitizers).
TEST(ModelFile, MutatedDocumentsNeverCrash) {
  const std::string doc = document(trained_model());
  // A fixed seed makes the run repeatable, so a failing document can be produced again.
  std::mt19937_64 gen(20240611);
  // Structural characters, digits, the letters of null, true and false, a control byte and 0xff,
  // which cannot occur in valid UTF-8. Edits built from these reach deeper into the reader than
  // random bytes would.
  const std::string alphabet = "{}[],:\"\\-+.eE0123456789ntrufals \n\x01\xff";
  int loaded = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string text = doc;
    // Between 1 and 4 edits, each applied to the result of the one before.
    const int edits = 1 + static_cast<int>(gen() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = gen() % text.size();
      switch (gen() % 5) {
        case 0: text[at] = alphabet[gen() % alphabet.size()]; break;
        case 1: text.erase(at, 1 + gen() % 8); break;
        case 2: text.insert(at, 1, alphabet[gen() % alphabet.size()]); break;
        case 3: text.resize(at); break;
        default: {
          // Swap in a piece from elsewhere: breaks structure while keeping tokens valid.
          const std::size_t from = gen() % doc.size();
          text.replace(at, 1 + gen() % 16, doc.substr(from, 1 + gen() % 64));
        }
      }
      // A cut at position 0 or a long erase can leave nothing, and the next edit takes a remainder
      // by text.size(), which must not be zero.
      if (text.empty()) text.push_back('{');
    }
    auto r = parse_model_document(text, "fuzz.json");
    if (r.ok()) ++loaded;
    else EXPECT_FALSE(r.error().message.empty());
  }
  // A harmless edit, such as a changed digit, can still load, so successes are allowed. At least
  // one document has to fail, which shows that the edits do reach the error paths.
  EXPECT_LT(loaded, 3000);
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

// A model whose binned data makes a file of some 14 MB: written through the file's pages, read
// in pieces side by side, with a sparse index long enough to be held while reading.
QuorvelModel large_model(double missing = 0.02) {
  QuorvelModel m = trained_model();
  // The new matrix has numeric columns only, so the flags are cleared to match. It still has three
  // features, which keeps n_features and the fixture's trees valid.
  m.cat_features = {false, false, false};
  const auto x = testing::random_matrix(400000, 3, 31, missing);
  m.binned = build_binned_data(x.values.data(), x.n_rows, x.n_features, 255, m.cat_features, 0);
  return m;
}

// Adds nothing to the fixture; it gives the slow tests a suite name of their own, by which they
// can be selected or left out.
class LargeModelFile : public ModelFileOnDisk {};

TEST_F(LargeModelFile, SavedAndLoadedExactlyOnAnyThreadCount) {
  // Mostly present features keep no index entries in memory; with 40% missing they keep them.
  for (const double missing : {0.02, 0.4}) {
    const QuorvelModel m = large_model(missing);
    // Confirms that the two shares of missing values really give the two memory layouts: at 0.02
    // the row index is empty, at 0.4 it is filled.
    ASSERT_EQ(m.binned->non_missing_row_indices.empty(), missing < 0.25);
    const std::string want = document(m);
    // The shift gives 8 * 1048576 = 8388608 bytes, a lower limit that keeps the test from quietly
    // shrinking to a small file.
    ASSERT_GT(want.size(), std::size_t{8} << 20);
    for (const int threads : {1, 8}) {
      // Limits TBB to the given number of threads while this object lives, which is one pass of
      // the loop, so it has to be created before the save and the load. The bytes written must be
      // the same for 1 and 8.
      tbb::global_control workers(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
      const std::string p = path("large.json");
      ASSERT_TRUE(save_model_file(m, p).ok());
      EXPECT_EQ(contents(p), want) << missing << " " << threads;
      auto back = load_model_file(p);
      ASSERT_TRUE(back.ok()) << back.error().message;
      EXPECT_EQ(first_difference(back.value(), m), "") << missing << " " << threads;
    }
  }
}

// A sparse index whose offsets do not delimit its entries is kept as read, so the load checks
// name the entries the file holds.
TEST_F(LargeModelFile, UndelimitedSparseIndexIsRefusedWithItsCounts) {
  // With 2% missing, the record keeps no row index in memory, yet the document spells it out:
  // about 0.98 * 1200000 = 1176000 entries, which is why more than a million are expected below.
  const std::string doc = document(large_model());
  const testing::Members model = model_members(doc);
  std::string binned;
  for (const auto& [key, value] : model)
    if (key == "binned") binned = value;
  const testing::Members fields = members(binned);
  std::string offsets, rows;
  for (const auto& [key, value] : fields) {
    if (key == "non_missing_offsets") offsets = value;
    if (key == "non_missing_row_indices") rows = value;
  }
  // In a flat list that is not empty, the number of entries is the number of commas plus one.
  const std::size_t entries = static_cast<std::size_t>(std::count(rows.begin(), rows.end(), ',')) + 1;
  ASSERT_GT(entries, 1000000u);
  std::string bad = doc;
  const std::string last = offsets.substr(offsets.rfind(',') + 1);
  // Rebuilds the offsets up to their last comma and puts a final value 5 too high after it, while
  // the row entries stay as they were. The place is found by the text of the value, so that text
  // must not occur earlier in the document.
  bad.replace(bad.find(offsets), offsets.size(),
              offsets.substr(0, offsets.rfind(',') + 1) + std::to_string(entries + 5) + "]");
  EXPECT_EQ(load_error(bad), "deserialize model 'm.json': invalid model: binned data: non_missing_offsets ends at " +
                                 std::to_string(entries + 5) + ", expected " + std::to_string(entries));
  // Shows that the original final offset equalled the number of entries, so the refusal above
  // comes from the edit alone.
  EXPECT_EQ(last, std::to_string(entries) + "]");
}

}  // namespace
}  // namespace quorvel
