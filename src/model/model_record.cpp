#include "model/model_record.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <string>
#include <utility>

#include "platform/failure.h"
#include "platform/number_text.h"
#include "platform/numeric.h"

namespace quorvel {

static_assert(field_count<QuorvelModel>() == 230);

namespace {

constexpr std::size_t count_rows(record_field::Role role) {
  std::size_t n = 0;
  for (const auto& row : kModelRecordRows) n += row.role == role;
  return n;
}
// Every option is a field exactly once: a row naming no option fails to compile, a repeated
// row is a repeated member, so 147 option rows hold every option.
static_assert(count_rows(record_field::Role::option) == kModelOptions.size());
static_assert(count_rows(record_field::Role::fixed) == 46);
static_assert(count_rows(record_field::Role::state) == 37);
static_assert(record_field::count_flagged(record_field::absent) == 38);
static_assert(record_field::count_flagged(record_field::absent_true) == 2);
static_assert(
    [] {
      for (const auto& r : kStringSettingRules)
        if (std::none_of(kModelRecordRows.begin(), kModelRecordRows.end(), [&](const RecordFieldRow& row) {
              return row.name == r.name && row.role == record_field::Role::fixed;
            }))
          return false;
      return true;
    }(),
    "every string setting rule names a fixed field");

// Binding every member by name compiles only while the record has exactly the members the
// list declares: a member written beside the list, and so missing from the file, fails here.
#define QV_BIND_OPTION(name, flags) , name
#define QV_BIND_PLAIN(name, type, def, flags) , name
[[maybe_unused]] void every_member_is_listed(QuorvelModel& m) {
  [[maybe_unused]] auto& [QV_DROP_FIRST(QV_MODEL_RECORD(QV_BIND_OPTION, QV_BIND_PLAIN, QV_BIND_PLAIN))] = m;
}
#undef QV_BIND_OPTION
#undef QV_BIND_PLAIN

// Sets every field flagged `flag` to its value in a new record.
void reset_flagged(QuorvelModel& m, unsigned flag) {
  const QuorvelModel fresh;
  std::size_t i = 0;
  for_each_field<QuorvelModel>([&](const auto& f) {
    if (kModelRecordRows[i++].flags & flag) m.*(f.member) = fresh.*(f.member);
  });
}

}  // namespace

QuorvelModel new_model_record(ModelOptions o) {
  QuorvelModel r;
#define QV_STORE_OPTION(name, kind, def, nrm) r.name = option_decl::name::normalise(std::move(o.name));
  QV_MODEL_OPTIONS(QV_STORE_OPTION)
#undef QV_STORE_OPTION
  return r;
}

Result<void> check_model_options(const QuorvelModel& m) {
#define QV_CHECK_STORED(name, kind, def, nrm) QV_TRY(option_decl::name::check_stored(m.name));
  QV_MODEL_OPTIONS(QV_CHECK_STORED)
#undef QV_CHECK_STORED
  // The fixed settings that only a file changes: a string among its values.
#define QV_NOT_FIXED(...)
#define QV_CHECK_FIXED(name, type, def, flags) QV_TRY(check_option_string(#name, m.name));
  QV_MODEL_RECORD(QV_NOT_FIXED, QV_CHECK_FIXED, QV_NOT_FIXED)
#undef QV_CHECK_FIXED
#undef QV_NOT_FIXED
  return check_option_combinations(m);
}

namespace {

// ValueError "<option> must be at least <limit> for \"<task>\", found <value>[ at index <i>] (<why>)".
Result<void> task_floor_error(const OptionTaskFloor& f, const std::string& value) {
  return Error::value(std::string(f.option) + " must be at least " + number_text(f.limit) + " for \"" +
                      std::string(f.task) + "\", found " + value + " (" + std::string(f.why) + ")");
}
Result<void> check_task_floor(const OptionTaskFloor& f, double v) {
  return v < f.limit ? task_floor_error(f, number_text(v)) : Result<void>{};
}
Result<void> check_task_floor(const OptionTaskFloor& f, const std::vector<double>& v) {
  for (std::size_t i = 0; i < v.size(); ++i)
    if (v[i] < f.limit) return task_floor_error(f, number_text(v[i]) + " at index " + std::to_string(i));
  return {};
}
template <class T>
Result<void> check_task_floor(const OptionTaskFloor&, const T&) {
  return {};
}

}  // namespace

Result<void> check_option_combinations(const QuorvelModel& m) {
  for (const OptionTaskFloor& f : kOptionTaskFloors) {
    if (m.task != f.task) continue;
#define QV_CHECK_TASK_FLOOR(name, kind, def, nrm) \
  if (f.option == #name) QV_TRY(check_task_floor(f, m.name));
    QV_MODEL_OPTIONS(QV_CHECK_TASK_FLOOR)
#undef QV_CHECK_TASK_FLOOR
  }
  return {};
}

std::optional<std::string> option_ceiling_inconsistency(const QuorvelModel& m) {
#define QV_CEILING_OF_STORED(name, kind, def, nrm) \
  if (auto what = option_ceiling_breach(#name, m.name)) return what;
  QV_MODEL_OPTIONS(QV_CEILING_OF_STORED)
#undef QV_CEILING_OF_STORED
  return std::nullopt;
}

namespace {

double clamp_soft_predict_bandwidth(double bw) {
  return bw < 0.0 ? 0.0 : (bw > kSoftPredictBandwidthMax ? kSoftPredictBandwidthMax : bw);
}

// What a file's value of an option becomes: the constructor's normalisation ...
template <class Decl>
typename Decl::field_type loaded_option(typename Decl::field_type v) {
  return Decl::normalise(std::move(v));
}
// ... except for the bandwidth that training (at most the soft-leaf bandwidth's 5) and the setter
// (up to 10) write beyond the constructor's clamp of 5.
template <>
double loaded_option<option_decl::soft_predict_bandwidth>(double v) {
  return clamp_soft_predict_bandwidth(v);
}

}  // namespace

void normalise_loaded_options(QuorvelModel& m) {
#define QV_NORMALISE_LOADED(name, kind, def, nrm) m.name = loaded_option<option_decl::name>(std::move(m.name));
  QV_MODEL_OPTIONS(QV_NORMALISE_LOADED)
#undef QV_NORMALISE_LOADED
}

void clear_engineered_columns(QuorvelModel& m) { reset_flagged(m, record_field::engineered); }
void reset_trained_state(QuorvelModel& m) { reset_flagged(m, record_field::trained); }

namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// Per-node arrays may be shorter than the node list: missing entries read as false / none.
template <class V>
bool flag_at(const V& v, std::size_t i) {
  return i < v.size() && static_cast<bool>(v[i]);
}
template <class V>
std::uint32_t id_at(const V& v, std::size_t i) {
  return i < v.size() ? static_cast<std::uint32_t>(v[i]) : kNone;
}

}  // namespace

std::vector<TreeShape> tree_info(const QuorvelModel& m) {
  std::vector<TreeShape> out;
  out.reserve(m.trees.size());
  for (const auto& tree : m.trees) {
    TreeShape s;
    const std::vector<bool> reached = reachable_nodes(tree);
    for (std::size_t i = 0; i < tree.size(); ++i)
      if (reached[i]) (tree.split_features[i] == kLeafFeature ? s.leaves : s.internal) += 1;
    out.push_back(s);
  }
  return out;
}

std::vector<double> applied_tree_weights(const QuorvelModel& m) {
  const std::size_t n = std::min(m.dart_tree_weights.size(), m.trees.size());
  return {m.dart_tree_weights.begin(), m.dart_tree_weights.begin() + static_cast<std::ptrdiff_t>(n)};
}

std::vector<double> feature_split_counts(const QuorvelModel& m) {
  const std::uint64_t len = std::max<std::uint64_t>(m.n_features, 1);
  std::vector<double> counts(len, 0.0);
  for (const auto& tree : m.trees) {
    const std::vector<bool> reached = reachable_nodes(tree);
    for (std::size_t i = 0; i < tree.split_features.size(); ++i) {
      const std::uint32_t f = tree.split_features[i];
      if (f == kLeafFeature || !reached[i]) continue;
      if (flag_at(tree.is_oblique_split, i)) {
        for (std::size_t k = 2 * i; k < 2 * i + 2; ++k) {
          const auto g = id_at(tree.oblique_features, k);
          if (g != kNone && g < len) counts[g] += 1.0;
        }
      } else if (f < len) {  // a score split's mark lies beyond every feature
        counts[f] += 1.0;
      }
    }
  }
  return counts;
}

OpCounts split_op_counts(const QuorvelModel& m) {
  OpCounts c{};
  if (!m.binned) return c;
  const auto& is_cat = m.binned->is_categorical;
  for (const auto& tree : m.trees) {
    const std::vector<bool> reached = reachable_nodes(tree);
    for (std::size_t i = 0; i < tree.split_features.size(); ++i) {
      const std::uint32_t f = tree.split_features[i];
      if (f == kLeafFeature || !reached[i]) continue;
      if (flag_at(tree.is_oblique_split, i)) {
        c[3] += 1;
      } else if (id_at(tree.cat_pair_feat2, i) != kNone) {
        c[4] += 1;
      } else if (!flag_at(tree.is_cat_split, i)) {
        c[0] += 1;
      } else {
        // A feature beyond the flag list counts as categorical.
        c[(f >= is_cat.size() || is_cat[f]) ? 1 : 2] += 1;
      }
    }
  }
  return c;
}

OpCounts lookup_op_counts(const QuorvelModel& m) {
  OpCounts c{};
  for (const auto& tree : m.trees) {
    const std::vector<bool> reached = reachable_nodes(tree);
    for (std::size_t i = 0; i < tree.cat_lookups.size(); ++i) {
      const auto& lookup = tree.cat_lookups[i];
      if (!lookup || i >= reached.size() || !reached[i]) continue;
      if (lookup->is_numeric) {
        c[3] += 1;
      } else if (lookup->feature3 != kNone) {
        c[2] += 1;
      } else if (lookup->feature2 == kNone) {
        c[0] += 1;
      } else {
        c[1] += 1;
      }
      c[4] = saturating_add(c[4], lookup->bin_values.size());
    }
  }
  return c;
}

Result<void> set_tree_weights(QuorvelModel& m, std::vector<double> weights) {
  if (weights.empty()) {
    m.dart_tree_weights.clear();
    return {};
  }
  if (weights.size() != m.trees.size())
    return Error::value("tree weight length (" + std::to_string(weights.size()) +
                        ") must equal number of trees (" + std::to_string(m.trees.size()) + ")");
  // The lowest weight is the one the model file allows, so that the weights a loaded model
  // reports (block multipliers of the corrective refit among them) can be set back.
  const double lowest = lowest_tree_weight(m);
  if (const auto fault = tree_weight_fault(m, weights, lowest)) {
    if (fault->kind == TreeWeightFault::Kind::value && lowest < 0.0)
      return Error::value("tree weights must be finite and at least " + number_text(lowest) +
                          " (the lowest block multiplier of corrective_block_refit)");
    if (fault->kind == TreeWeightFault::Kind::value)
      return Error::value("tree weights must be finite and non-negative");
    return Error::value("tree weights must keep predictions finite, found " + number_text(weights[fault->index]) +
                        " at index " + std::to_string(fault->index));
  }
  m.dart_tree_weights = std::move(weights);
  return {};
}

Result<void> add_leaf_corrections(QuorvelModel& m, const std::vector<std::uint32_t>& tree_idx,
                                  const std::vector<std::uint32_t>& node_idx, const std::vector<double>& delta) {
  if (tree_idx.size() != node_idx.size() || tree_idx.size() != delta.size())
    return Error::value("tree_idx, node_idx and delta must have equal lengths");
  // Every entry is checked, and every corrected value computed, before the first is stored: a
  // refused call leaves the model as it was. A leaf named twice adds both amounts in order.
  std::map<std::pair<std::uint32_t, std::uint32_t>, double> corrected;
  std::map<std::uint32_t, std::vector<bool>> reached;  // per tree named
  for (std::size_t i = 0; i < tree_idx.size(); ++i) {
    const std::uint32_t t = tree_idx[i], n = node_idx[i];
    if (t >= m.trees.size())
      return Error::value("tree_idx " + std::to_string(t) + " out of range (" + std::to_string(m.trees.size()) +
                          " trees)");
    const auto& tree = m.trees[t];
    if (n >= tree.values.size())
      return Error::value("node_idx " + std::to_string(n) + " out of range for tree " + std::to_string(t));
    // A node no row reaches (left behind by an older fit's pruning) is no leaf of the tree.
    auto known = reached.find(t);
    if (known == reached.end()) known = reached.emplace(t, reachable_nodes(tree)).first;
    if (at(tree.split_features, n) != kLeafFeature || !known->second[n])
      return Error::value("node " + std::to_string(n) + " of tree " + std::to_string(t) + " is not a leaf");
    // A NaN or infinite leaf value makes every prediction through it NaN and the model unsavable.
    if (!std::isfinite(delta[i]))
      return Error::value("delta must be finite, found " + number_text(delta[i]) + " at index " + std::to_string(i));
    double& value = corrected.try_emplace({t, n}, tree.values[n]).first->second;
    const double sum = value + delta[i];
    if (!std::isfinite(sum))
      return Error::value("delta at index " + std::to_string(i) + " overflows node " + std::to_string(n) + " of tree " +
                          std::to_string(t) + ": " + number_text(value) + " + " + number_text(delta[i]) +
                          " is not finite");
    value = sum;
  }
  // The corrected leaves are held to the rule of the tree weights (the model-file checks' too):
  // the weighted trees must not add up beyond the largest float, or prediction overflows and the
  // saved file would not load. Prediction weighs every tree by 1 when the model holds no weights.
  std::vector<std::pair<std::pair<std::uint32_t, std::uint32_t>, double>> before;
  before.reserve(corrected.size());
  for (const auto& [at_node, value] : corrected) {
    double& stored = m.trees[at_node.first].values[at_node.second];
    before.emplace_back(at_node, stored);
    stored = value;
  }
  std::vector<double> weights = m.dart_tree_weights;
  if (weights.empty()) weights.assign(m.trees.size(), 1.0);
  if (const auto fault = tree_weight_fault(m, weights, lowest_tree_weight(m))) {
    for (const auto& [at_node, value] : before) m.trees[at_node.first].values[at_node.second] = value;
    return Error::value("delta: the corrected leaves would make the weighted trees reach beyond the largest float "
                        "(at tree " + std::to_string(std::min(fault->index, m.trees.size() - 1)) +
                        "), so predictions would overflow");
  }
  return {};
}

void set_soft_predict_bandwidth(QuorvelModel& m, double bw) {
  // NaN is kept: prediction reads it as "no soft bandwidth".
  m.soft_predict_bandwidth = clamp_soft_predict_bandwidth(bw);
}

void copy_split_settings(const QuorvelModel& m, BinnedData& data) {
  data.split_pessimism = m.split_pessimism;
  data.cat_prototype_bins = m.cat_prototype_bins;
  data.cat_audit_strength = m.cat_audit_strength;
  data.split_contrast_penalty = m.split_contrast_penalty;
  data.signal_gate = m.signal_gate;
}

std::optional<TreeWeightFault> tree_weight_fault(const QuorvelModel& model, std::span<const double> weights,
                                                 double lowest) {
  for (std::size_t t = 0; t < weights.size(); ++t)
    if (!std::isfinite(weights[t]) || !(weights[t] >= lowest)) return TreeWeightFault{TreeWeightFault::Kind::value, t};
  // Prediction scales a tree by its weight times the learning rate (times the class scale for
  // multiclass trees); the bound adds every tree's largest value, whatever class it serves.
  const double scale = std::abs(model.task == "multiclass" ? model.learning_rate * model.multiclass_tree_lr_scale
                                                           : model.learning_rate);
  const auto largest_value = [](const DecisionTree& tree) {
    double largest = 0.0;
    for (const double v : tree.values) largest = std::max(largest, std::abs(v));
    return largest;
  };
  double reach = 0.0, largest_tree = 0.0;
  for (std::size_t t = 0; t < std::min(weights.size(), model.trees.size()); ++t) {
    const double largest = largest_value(model.trees[t]);
    largest_tree = std::max(largest_tree, largest);
    reach += std::abs(weights[t]) * scale * largest;
    if (!std::isfinite(reach)) return TreeWeightFault{TreeWeightFault::Kind::overflow, t};
  }
  // An entry beyond the trees (a round that early stopping cut) weighs no tree now; it is held to
  // the same sum as if it weighed the largest tree kept, so that no entry of the list could
  // overflow a prediction.
  for (std::size_t t = model.trees.size(); t < weights.size(); ++t) {
    reach += std::abs(weights[t]) * scale * largest_tree;
    if (!std::isfinite(reach)) return TreeWeightFault{TreeWeightFault::Kind::overflow, t};
  }
  return std::nullopt;
}

double lowest_tree_weight(const QuorvelModel& model) {
  return model.corrective_block_refit ? -kMaxBlockMultiplier : 0.0;
}

}  // namespace quorvel
