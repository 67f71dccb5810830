/*
 * Copies options from the model record into the small structs the training steps take, so those
 * steps need not read the record itself. Each struct starts from its defaults, and a field not
 * assigned here keeps them.
 */
#include "model/loop/loop_settings.h"

#include "model/model_record.h"

namespace quorvel {

MaskSettings mask_settings(const QuorvelModel& m) {
  MaskSettings s;
  s.colsample_bytree = m.colsample_bytree;
  s.diversity_penalty = m.diversity_penalty;
  s.feature_usage_ema = m.feature_usage_ema;
  s.feature_view_groups = m.feature_view_groups;
  s.n_trees_per_round = m.n_trees_per_round;
  return s;
}

RoundSizeSettings round_size_settings(const QuorvelModel& m) {
  RoundSizeSettings s;
  s.cyclic_features = m.cyclic_features;
  s.cyclic_max_features_per_round = m.cyclic_max_features_per_round;
  s.adaptive_cyclic_order = m.adaptive_cyclic_order;
  s.cyclic_feature_reuse = m.cyclic_feature_reuse;
  s.cyclic_revisit_trees = m.cyclic_revisit_trees;
  // The mask settings take this same count, so both see one number of trees per round.
  s.n_trees_per_round = m.n_trees_per_round;
  return s;
}

CyclicSettings cyclic_settings(const QuorvelModel& m) {
  CyclicSettings s;
  // This and the reuse flag also go into RoundSizeSettings under their longer names; change both
  // together.
  s.adaptive_order = m.adaptive_cyclic_order;
  s.feature_reuse = m.cyclic_feature_reuse;
  s.revisit_min_pressure_ratio = m.cyclic_revisit_min_pressure_ratio;
  s.partner_features = m.cyclic_partner_features;
  s.partner_min_pressure_ratio = m.cyclic_partner_min_pressure_ratio;
  s.partner_bins = m.cyclic_partner_bins;
  s.split_pessimism = m.split_pessimism;
  return s;
}

}  // namespace quorvel
