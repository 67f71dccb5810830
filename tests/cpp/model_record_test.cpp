/*
 * Pins down the model record's behaviour through GoogleTest cases that share constants and helpers
 * but no mutable state, so each test builds its own record and can run alone. The first half turns
 * ModelOptions into a QuorvelModel with new_model_record and walks the result by for_each_field,
 * comparing names, defaults, clamped values and reset groups with tables written out by hand. The
 * second half builds small DecisionTree values directly, bypassing training, and passes them to
 * the counting queries and the in-place edits. Field, option and group totals are literals here,
 * so adding or removing a field or an option means updating them together with the tables.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <variant>

#include "model/model_record.h"
#include "model/options.h"

namespace quorvel {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Marks an absent feature in the oblique, pair and lookup inputs below. Zero could not do this,
// because 0 is a valid feature index.
constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// Collects the names in the order for_each_field visits them, so a position in the result is the
// field's position in the record. The views refer to the names held by the field descriptors and
// copy no text.
std::vector<std::string_view> field_names() {
  std::vector<std::string_view> names;
  for_each_field<QuorvelModel>([&](const auto& f) { names.push_back(f.name); });
  return names;
}

// A set drops repeats, so its size equals the list's size just when no two fields share a name.
// The count is an ASSERT because the spot checks index up to 229 and would read past the end of a
// shorter list.
TEST(ModelRecord, FieldListHas230UniqueNamesInFileOrder) {
  const auto names = field_names();
  ASSERT_EQ(names.size(), 230u);
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 230u);
  // Spot checks of the file order at its ends and around the nested records.
  EXPECT_EQ(names[0], "max_depth");
  EXPECT_EQ(names[1], "learning_rate");
  EXPECT_EQ(names[7], "vertical_prior");
  EXPECT_EQ(names[73], "cfe_tuples");
  EXPECT_EQ(names[140], "goss_mode");
  EXPECT_EQ(names[162], "cat_offset_maps");
  EXPECT_EQ(names[216], "trees");
  EXPECT_EQ(names[218], "binned");
  EXPECT_EQ(names[229], "sumdiff_edges");
}

// insert(...).second is false when the name is already in the set, which reports the duplicate by
// name; the final count of 147 would show that something is wrong but not which option. The checks
// on the first, thirteenth and last entries fix the option order, which the signature test also
// depends on.
TEST(ModelRecord, EveryOptionIsAFieldAndOptionNamesAreUnique) {
  const auto names = field_names();
  const std::set<std::string_view> fields(names.begin(), names.end());
  std::set<std::string_view> options;
  for (const auto& o : kModelOptions) {
    EXPECT_TRUE(fields.count(o.name)) << o.name;
    EXPECT_TRUE(options.insert(o.name).second) << "duplicate option " << o.name;
  }
  EXPECT_EQ(options.size(), 147u);
  EXPECT_EQ(kModelOptions.front().name, "learning_rate");
  EXPECT_EQ(kModelOptions[12].name, "seed");
  EXPECT_EQ(kModelOptions.back().name, "jit_ltso_enabled");
}

TEST(ModelRecord, DefaultOptionsGiveTheDeclaredRecordDefaults) {
  // A new record's option fields hold the normalised defaults; no default may be moved by its
  // normalisation, or the constructor's defaults would differ from what the signature shows.
#define QV_CHECK_DEFAULT(name, kind, def, nrm)                                           \
  if (OptionKind::kind != OptionKind::opt_u64) {                                        \
    EXPECT_TRUE(option_decl::name::default_value() == option_decl::name::field_default()) << #name; \
  }
  // The macro runs once per option and compares its declared default with the value its record
  // field starts from. Options of kind opt_u64 are left out because an empty optional never equals
  // a number: seed defaults to None while its field holds 0. The condition is an ordinary if, so
  // the comparison must still compile for the options it skips.
  QV_MODEL_OPTIONS(QV_CHECK_DEFAULT)
#undef QV_CHECK_DEFAULT
  EXPECT_TRUE(new_model_record(ModelOptions{}) == QuorvelModel{});
  // The equality above would still hold if a default changed in the options and the record
  // together. These literal values catch that case.
  const QuorvelModel r = new_model_record(ModelOptions{});
  EXPECT_EQ(r.main_effect_depth, 1u);
  EXPECT_EQ(r.corrective_blocks, 16u);
  EXPECT_EQ(r.leaf_eb_min_trees, 10u);
  EXPECT_EQ(r.cfe_demote_min_card, 64u);
  EXPECT_EQ(r.cfe_smooth, 20.0);
  EXPECT_EQ(r.cyclic_partner_bins, 8u);
  EXPECT_EQ(r.jit_catpair_min_node_rows, 512u);
  EXPECT_EQ(r.jit_catpair_k_buckets, 8u);
  EXPECT_EQ(r.seed, 0u);
  EXPECT_EQ(r.task, "regression");
  EXPECT_EQ(r.adam_eps, 1e-8);
  EXPECT_TRUE(r.cfe_demote_raw);
  EXPECT_FALSE(r.binned.has_value());
  EXPECT_TRUE(r.trees.empty());
}

TEST(ModelRecord, FixedSettingsHaveTheirValues) {
  using V = std::variant<bool, std::uint64_t, double, std::string>;
  // Each value is spelled with the exact type of its field, for instance std::uint64_t{1} and not
  // 1, because the check below requires the variant to hold the member's own type and does no
  // conversion between numbers.
  const std::map<std::string_view, V> fixed = {
      {"split_audit_fraction", 0.0}, {"lr_decay", 1.0}, {"ramp", false}, {"ramp_lambda", 10.0},
      {"ramp_k", std::uint64_t{1}}, {"cat_prototype_bins", std::uint64_t{0}}, {"cfe_folds", std::uint64_t{5}},
      {"cfe_dual_prior", false}, {"cfe_counter", false}, {"cfe_aggmax", true},
      {"cfe_residual_rounds", std::uint64_t{0}}, {"prob_avg", false}, {"honest_tau", 0.0},
      {"cyclic_revisit_min_pressure_ratio", 0.0}, {"adaptive_feature_mask", false},
      {"adaptive_feature_mask_penalty", 0.5}, {"adaptive_root_anchor_penalty", 0.5},
      {"sibling_block_correction", 0.0}, {"ordered_n_buckets", std::uint64_t{4}},
      {"goss_mode", std::string("newton")}, {"goss_anneal", 0.0}, {"corrective_min_trees", std::uint64_t{16}},
      {"corrective_min_rel_improve", 0.0}, {"multiclass_joint_cll", false}, {"ordered_ctr", false},
      {"ordered_ctr_top_features", std::uint64_t{16}}, {"ordered_ctr_smooth", 30.0},
      {"ordered_ctr_permutations", std::uint64_t{1}}, {"ordered_ctr_min_count", std::uint64_t{2}},
      {"cat_tuple_lookups", false}, {"cat_tuple_max_order", std::uint64_t{3}},
      {"cat_tuple_top_features", std::uint64_t{5}}, {"cat_tuple_hash_bins", std::uint64_t{128}},
      {"cat_tuple_min_leaf", std::uint64_t{64}}, {"cat_tuple_gain_margin", 0.05},
      {"expert_max_terms", std::uint64_t{2}}, {"expert_min_cal", std::uint64_t{12}},
      {"expert_ridge_lambda", 25.0}, {"expert_alpha_max", 1.0}, {"expert_param_penalty", 0.0001},
      {"expert_se_multiplier", 0.5}, {"expert_epsilon", 1e-5}, {"expert_shadow_trials", std::uint64_t{0}},
      {"antithetic_subtrees", false}, {"diversity_penalty", 0.0}, {"diversity_decay", 0.9},
  };
  // A map silently discards a repeated key from its initialiser list, so a name entered twice
  // would make the table smaller than 46 and stop the test here.
  ASSERT_EQ(fixed.size(), 46u);
  // Options set far from their defaults must not reach any fixed setting.
  ModelOptions o;
  o.learning_rate = 0.7;
  o.honest_fraction = 0.9;
  const QuorvelModel r = new_model_record(o);
  std::size_t seen = 0;
  // Walks the whole record and skips the fields the table does not list. Field names are unique,
  // so reaching 46 matches at the end proves that every table entry names a real field; a misspelt
  // entry would leave the count short.
  for_each_field<QuorvelModel>([&](const auto& f) {
    const auto it = fixed.find(f.name);
    if (it == fixed.end()) return;
    ++seen;
    using M = typename std::remove_cvref_t<decltype(f)>::member_type;
    // std::get<M> does not compile for a type the variant lacks, and this lambda is instantiated
    // for every field type in the record, lists and trees included. The constexpr branch keeps
    // those instantiations valid and turns a listed field of another type into a test failure at
    // run time.
    if constexpr (std::is_same_v<M, bool> || std::is_same_v<M, std::uint64_t> || std::is_same_v<M, double> ||
                  std::is_same_v<M, std::string>) {
      // ASSERT_TRUE returns from the lambda, not from the test, so a wrong type skips the std::get
      // that would throw and the walk goes on with the next field.
      ASSERT_TRUE(std::holds_alternative<M>(it->second)) << f.name;
      EXPECT_EQ(r.*(f.member), std::get<M>(it->second)) << f.name;
    } else {
      ADD_FAILURE() << "unexpected type of fixed field " << f.name;
    }
  });
  EXPECT_EQ(seen, 46u);
}

// Each row changes the options, builds a record and tests the stored value. Together the rows show
// that limits differ by option. fold_ordered keeps 0 but raises 1 to 2 and lowers 40 to 16, while
// main_effect_depth raises 0 to 1. NaN is not treated uniformly either: thermal turns it into 0,
// residual_focus_max_scale into its lower limit 1, and grad_momentum keeps it. A shared clamp
// helper must preserve these differences.
TEST(ModelRecord, NormalisationTable) {
  struct Case {
    const char* what;
    std::function<void(ModelOptions&)> set;
    std::function<bool(const QuorvelModel&)> holds;
  };
  const Case cases[] = {
      {"fold_ordered 1 -> 2", [](auto& o) { o.fold_ordered = 1; }, [](auto& r) { return r.fold_ordered == 2; }},
      {"fold_ordered 0 stays", [](auto& o) { o.fold_ordered = 0; }, [](auto& r) { return r.fold_ordered == 0; }},
      {"fold_ordered 7 stays", [](auto& o) { o.fold_ordered = 7; }, [](auto& r) { return r.fold_ordered == 7; }},
      {"fold_ordered 40 -> 16", [](auto& o) { o.fold_ordered = 40; }, [](auto& r) { return r.fold_ordered == 16; }},
      {"main_effect_depth 0 -> 1", [](auto& o) { o.main_effect_depth = 0; }, [](auto& r) { return r.main_effect_depth == 1; }},
      {"main_effect_depth 9 -> 4", [](auto& o) { o.main_effect_depth = 9; }, [](auto& r) { return r.main_effect_depth == 4; }},
      {"corrective_blocks 0 -> 1", [](auto& o) { o.corrective_blocks = 0; }, [](auto& r) { return r.corrective_blocks == 1; }},
      {"corrective_blocks 1000 -> 256", [](auto& o) { o.corrective_blocks = 1000; }, [](auto& r) { return r.corrective_blocks == 256; }},
      {"vertical_init_cycles 0 -> 1", [](auto& o) { o.vertical_init_cycles = 0; }, [](auto& r) { return r.vertical_init_cycles == 1; }},
      {"n_trees_per_round 0 -> 1", [](auto& o) { o.n_trees_per_round = 0; }, [](auto& r) { return r.n_trees_per_round == 1; }},
      {"cfe_max_pairs 100 -> 64", [](auto& o) { o.cfe_max_pairs = 100; }, [](auto& r) { return r.cfe_max_pairs == 64; }},
      {"cfe_max_quads 64 stays", [](auto& o) { o.cfe_max_quads = 64; }, [](auto& r) { return r.cfe_max_quads == 64; }},
      {"cfe_demote_min_card 0 -> 2", [](auto& o) { o.cfe_demote_min_card = 0; }, [](auto& r) { return r.cfe_demote_min_card == 2; }},
      {"leaf_eb_min_trees 3 -> 5", [](auto& o) { o.leaf_eb_min_trees = 3; }, [](auto& r) { return r.leaf_eb_min_trees == 5; }},
      {"soft_leaf_passes 10 -> 6", [](auto& o) { o.soft_leaf_passes = 10; }, [](auto& r) { return r.soft_leaf_passes == 6; }},
      {"cat_offset_passes 9 -> 4", [](auto& o) { o.cat_offset_passes = 9; }, [](auto& r) { return r.cat_offset_passes == 4; }},
      {"cyclic_partner_bins 1 -> 2", [](auto& o) { o.cyclic_partner_bins = 1; }, [](auto& r) { return r.cyclic_partner_bins == 2; }},
      {"cyclic_partner_bins 99 -> 32", [](auto& o) { o.cyclic_partner_bins = 99; }, [](auto& r) { return r.cyclic_partner_bins == 32; }},
      {"jit_catpair_top_k 0 -> 2", [](auto& o) { o.jit_catpair_top_k = 0; }, [](auto& r) { return r.jit_catpair_top_k == 2; }},
      {"jit_catpair_min_node_rows 3 -> 16", [](auto& o) { o.jit_catpair_min_node_rows = 3; }, [](auto& r) { return r.jit_catpair_min_node_rows == 16; }},
      {"jit_catpair_k_buckets 0 -> 2", [](auto& o) { o.jit_catpair_k_buckets = 0; }, [](auto& r) { return r.jit_catpair_k_buckets == 2; }},
      {"jit_catpair_k_buckets 200 -> 8", [](auto& o) { o.jit_catpair_k_buckets = 200; }, [](auto& r) { return r.jit_catpair_k_buckets == 8; }},
      {"complement_debias_mode 9 -> 3", [](auto& o) { o.complement_debias_mode = 9; }, [](auto& r) { return r.complement_debias_mode == 3; }},
      {"seed None -> 0", [](auto& o) { o.seed = std::nullopt; }, [](auto& r) { return r.seed == 0; }},
      {"seed max stays", [](auto& o) { o.seed = UINT64_MAX; }, [](auto& r) { return r.seed == UINT64_MAX; }},
      {"thermal -1 -> 0", [](auto& o) { o.thermal = -1.0; }, [](auto& r) { return r.thermal == 0.0; }},
      {"thermal nan -> 0", [](auto& o) { o.thermal = kNan; }, [](auto& r) { return r.thermal == 0.0; }},
      {"newton_decrement_cap nan -> 0", [](auto& o) { o.newton_decrement_cap = kNan; }, [](auto& r) { return r.newton_decrement_cap == 0.0; }},
      {"cfe_smooth 0 -> 1e-6", [](auto& o) { o.cfe_smooth = 0.0; }, [](auto& r) { return r.cfe_smooth == 1e-6; }},
      {"adam_eps 0 -> 1e-12", [](auto& o) { o.adam_eps = 0.0; }, [](auto& r) { return r.adam_eps == 1e-12; }},
      {"jit_catpair_gain_margin 0.5 -> 1", [](auto& o) { o.jit_catpair_gain_margin = 0.5; }, [](auto& r) { return r.jit_catpair_gain_margin == 1.0; }},
      {"residual_focus_max_scale nan -> 1", [](auto& o) { o.residual_focus_max_scale = kNan; }, [](auto& r) { return r.residual_focus_max_scale == 1.0; }},
      {"residual_focus_max_scale 100 -> 8", [](auto& o) { o.residual_focus_max_scale = 100.0; }, [](auto& r) { return r.residual_focus_max_scale == 8.0; }},
      {"residual_focus_max_scale 0.5 -> 1", [](auto& o) { o.residual_focus_max_scale = 0.5; }, [](auto& r) { return r.residual_focus_max_scale == 1.0; }},
      {"soft_predict_bandwidth 8 -> 5", [](auto& o) { o.soft_predict_bandwidth = 8.0; }, [](auto& r) { return r.soft_predict_bandwidth == 5.0; }},
      {"grad_momentum nan stays nan", [](auto& o) { o.grad_momentum = kNan; }, [](auto& r) { return std::isnan(r.grad_momentum); }},
      {"grad_momentum 1.5 -> 0.99", [](auto& o) { o.grad_momentum = 1.5; }, [](auto& r) { return r.grad_momentum == 0.99; }},
      {"grad_momentum -0.2 -> 0", [](auto& o) { o.grad_momentum = -0.2; }, [](auto& r) { return r.grad_momentum == 0.0; }},
      {"soft_leaf_bandwidth -3 -> -1", [](auto& o) { o.soft_leaf_bandwidth = -3.0; }, [](auto& r) { return r.soft_leaf_bandwidth == -1.0; }},
      {"rank_pair_temperature 0 -> 0.05", [](auto& o) { o.rank_pair_temperature = 0.0; }, [](auto& r) { return r.rank_pair_temperature == 0.05; }},
      {"jensen_train_temp 9 -> 5", [](auto& o) { o.jensen_train_temp = 9.0; }, [](auto& r) { return r.jensen_train_temp == 5.0; }},
      {"leaf_trim_pct 0.6 -> 0.49", [](auto& o) { o.leaf_trim_pct = 0.6; }, [](auto& r) { return r.leaf_trim_pct == 0.49; }},
      {"dart_rate inf -> 0.9", [](auto& o) { o.dart_rate = kInf; }, [](auto& r) { return r.dart_rate == 0.9; }},
      {"label_smooth -inf -> 0", [](auto& o) { o.label_smooth = -kInf; }, [](auto& r) { return r.label_smooth == 0.0; }},
      {"cyclic_partner_min_pressure_ratio 11 -> 10", [](auto& o) { o.cyclic_partner_min_pressure_ratio = 11.0; }, [](auto& r) { return r.cyclic_partner_min_pressure_ratio == 10.0; }},
      // Options without a normalisation are stored whatever their value.
      {"learning_rate -3 stays", [](auto& o) { o.learning_rate = -3.0; }, [](auto& r) { return r.learning_rate == -3.0; }},
      {"max_depth 0 stays", [](auto& o) { o.max_depth = 0; }, [](auto& r) { return r.max_depth == 0; }},
      {"expert_min_leaf 0 stays", [](auto& o) { o.expert_min_leaf = 0; }, [](auto& r) { return r.expert_min_leaf == 0; }},
      {"unknown task stays", [](auto& o) { o.task = "unknown"; }, [](auto& r) { return r.task == "unknown"; }},
      {"lists stay", [](auto& o) { o.monotone_constraints = {1, 0, -1}; o.cat_features = {true, false}; },
       [](auto& r) { return r.monotone_constraints == std::vector<std::int8_t>{1, 0, -1} && r.cat_features == std::vector<bool>{true, false}; }},
  };
  // Every case starts from fresh options, so no row depends on an earlier one and the table can be
  // reordered. The failure text is the row's label, since the lambdas themselves cannot be
  // printed.
  for (const auto& c : cases) {
    ModelOptions o;
    c.set(o);
    EXPECT_TRUE(c.holds(new_model_record(std::move(o)))) << c.what;
  }
}

// A record read from a file gets the constructor's normalisations; one the constructor built is
// left as it was. The prediction bandwidth keeps the setter's wider range.
TEST(ModelRecord, LoadedOptionsAreNormalisedAsTheConstructorDoes) {
  // Both values lie inside their ranges, so the constructor stores them as given and a second
  // normalisation must change nothing. If it did, a model would alter merely by being saved and
  // read back.
  ModelOptions o;
  o.dart_rate = 0.5;
  o.fold_ordered = 3;
  const QuorvelModel built = new_model_record(o);
  QuorvelModel again = built;
  normalise_loaded_options(again);
  EXPECT_EQ(again, built);

  // Writes out-of-range values straight into the record, as a file could hold them, without
  // passing through the constructor. The expected results are the constructor's limits, such as
  // 0.9 for dart_rate and 16 for fold_ordered, and NaN again becomes 0 in thermal but stays in
  // grad_momentum.
  QuorvelModel m;
  m.dart_rate = 5.0;
  m.leaf_trim_pct = 5.0;
  m.fold_ordered = 300;
  m.main_effect_depth = 0;
  m.thermal = kNan;
  m.grad_momentum = kNan;
  m.soft_predict_bandwidth = 1e300;
  normalise_loaded_options(m);
  EXPECT_EQ(m.dart_rate, 0.9);
  EXPECT_EQ(m.leaf_trim_pct, 0.49);
  EXPECT_EQ(m.fold_ordered, 16u);
  EXPECT_EQ(m.main_effect_depth, 1u);
  EXPECT_EQ(m.thermal, 0.0);
  EXPECT_TRUE(std::isnan(m.grad_momentum));
  EXPECT_EQ(m.soft_predict_bandwidth, 10.0);
  // The constructor lowers a bandwidth of 8 to 5, yet a loaded 7 or 10 must survive, because
  // set_soft_predict_bandwidth accepts values up to 10. Applying the constructor's limit on load
  // would change the predictions of a model whose bandwidth was set after it was built.
  for (const double bw : {7.0, 10.0, 0.0}) {
    m.soft_predict_bandwidth = bw;
    normalise_loaded_options(m);
    EXPECT_EQ(m.soft_predict_bandwidth, bw);
  }
}

// A fit refuses what the constructor refuses, checked on what the record holds: the first failing
// option in signature order.
TEST(ModelRecord, CheckModelOptionsRefusesWhatTheConstructorRefuses) {
  EXPECT_TRUE(check_model_options(QuorvelModel{}).ok());
  // Pairs an edit of a valid record with the full message expected, so rewording a message breaks
  // its row. Two rows edit two fields to fix which one is reported: a bad grow_policy with a
  // negative lambda_reg must name lambda_reg, and a bad goss_mode with a bad task must name task,
  // since options come before fixed settings. Letter case matters for task and goss_mode but not
  // for eval_metric.
  const std::pair<std::function<void(QuorvelModel&)>, std::string> cases[] = {
      {[](auto& m) { m.task = "Binary"; },
       "task must be one of \"regression\", \"binary\", \"poisson\", \"rank\", \"multiclass\", found \"Binary\""},
      {[](auto& m) { m.eval_metric = "aucc"; },
       "eval_metric must be one of \"auto\", \"auc\", \"1-auc\", \"roc_auc\" in any letter case, found \"aucc\""},
      {[](auto& m) { m.phase_schedule = "1:full,x"; },
       "phase_schedule must be comma-separated \"fraction:depth\" items (fraction a number of at least 0, depth a "
       "whole number or \"full\"), found \"1:full,x\" (item \"x\")"},
      {[](auto& m) { m.grad_momentum = kNan; }, "grad_momentum must be finite, found nan"},
      {[](auto& m) { m.class_weights = {1.0, kNan}; }, "class_weights must be finite, found nan at index 1"},
      {[](auto& m) { m.leaf_correction = 129; },
       "leaf_correction must be at most 128, found 129 (each pass refits the new tree over every row, and the passes "
       "have settled well before)"},
      {[](auto& m) { m.grow_policy = "leafwse"; m.lambda_reg = -1.0; },
       "lambda_reg must be at least 0, found -1 (a negative weight can cancel a leaf's hessian)"},
      // A fixed setting no keyword sets, checked after the options.
      {[](auto& m) { m.goss_mode = "zzz"; }, "goss_mode must be one of \"newton\", \"classic\", found \"zzz\""},
      {[](auto& m) { m.goss_mode = "Classic"; m.task = "Binary"; },
       "task must be one of \"regression\", \"binary\", \"poisson\", \"rank\", \"multiclass\", found \"Binary\""},
  };
  for (const auto& [edit, message] : cases) {
    QuorvelModel m;
    edit(m);
    const auto done = check_model_options(m);
    // Stops the test when a bad record is accepted, because the next line reads error(), which is
    // meaningful just for a failed result.
    ASSERT_FALSE(done.ok()) << message;
    EXPECT_EQ(done.error().message, message);
  }
  // The accepting side of the same checks: eval_metric in capitals, spaces around the items of
  // phase_schedule, a depth of "full", and the second permitted goss_mode. All edits sit in one
  // record, so a single wrong refusal fails the test.
  QuorvelModel m;
  m.eval_metric = "ROC_AUC";
  m.residual_focus_mode = "";
  m.residual_focus_hessian_mode = "";
  m.phase_schedule = " 0.5:2 , 1:full";
  m.goss_mode = "classic";
  EXPECT_TRUE(check_model_options(m).ok());
}

// Every field made different from its value in a new record, whatever its type.
template <class V>
void make_different(V& v) {
  // The order of the branches matters. bool is also arithmetic, and true + 1 cast back to bool is
  // still true, so it must be handled first. An optional accepts emplace() without arguments,
  // whereas a vector's emplace needs a position and therefore falls through to emplace_back. For
  // an optional the change relies on starting empty, as it does in a new record. A new field type
  // that fits no branch stops the build here.
  if constexpr (std::is_same_v<V, bool>) v = !v;
  else if constexpr (std::is_arithmetic_v<V>) v = static_cast<V>(v + 1);
  else if constexpr (std::is_same_v<V, std::string>) v += "x";
  else if constexpr (std::is_same_v<V, VerticalPrior>) v.edges.emplace_back();
  else if constexpr (requires { v.emplace(); }) v.emplace();
  else v.emplace_back();
}

QuorvelModel every_field_different() {
  QuorvelModel m;
  for_each_field<QuorvelModel>([&](const auto& f) { make_different(m.*(f.member)); });
  return m;
}

// Starts from a record in which every field differs from its default, applies one reset, and then
// expects each field either back at its default or untouched, according to its flag in
// kModelRecordRows.
TEST(ModelRecord, ResetsTouchExactlyTheFlaggedFields) {
  const QuorvelModel fresh;
  const QuorvelModel changed = every_field_different();
  // Guards the premise of the test. A field still equal to its default would look the same whether
  // or not the reset touched it, so the checks below would pass without proving anything.
  for_each_field<QuorvelModel>([&](const auto& f) {
    EXPECT_FALSE(changed.*(f.member) == fresh.*(f.member)) << f.name << " was not changed";
  });
  struct Case { const char* name; void (*reset)(QuorvelModel&); unsigned flag; std::size_t count; };
  const Case cases[] = {
      {"clear_engineered_columns", clear_engineered_columns, record_field::engineered, 23},
      {"reset_trained_state", reset_trained_state, record_field::trained, 11},
  };
  for (const auto& c : cases) {
    QuorvelModel m = changed;
    c.reset(m);
    // The index i advances once per visited field, so this loop needs kModelRecordRows to list its
    // rows in the same order as for_each_field. A row out of place would pair a field with another
    // field's flags.
    std::size_t i = 0, reset = 0;
    for_each_field<QuorvelModel>([&](const auto& f) {
      const bool flagged = kModelRecordRows[i++].flags & c.flag;
      const auto& want = flagged ? fresh.*(f.member) : changed.*(f.member);
      EXPECT_TRUE(m.*(f.member) == want) << c.name << ": " << f.name << (flagged ? " not reset" : " reset");
      // Adds 1 for a flagged field and 0 otherwise. The total guards against a flag lost from a
      // row: reset and expectation could then still agree, but the count would fall below 23 or
      // 11.
      reset += flagged;
    });
    EXPECT_EQ(reset, c.count) << c.name;
  }
}

TEST(ModelRecord, FitResetGroupsHoldTheFieldsAFitRebuilds) {
  const std::set<std::string_view> engineered = {
      "cfe_tuples", "cfe_tables", "cfe_prior", "cfe_resid_tables", "cfe_resid_prior", "cfe_n_out",
      "ordered_ctr_features", "ordered_ctr_prior", "ordered_ctr_priors", "ordered_ctr_maps",
      "ordered_ctr_count_maps", "ordered_ctr_pair_features", "ordered_ctr_pair_maps",
      "ordered_ctr_pair_count_maps", "ordered_ctr_triple_features", "ordered_ctr_triple_maps",
      "ordered_ctr_triple_count_maps", "numeric_interaction_pairs", "numeric_interaction_edges",
      "categorical_interaction_pairs", "categorical_interaction_edges", "sumdiff_pairs", "sumdiff_edges"};
  const std::set<std::string_view> trained = {
      "vertical_prior", "cat_offset_maps", "feature_usage_ema", "val_losses", "best_round", "trees",
      "dart_tree_weights", "n_classes", "multiclass_trees_per_class", "multiclass_tree_lr_scale",
      "tree_in_sample"};
  // Compares in both directions, so a flagged field missing from the lists fails as much as a
  // listed field without its flag. A listed name that matches no row is not noticed here, but the
  // previous test counts exactly 23 and 11 flagged fields, the sizes of these two sets.
  for (const auto& row : kModelRecordRows) {
    const bool e = row.flags & record_field::engineered, t = row.flags & record_field::trained;
    EXPECT_EQ(e, engineered.count(row.name) == 1) << row.name;
    EXPECT_EQ(t, trained.count(row.name) == 1) << row.name;
    // Options and fixed settings survive every fit.
    if (e || t) {
      EXPECT_EQ(row.role, record_field::Role::state) << row.name;
    }
  }
}

// Checks the generated signature by its beginning, its end, selected parts and its length. Values
// appear as Python literals, such as False, None and 1e-8, and seed shows None although a new
// record stores 0.
TEST(ModelOptions, TextSignatureListsEveryOptionWithItsDefault) {
  const std::string sig = model_text_signature();
  // With a start position of 0, rfind can match nowhere but at the beginning, so a result of 0
  // means the text starts with this prefix.
  EXPECT_EQ(sig.rfind("QuorvelModel(learning_rate=0.3, max_depth=6, subsample_rate=1.0, base_score=0.0, "
                      "vertical_init=False, vertical_init_cycles=2,", 0),
            0u);
  EXPECT_TRUE(sig.ends_with(", jit_catpair_gain_margin=1.05, jit_ltso_enabled=False)")) << sig;
  // Each part ends with a comma so that the whole value is matched: "adam_eps=1e-8," would not
  // accept 1e-85.
  for (const char* part : {"task='regression', num_bins=256, seed=None, grow_policy='depthwise',",
                           "cfe_demote_raw=True,", "feature_gain_prior=[],", "cat_features=[],",
                           "monotone_constraints=[],", "phase_schedule='',", "adam_eps=1e-8,",
                           "complement_debias_mode=0,"})
    EXPECT_NE(sig.find(part), std::string::npos) << part;
  // 147 options need 146 separators. The count works because no default contains a comma followed
  // by a space; an option whose default did would raise it and require another way of counting.
  std::size_t commas = 0;
  for (std::size_t p = sig.find(", "); p != std::string::npos; p = sig.find(", ", p + 1)) ++commas;
  EXPECT_EQ(commas, 146u);
  EXPECT_EQ(sig.find("..."), std::string::npos) << sig;
}

// ---- queries on hand-built trees ----

DecisionTree leaf_tree(double value) {
  DecisionTree t;
  t.split_features = {kLeafFeature};
  t.values = {value};
  return t;
}

// Node 0 splits feature `f` into leaves 1 and 2.
DecisionTree stump(std::uint32_t f) {
  DecisionTree t;
  t.split_features = {f, kLeafFeature, kLeafFeature};
  t.values = {0.0, 1.0, 2.0};
  t.left_children = {1, 0, 0};
  t.right_children = {2, 0, 0};
  return t;
}

// The stump with a split node and two leaves after it that no row reaches, as a merge leaves
// them: the queries do not count them.
DecisionTree stump_with_unreached_nodes(std::uint32_t f) {
  // Appends node 3 as a split with leaves 4 and 5. No child entry points to 3, so walking from the
  // root finds three nodes while scanning the lists finds six. A query that scans would count two
  // splits and four leaves.
  DecisionTree t = stump(f);
  t.split_features.insert(t.split_features.end(), {f, kLeafFeature, kLeafFeature});
  t.values.insert(t.values.end(), {0.0, 3.0, 4.0});
  t.left_children.insert(t.left_children.end(), {4, 0, 0});
  t.right_children.insert(t.right_children.end(), {5, 0, 0});
  return t;
}

TEST(ModelQueries, UntrainedModelReportsNothing) {
  const QuorvelModel m = new_model_record(ModelOptions{});
  EXPECT_TRUE(tree_info(m).empty());
  EXPECT_EQ(split_op_counts(m), (OpCounts{0, 0, 0, 0, 0}));
  EXPECT_EQ(lookup_op_counts(m), (OpCounts{0, 0, 0, 0, 0}));
  // Even without features or trees the result holds one zero and is not empty, so callers can rely
  // on a first element.
  EXPECT_EQ(feature_split_counts(m), std::vector<double>{0.0});
}

TEST(ModelQueries, TreeInfoCountsLeavesAndInternalNodes) {
  QuorvelModel m;
  m.trees.push_back(leaf_tree(0.5));
  m.trees.push_back(stump(0));
  DecisionTree score = stump(kScoreSplitFeature);  // a score split is an internal node
  m.trees.push_back(score);
  m.trees.push_back(stump_with_unreached_nodes(0));
  const auto info = tree_info(m);
  ASSERT_EQ(info.size(), 4u);
  EXPECT_EQ(info[0], (TreeShape{1, 0}));
  EXPECT_EQ(info[1], (TreeShape{2, 1}));
  EXPECT_EQ(info[2], (TreeShape{2, 1}));
  EXPECT_EQ(info[3], (TreeShape{2, 1}));
}

// oblique_features holds two slots per node, at 2i and 2i + 1. Node 0 adds one to features 2 and
// 5, node 1 to feature 3, and node 4 reads slots 8 and 9 and adds one to feature 0. The score
// split adds nothing and feature 9 is dropped because n_features is 6. The two stumps add one each
// to features 3 and 4, which gives {1, 0, 1, 2, 1, 1}.
TEST(ModelQueries, FeatureSplitCountsHandleObliqueScoreAndOutOfRangeNodes) {
  QuorvelModel m;
  m.n_features = 6;
  DecisionTree t;
  // 0: oblique on 2 and 5 (own feature 1 not counted); 1: plain on 3; 2: score split;
  // 3: plain on 9 (beyond the list); 4: oblique with one feature absent; 5: leaf.
  t.split_features = {1, 3, kScoreSplitFeature, 9, 4, kLeafFeature};
  t.values.assign(6, 0.0);
  t.left_children = {1, 3, 5, 5, 5, 0};  // every node reached
  t.right_children = {2, 4, 5, 5, 5, 0};
  t.is_oblique_split = {true, false, false, false, true};  // shorter than the node list
  t.oblique_features = {2, 5, kNone, kNone, kNone, kNone, kNone, kNone, 0, kNone};
  m.trees = {t, stump(3), stump_with_unreached_nodes(4)};
  EXPECT_EQ(feature_split_counts(m), (std::vector<double>{1, 0, 1, 2, 1, 1}));
}

// The per-node lists are deliberately shorter than the tree, and a missing entry means that the
// property is absent. Where several flags are set, oblique wins over cat pair and cat pair over
// categorical: nodes 0 and 1 also carry the categorical flag but are not counted under it.
TEST(ModelQueries, SplitOpCountsClassifyEachSplitOnce) {
  QuorvelModel m;
  EXPECT_EQ(split_op_counts(m), (OpCounts{}));
  m.binned.emplace();
  m.binned->is_categorical = {false, true};
  DecisionTree t;
  // 0 oblique (also flagged categorical), 1 cat pair, 2 threshold, 3 score split (threshold),
  // 4 categorical on categorical feature 1, 5 categorical on numeric feature 0,
  // 6 categorical on feature 7 beyond the flags (counts as categorical), 7 leaf.
  t.split_features = {0, 0, 0, kScoreSplitFeature, 1, 0, 7, kLeafFeature};
  t.values.assign(8, 0.0);
  t.left_children = {1, 3, 5, 7, 7, 7, 7, 0};  // every node reached
  t.right_children = {2, 4, 6, 7, 7, 7, 7, 0};
  t.is_oblique_split = {true};
  t.cat_pair_feat2 = {kNone, 1, kNone};
  t.is_cat_split = {true, true, false, false, true, true, true, true};
  m.trees = {t};
  m.trees.push_back(t);
  m.trees.push_back(stump_with_unreached_nodes(1));
  // Each copy of t has two threshold splits, two categorical ones, and one each of oblique, cat
  // pair and categorical on a numeric feature. Two copies plus the stump's reachable threshold
  // split give 5 and 4, then 2 for each remaining kind. The sum is 15, the number of reachable
  // splits, so none is counted twice.
  EXPECT_EQ(split_op_counts(m), (OpCounts{5, 4, 2, 2, 2}));
  // Without the binned data the counts drop to zero although the trees are still there. The other
  // queries in these tests work without it.
  m.binned.reset();
  EXPECT_EQ(split_op_counts(m), (OpCounts{}));
}

// Entry i of cat_lookups belongs to node i, and a lookup on a split node counts as well, as the
// one on the root of u shows. The table sizes all differ, so a lookup left out or counted twice
// changes the total of 39. The sizes 17 and 19 sit on unreachable nodes and must not appear in it.
TEST(ModelQueries, LookupOpCountsClassifyLookupsAndSumTableSizes) {
  QuorvelModel m;
  DecisionTree t = stump(0);
  auto lookup = [](std::uint32_t f2, std::uint32_t f3, bool numeric, std::size_t n) {
    CatLookup l;
    l.feature2 = f2;
    l.feature3 = f3;
    l.is_numeric = numeric;
    l.bin_values.assign(n, 1.0);
    return l;
  };
  t.cat_lookups = {std::nullopt, lookup(kNone, kNone, false, 3), lookup(4, kNone, false, 5)};
  DecisionTree u = stump(1);
  u.cat_lookups = {lookup(4, 6, false, 7), lookup(kNone, 2, true, 11), lookup(kNone, 2, false, 13)};
  DecisionTree v = stump_with_unreached_nodes(1);
  v.cat_lookups = {std::nullopt, std::nullopt, std::nullopt, std::nullopt, lookup(kNone, kNone, false, 17),
                   lookup(kNone, kNone, false, 19)};
  m.trees = {t, u, v};
  // single, pair, triple (feature3 set wins over feature2 none), numeric (wins over all); none of v
  EXPECT_EQ(lookup_op_counts(m), (OpCounts{1, 1, 2, 1, 3 + 5 + 7 + 11 + 13}));
}

// ---- edits ----

QuorvelModel model_with_stumps(std::size_t n) {
  QuorvelModel m;
  for (std::size_t i = 0; i < n; ++i) m.trees.push_back(stump(0));
  return m;
}

// An empty list is accepted for any number of trees and clears the stored weights. Negative zero
// passes because it is not less than zero, while -1e-300 is refused however small it is.
TEST(ModelEdits, SetTreeWeightsTable) {
  struct Case { std::size_t trees; std::vector<double> w; const char* error; };
  const Case cases[] = {
      {0, {}, nullptr},
      {3, {}, nullptr},
      {3, {1.0, 0.0, -0.0}, nullptr},
      {0, {1.0}, "tree weight length (1) must equal number of trees (0)"},
      {3, {1.0, 2.0}, "tree weight length (2) must equal number of trees (3)"},
      {3, {1.0, -1e-300, 1.0}, "tree weights must be finite and non-negative"},
      {3, {1.0, 1.0, kInf}, "tree weights must be finite and non-negative"},
      {3, {kNan, 1.0, 1.0}, "tree weights must be finite and non-negative"},
  };
  for (const auto& c : cases) {
    QuorvelModel m = model_with_stumps(c.trees);
    // Fills in 0.5, a value no case passes, so that replaced weights can be told apart from kept
    // ones.
    m.dart_tree_weights.assign(c.trees, 0.5);
    const auto before = m.dart_tree_weights;
    auto r = set_tree_weights(m, c.w);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok());
      EXPECT_EQ(m.dart_tree_weights, c.w);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), Error::value(c.error));
      EXPECT_EQ(m.dart_tree_weights, before) << "a failed call keeps the weights";
    }
  }
}

// Entries apply one after another and may repeat a leaf: 1 + 0.5 + 0.25 gives 1.75. With kMax and
// then -kMax the leaf goes 1, max, 0, whereas adding the deltas together first would leave it at
// 1. The overflow check must follow the same running value: in the last case the third entry fails
// because the first has already brought that leaf to max.
TEST(ModelEdits, AddLeafCorrectionsAppliesAllEntriesOrNone) {
  constexpr double kMax = std::numeric_limits<double>::max();
  struct Case {
    std::vector<std::uint32_t> t, n;
    std::vector<double> d;
    const char* error;
    double leaf1_of_tree0;  // after the call
  };
  const Case cases[] = {
      {{}, {}, {}, nullptr, 1.0},
      {{0, 0}, {1, 1}, {0.5, 0.25}, nullptr, 1.75},
      {{0, 0}, {1, 1}, {kMax, -kMax}, nullptr, 0.0},  // 1 + max rounds to max
      {{0}, {1, 2}, {0.5}, "tree_idx, node_idx and delta must have equal lengths", 1.0},
      // A refused call applies none of its entries, also those before the refused one.
      {{0, 99}, {1, 0}, {1.0, 1.0}, "tree_idx 99 out of range (10 trees)", 1.0},
      {{0, 3}, {1, 3}, {1.0, 1.0}, "node_idx 3 out of range for tree 3", 1.0},
      {{0, 0}, {1, 0}, {1.0, 1.0}, "node 0 of tree 0 is not a leaf", 1.0},
      {{0, 9}, {1, 4}, {1.0, 1.0}, "node 4 of tree 9 is not a leaf", 1.0},  // a leaf no row reaches
      {{0, 0}, {1, 1}, {1.0, kNan}, "delta must be finite, found nan at index 1", 1.0},
      {{0}, {1}, {-kInf}, "delta must be finite, found -inf at index 0", 1.0},
      {{0, 1, 0}, {1, 1, 1}, {kMax, 1.0, kMax}, "delta at index 2 overflows node 1 of tree 0: 1.7976931348623157e+308 + "
                                               "1.7976931348623157e+308 is not finite", 1.0},
  };
  for (const auto& c : cases) {
    QuorvelModel m = model_with_stumps(10);
    // Gives tree 9 a leaf at node 4 that cannot be reached from the root, so a correction aimed
    // there has to be refused although its split entry marks a leaf.
    m.trees[9] = stump_with_unreached_nodes(0);
    const QuorvelModel before = m;
    auto r = add_leaf_corrections(m, c.t, c.n, c.d);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok());
    } else {
      EXPECT_EQ(r.error(), Error::value(c.error));
      // Compares the whole record, not just the leaf named in the entry, so a partial change in
      // any other tree is caught too.
      EXPECT_TRUE(m == before) << c.error;
    }
    EXPECT_EQ(m.trees[0].values[1], c.leaf1_of_tree0) << (c.error ? c.error : "ok");
    EXPECT_EQ(m.trees[0].values[0], 0.0) << "internal nodes never change";
  }
}

// Node 1 has a value but no split entry, so the tree contradicts itself and the arguments are not
// to blame. This is signalled by an exception, unlike bad arguments, which come back as a returned
// error.
TEST(ModelEdits, LeafCorrectionOnAMalformedTreeIsAnInternalFailure) {
  QuorvelModel m;
  DecisionTree t;
  t.split_features = {kLeafFeature};
  t.values = {0.0, 0.0};  // more values than split entries
  m.trees = {t};
  EXPECT_THROW((void)add_leaf_corrections(m, {0}, {1}, {1.0}), InternalFailure);
}

// Both ends are inclusive and infinities land on the nearer end. NaN passes through unchanged, and
// it needs std::isnan because NaN compares unequal even to itself.
TEST(ModelEdits, SoftBandwidthIsClampedToZeroTen) {
  const std::pair<double, double> cases[] = {{-3.0, 0.0}, {15.0, 10.0}, {kInf, 10.0}, {-kInf, 0.0},
                                             {2.5, 2.5},  {10.0, 10.0}, {0.0, 0.0}};
  for (auto [in, out] : cases) {
    QuorvelModel m;
    set_soft_predict_bandwidth(m, in);
    EXPECT_EQ(m.soft_predict_bandwidth, out) << in;
  }
  QuorvelModel m;
  set_soft_predict_bandwidth(m, kNan);
  EXPECT_TRUE(std::isnan(m.soft_predict_bandwidth));
}

}  // namespace
}  // namespace quorvel
