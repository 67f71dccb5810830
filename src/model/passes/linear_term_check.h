#pragma once
// Whether the linear leaf terms earn their place: after training, the evaluation loss with every
// leaf term is compared with the loss without them, and the terms go when they do not help.
#include "model/passes/pass_rows.h"

namespace quorvel {

struct QuorvelModel;

// Runs when leaf_linear is set, the trees index raw columns only, some tree has ramp slopes and
// the evaluation set is ready. Sets every ramp, pair and quadratic slope of every tree to 0 when
// the loss without them is finite and at most the loss with them plus a tolerance (1 / (positive
// x negative labels) for an AUC metric of "binary", else 5e-4 of the loss); keeps them otherwise
// and when the loss with them is not finite.
void check_linear_terms(QuorvelModel& model, const PassRows& rows);

}  // namespace quorvel
