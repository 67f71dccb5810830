#pragma once
// Residual focus: up-weights the rows whose gradient is large against the round's median
// gradient, by a bounded smooth factor (optionally falling again for extreme rows), so the next
// tree attends to the rows the ensemble still gets wrong.
#include <span>
#include <string>

namespace quorvel {

struct QuorvelModel;

struct ResidualFocus {
  double alpha = 0.0;       // strength; 0 switches it off
  double max_scale = 2.0;   // bound of every factor, at least 1
  double tau = 0.0;         // > 0: the factor falls again for rows far beyond tau medians
  std::string hessian_mode = "equal";
  bool copies = false;      // re-weight copies for the structure; leaves use the plain vectors
  bool on() const { return alpha > 0.0; }
};

// The settings of a fit: off unless alpha > 0 and the task is "regression" or "binary".
ResidualFocus residual_focus_settings(const QuorvelModel& model);

// Re-weights g and h in place; nothing when off, the lengths differ, they are empty, or no
// gradient is finite.
void apply_residual_focus(const ResidualFocus& s, std::span<double> g, std::span<double> h);

}  // namespace quorvel
