/*
 * Builds trees as parallel per-node arrays, turns them into finished records, and checks, compacts
 * and queries those records. Growth starts from tree_nodes_with_capacity and a root added by
 * push_leaf_node; apply_split_candidate then turns leaves into splits, and into_decision_tree
 * moves the arrays into a DecisionTree. One index addresses a node in each per-node array, so
 * nodes must be added or removed in all of them together, which is why such work loops over the
 * field list. drop_unreachable_nodes relies on tree_array_lengths and reachable_nodes before it
 * moves anything.
 */
#include "tree/decision_tree.h"

#include <algorithm>
#include <limits>

#include "platform/failure.h"
#include "tree/binning/binned_data.h"
#include "tree/splits/split_route.h"

namespace quorvel {

namespace {

// A node number stored in a u32 child array.
std::uint32_t node_id(std::size_t id) {
  // Without this check the cast would wrap: id 2^32 would become 0 and point a child at the root.
  check(id <= std::numeric_limits<std::uint32_t>::max(), "tree node id beyond u32");
  return static_cast<std::uint32_t>(id);
}

std::uint16_t code_at(const BinnedData& binned, std::uint64_t feature, std::size_t row) {
  const std::size_t n_rows = binned.n_rows;
  // A row beyond the matrix would silently read another feature's code.
  if (row >= n_rows) fail_index(row, n_rows);
  // An index that would overflow lies beyond the matrix as well.
  if (n_rows != 0 && feature > (std::numeric_limits<std::size_t>::max() - row) / n_rows)
    fail_index(std::numeric_limits<std::size_t>::max(), binned.bin_indices.size());
  // Codes are column-major: with 1000 rows, feature 3 of row 7 is entry 3007.
  return at(binned.bin_indices, row + static_cast<std::size_t>(feature) * n_rows);
}

}  // namespace

TreeNodes tree_nodes_with_capacity(std::size_t n) {
  TreeNodes t;
  for_each_tree_field([&](auto field) {
    using F = decltype(field);
    // TreeNodes has no leaf-term or scalar members, so the other groups must be discarded at
    // compile time.
    if constexpr (F::group == tree_field::Group::node) {
      auto& column = F::of(t);
      const std::uint64_t entries = F::entries(t, n);
      // The entry count saturates instead of wrapping, so an oversized n is caught here and cannot
      // turn into a small reservation.
      check(entries <= column.max_size(), "tree_nodes_with_capacity: capacity overflow");
      column.reserve(entries);
    }
  });
  return t;
}

std::pair<std::size_t, std::size_t> set_node_split(TreeNodes& t, std::size_t pos, std::uint32_t feature,
                                                   std::uint16_t bin, double value, bool missing_goes_left,
                                                   bool is_oblique,
                                                   std::pair<std::uint32_t, std::uint32_t> oblique_features,
                                                   std::pair<float, float> oblique_weights, float oblique_threshold,
                                                   bool is_cat, std::vector<std::uint64_t> cat_left_mask) {
  // Checked before the pushes, so a bad pos leaves the tree unchanged.
  if (pos >= t.size()) fail_index(pos, t.size());
  // Children take the next two ids: splitting a node of a 3-node tree gives left 3 and right 4.
  // The pushes may reallocate the arrays, so references into them must not be held across these
  // calls.
  const std::size_t left = push_leaf_node(t);
  const std::size_t right = push_leaf_node(t);
  // Replacing kLeafFeature is what makes the node internal. The cat_pair fields are not written
  // here and keep the defaults push_leaf_node gave them.
  t.split_features[pos] = feature;
  t.split_bins[pos] = bin;
  t.values[pos] = value;
  t.left_children[pos] = node_id(left);
  t.right_children[pos] = node_id(right);
  t.missing_goes_left[pos] = missing_goes_left;
  t.is_oblique_split[pos] = is_oblique;
  t.is_cat_split[pos] = is_cat;
  t.cat_left_masks[pos] = std::move(cat_left_mask);
  // These arrays hold two entries a node, so node 5 owns slots 10 and 11.
  at(t.oblique_features, 2 * pos) = oblique_features.first;
  at(t.oblique_features, 2 * pos + 1) = oblique_features.second;
  at(t.oblique_weights, 2 * pos) = oblique_weights.first;
  at(t.oblique_weights, 2 * pos + 1) = oblique_weights.second;
  t.oblique_thresholds[pos] = oblique_threshold;
  return {left, right};
}

std::pair<std::size_t, std::size_t> apply_split_candidate(TreeNodes& t, std::size_t pos, SplitCandidate c,
                                                          double value) {
  if (pos >= t.size()) fail_index(pos, t.size());
  check(c.feature <= std::numeric_limits<std::uint32_t>::max(), "apply_split_candidate: feature beyond u32");
  const auto feature = static_cast<std::uint32_t>(c.feature);
  if (c.kind != SplitKind::cat_pair) {
    // Both kinds route by the bitset in cat_left_mask, so they share the is_cat_split mark.
    const bool bitset = c.kind == SplitKind::category_set || c.kind == SplitKind::interval;
    return set_node_split(t, pos, feature, c.threshold_bin, value, c.missing_goes_left,
                          c.kind == SplitKind::oblique, {c.oblique_feature_a, c.oblique_feature_b},
                          {c.oblique_weight_a, c.oblique_weight_b}, c.oblique_threshold, bitset,
                          std::move(c.cat_left_mask));
  }
  // set_node_split has no parameters for the pair fields, so this kind writes its node directly.
  // The oblique slots are left as they are, which for a fresh leaf means kNoFeature and zero
  // weights.
  const std::size_t left = push_leaf_node(t);
  const std::size_t right = push_leaf_node(t);
  t.split_features[pos] = feature;
  t.split_bins[pos] = 0;
  t.values[pos] = value;
  t.left_children[pos] = node_id(left);
  t.right_children[pos] = node_id(right);
  t.missing_goes_left[pos] = c.missing_goes_left;
  t.is_oblique_split[pos] = false;
  t.is_cat_split[pos] = false;
  t.cat_left_masks[pos].clear();
  t.cat_left_masks[pos].shrink_to_fit();
  t.cat_pair_feat2[pos] = c.cat_pair_feature_b;
  t.cat_pair_bucket_map_a[pos] = std::move(c.cat_pair_bucket_map_a);
  t.cat_pair_bucket_map_b[pos] = std::move(c.cat_pair_bucket_map_b);
  t.cat_pair_cell_mask[pos] = c.cat_pair_cell_mask;
  t.cat_pair_k_buckets[pos] = c.cat_pair_k_buckets;
  return {left, right};
}

// The per-node arrays move; leaf terms and scalars keep their grown-tree values.
DecisionTree into_decision_tree(TreeNodes&& t) {
  DecisionTree d;
  for_each_tree_field([&](auto field) {
    using F = decltype(field);
    if constexpr (F::group == tree_field::Group::node) F::of(d) = std::move(F::of(t));
  });
  // Moved-from vectors have unspecified contents; assigning a new TreeNodes leaves the caller with
  // a tree of size 0.
  t = TreeNodes{};
  return d;
}

std::array<TreeArrayLength, kTreeArrayCount> tree_array_lengths(const DecisionTree& t) {
  std::array<TreeArrayLength, kTreeArrayCount> lengths{};
  std::size_t i = 0;
  for_each_tree_field([&](auto field) {
    using F = decltype(field);
    // This filter must match the one that computes kTreeArrayCount, or i would run past the array
    // or leave blank entries. With 7 nodes and ramp_k = 3, ramp_slopes is expected to hold 21
    // entries.
    if constexpr (F::group != tree_field::Group::scalar)
      lengths[i++] = {F::name, F::of(t).size(), F::entries(t, t.size()),
                      (F::flags & tree_field::may_be_empty) != 0};
  });
  return lengths;
}

std::vector<bool> reachable_nodes(const DecisionTree& t) {
  const std::size_t n = t.size();
  std::vector<bool> reached(n, false);
  if (n == 0) return reached;
  // Child arrays may be shorter than the node count; a child with no entry is given as n, which
  // the range test below rejects.
  const std::size_t left_n = std::min(n, t.left_children.size()), right_n = std::min(n, t.right_children.size());
  std::vector<std::size_t> stack{0};
  reached[0] = true;
  while (!stack.empty()) {
    const std::size_t i = stack.back();
    stack.pop_back();
    // A leaf's child entries are unused and must not be followed.
    if (t.split_features[i] == kLeafFeature) continue;
    for (const std::size_t c : {i < left_n ? std::size_t{t.left_children[i]} : n,
                                i < right_n ? std::size_t{t.right_children[i]} : n})
      if (c < n && !reached[c]) {
        // Marking on push puts each node on the stack at most once, so the walk ends even if child
        // links form a cycle or share a node.
        reached[c] = true;
        stack.push_back(c);
      }
  }
  return reached;
}

bool drop_unreachable_nodes(DecisionTree& t) {
  const std::size_t n = t.size();
  // The compaction below indexes the arrays by node without bounds checks, so each length must fit
  // the node count first.
  for (const TreeArrayLength& a : tree_array_lengths(t))
    if (a.size != a.entries && !(a.may_be_empty && a.size == 0)) return false;
  const std::vector<bool> reached = reachable_nodes(t);
  constexpr std::uint32_t kGone = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> new_id(n, kGone);
  std::size_t kept = 0;
  // Ids are handed out in ascending order, so no node moves up: if nodes 0, 1, 2, 5, 6 are
  // reached, 5 becomes 3 and 6 becomes 4.
  for (std::size_t i = 0; i < n; ++i)
    if (reached[i]) new_id[i] = node_id(kept++);
  if (kept == n) return false;
  // Children point into the old numbering; a leaf's unused child entries become 0, as a grown
  // leaf's are.
  const auto renumber = [&](std::uint32_t c) { return c < n && new_id[c] != kGone ? new_id[c] : 0u; };
  // Done before compaction, while both child arrays still have n entries.
  for (std::size_t i = 0; i < n; ++i) {
    t.left_children[i] = renumber(t.left_children[i]);
    t.right_children[i] = renumber(t.right_children[i]);
  }
  for_each_tree_field([&](auto field) {
    using F = decltype(field);
    if constexpr (F::group != tree_field::Group::scalar) {
      // Arrays of k entries a node (k may be 0); the others (the interaction pairs) hold no node's entries.
      const std::uint64_t k = F::entries(t, 1);
      // Entries must grow in proportion to the node count. With 3 interactions, quad_pairs has 3
      // entries even for 0 nodes, so it is skipped and kept whole.
      if (F::entries(t, 0) != 0 || F::entries(t, 2) != saturating_mul(k, 2)) return;
      auto& column = F::of(t);
      if (column.empty() || k == 0) return;
      std::size_t out = 0;
      // Loops to the saved n, because t.size() shrinks as soon as split_features has been
      // compacted.
      for (std::size_t i = 0; i < n; ++i) {
        if (!reached[i]) continue;
        for (std::uint64_t j = 0; j < k; ++j) {
          const std::size_t from = i * k + j;
          // out never passes from, so a forward pass overwrites no entry still to be read. The
          // test avoids self-moves, which could empty a vector element. With k = 2, node 5
          // becoming 3 moves slots 10 and 11 to 6 and 7.
          if (out != from) column[out] = std::move(column[from]);
          ++out;
        }
      }
      column.resize(out);
      column.shrink_to_fit();
    }
  });
  return true;
}

bool split_goes_left(const SplitCandidate& c, const BinnedData& binned, std::size_t row) {
  // Codes are fetched through code_at, so a row or feature outside the matrix fails instead of
  // reading a neighbouring entry.
  const CodeReader read{[&](std::uint64_t f) { return code_at(binned, f, row); }};
  return route_goes_left(route_split(c.kind, CandidateRule{c}, read), c.missing_goes_left);
}

bool node_has_terms(const DecisionTree& tree, std::size_t i) {
  // Node i's slots of a per-node array with k slots a node, cut at the array's end.
  const auto any_slope = [i](const std::vector<double>& v, std::size_t k) {
    // Comparing i with v.size() / k first keeps i * k from overflowing. For 6 slopes and k = 2,
    // node 2 gets slots 4 to 5 and node 3 an empty range, as does k = 0.
    const std::size_t begin = k == 0 || i > v.size() / k ? v.size() : std::min(i * k, v.size());
    const std::size_t end = begin + std::min(k, v.size() - begin);
    return std::any_of(v.begin() + static_cast<std::ptrdiff_t>(begin), v.begin() + static_cast<std::ptrdiff_t>(end),
                       [](double x) { return x != 0.0; });
  };
  // A lookup counts by its presence, whatever its values; a NaN slope counts too, since it
  // compares unequal to 0.
  return (i < tree.cat_lookups.size() && tree.cat_lookups[i].has_value()) || any_slope(tree.ramp_slopes, tree.ramp_k) ||
         any_slope(tree.leaf_pair_slopes, 1) || any_slope(tree.quad_slopes, tree.quad_n_interactions);
}

}  // namespace quorvel
