#pragma once
// The option groups the training steps read, taken from the model record.
#include "model/loop/feature_masks.h"
#include "model/run/objectives.h"

namespace quorvel {

struct QuorvelModel;

MaskSettings mask_settings(const QuorvelModel& model);
RoundSizeSettings round_size_settings(const QuorvelModel& model);
CyclicSettings cyclic_settings(const QuorvelModel& model);

}  // namespace quorvel
