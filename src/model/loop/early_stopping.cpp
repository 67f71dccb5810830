/*
 * Tracks the best evaluation loss round by round, decides when to stop, and words the progress
 * text. record_round_loss updates the caller's state and appends to the caller's string, which
 * write_stderr can print; trees_to_keep later turns the best tree count into the final ensemble
 * size.
 */
#include "model/loop/early_stopping.h"

#include <cmath>
#include <cstdio>

#include "platform/failure.h"

namespace quorvel {

std::string format_fixed6(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // The first call only measures the length; the second writes the text, with one extra byte for
  // the terminator.
  const int len = std::snprintf(nullptr, 0, "%.6f", v);
  std::string s(static_cast<std::size_t>(len), '\0');
  std::snprintf(s.data(), s.size() + 1, "%.6f", v);
  return s;
}

bool record_round_loss(EarlyStopState& state, double loss, std::size_t r, std::uint64_t n_trees,
                       std::uint64_t early_stopping_rounds, std::uint64_t verbose, std::string& lines,
                       std::string_view loss_name) {
  bool stop = false;
  // Only a strictly lower loss counts as progress; an equal one or NaN adds to the waiting rounds.
  // With a patience of 3, losses 0.5, 0.4, 0.41, 0.42, 0.4 stop at round 5 with the tree count of
  // round 2.
  if (state.best_loss > loss) {
    state.best_loss = loss;
    state.best_tree_count = n_trees;
    state.rounds_since_best = 0;
  } else {
    state.rounds_since_best += 1;
    stop = early_stopping_rounds != 0 && state.rounds_since_best >= early_stopping_rounds;
  }
  const std::uint64_t round = static_cast<std::uint64_t>(r) + 1;
  if (verbose > 0 && (r == 0 || round % verbose == 0 || stop)) {
    lines.append("[").append(std::to_string(round)).append("]\tvalid-").append(loss_name).append("=");
    lines.append(format_fixed6(loss));
    lines.append("\tbest=").append(format_fixed6(state.best_loss));
    lines.append("\tbest_trees=").append(std::to_string(state.best_tree_count)).append("\n");
  }
  if (stop && verbose > 0) {
    lines.append("early stopping at round ").append(std::to_string(round));
    lines.append(", best_trees=").append(std::to_string(state.best_tree_count)).append("\n");
  }
  return stop;
}

void write_stderr(const std::string& text) {
  if (text.empty()) return;
  const std::size_t written = std::fwrite(text.data(), 1, text.size(), stderr);
  check(written == text.size() && std::fflush(stderr) == 0, "failed printing to stderr");
}

std::size_t trees_to_keep(std::size_t n_trees, std::uint64_t best_tree_count, bool has_eval,
                          std::uint64_t early_stopping_rounds, bool keep_all_trees) {
  // With 120 trees and a best count of 90, 90 are kept.
  if (!has_eval || early_stopping_rounds == 0 || keep_all_trees) return n_trees;
  return n_trees > best_tree_count ? static_cast<std::size_t>(best_tree_count) : n_trees;
}

}  // namespace quorvel
