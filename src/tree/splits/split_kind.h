#pragma once
// What rule a split applies. Candidates and tree nodes carry one; a node's kind follows from its
// stored fields (the model file has no field of its own for it).
#include <cstdint>

namespace quorvel {

enum class SplitKind : std::uint8_t {
  threshold,     // numeric feature: bin code <= the split bin goes left; missing by its flag
  category_set,  // categorical feature: codes in the left bitset go left
  interval,      // numeric feature: bins in the left bitset go left (a bin interval)
  oblique,       // weighted sum of two raw values against a threshold
  cat_pair,      // cell of two bucketed categorical codes in the left cell mask
  score,         // the row's running score against a threshold
};

}  // namespace quorvel
