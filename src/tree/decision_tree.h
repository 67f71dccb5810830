#pragma once
// Tree records as parallel per-node arrays. Node 0 is the root; splitting a node appends its two
// children, left then right. A split feature of kLeafFeature marks a leaf, kScoreSplitFeature a
// split on the row's running score.
//
// Integer widths: std::uint64_t fields hold 64-bit words (bitsets, cell masks); std::size_t
// fields hold counts and strides. Both are the same type here, so the model file tells them
// apart by field name where its messages differ.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/fields.h"
#include "platform/numeric.h"
#include "tree/cat_lookup.h"
#include "tree/splits/split_candidate.h"

namespace quorvel {

struct BinnedData;

inline constexpr std::uint32_t kLeafFeature = 0xFFFFFFFFu;
inline constexpr std::uint32_t kScoreSplitFeature = 0xFFFFFFFEu;

using FeaturePair = std::pair<std::size_t, std::size_t>;

// Every field of a tree, once, in model-file order:
//   X(group, name, entry, entries, leaf, flags)
// group    node:   a per-node array the grower builds (in TreeNodes and DecisionTree); each new
//                  node appends `leaf` to it, once per entry the node owns
//          term:   a leaf-term array (DecisionTree only), empty in a grown tree
//          scalar: one value per tree (DecisionTree only); `leaf` is its value in a grown tree
// entry    the element type (a scalar's type); no top-level comma
// entries  the length of the array in a tree t of n nodes; per_node(k) is n·k (saturating)
// flags    in_file: written to the model file; may_be_empty: an array that may also be empty;
//          may_be_absent: a key a model file may omit; u64_words: 64-bit words, named "u64"
//          in reading errors
// The members, field tables, reservation, leaf append, conversion, length checks and the keys
// a file may omit are all generated from this list.
#define QV_TREE_FIELDS(X)                                                                                   \
  X(node, split_features, std::uint32_t, per_node(1), kLeafFeature, in_file)                                \
  X(node, split_bins, std::uint16_t, per_node(1), 0, in_file)                                               \
  X(node, values, double, per_node(1), 0.0, in_file)                                                        \
  X(node, left_children, std::uint32_t, per_node(1), 0, in_file)                                            \
  X(node, right_children, std::uint32_t, per_node(1), 0, in_file)                                           \
  X(node, missing_goes_left, bool, per_node(1), true, in_file)                                              \
  X(node, is_oblique_split, bool, per_node(1), false, in_file)                                              \
  X(node, is_cat_split, bool, per_node(1), false, in_file)                                                  \
  X(node, cat_left_masks, std::vector<std::uint64_t>, per_node(1), {}, in_file | u64_words)                 \
  X(node, oblique_features, std::uint32_t, per_node(2), kNoFeature, in_file)                                \
  X(node, oblique_weights, float, per_node(2), 0.0f, in_file)                                               \
  X(node, oblique_thresholds, float, per_node(1), 0.0f, in_file)                                            \
  X(node, cat_lookups, std::optional<CatLookup>, per_node(1), std::nullopt, in_file)                        \
  X(term, ramp_slopes, double, per_node(t.ramp_k), {}, in_file | may_be_empty)                              \
  X(term, ramp_features, std::uint32_t, per_node(t.ramp_k), {}, in_file | may_be_empty)                     \
  X(scalar, ramp_k, std::size_t, 1, 1, in_file)                                                             \
  X(term, leaf_pair_slopes, double, per_node(1), {}, in_file | may_be_empty)                                \
  X(term, leaf_pair_features, std::uint32_t, per_node(2), {}, in_file | may_be_empty)                       \
  X(term, quad_slopes, double, per_node(t.quad_n_interactions), {}, in_file | may_be_empty)                 \
  X(term, quad_pairs, FeaturePair, t.quad_n_interactions, {}, in_file)                                      \
  X(scalar, quad_n_interactions, std::size_t, 1, 0, in_file)                                                \
  X(node, node_h_sum, double, per_node(1), 0.0, in_file | may_be_empty)                                     \
  X(node, node_count, std::uint32_t, per_node(1), 0, in_file | may_be_empty)                                \
  X(node, cat_pair_feat2, std::uint32_t, per_node(1), kNoFeature, in_file)                                  \
  X(node, cat_pair_bucket_map_a, std::vector<std::uint8_t>, per_node(1), {}, in_file)                       \
  X(node, cat_pair_bucket_map_b, std::vector<std::uint8_t>, per_node(1), {}, in_file)                       \
  X(node, cat_pair_cell_mask, std::uint64_t, per_node(1), 0, in_file | u64_words)                           \
  X(node, cat_pair_k_buckets, std::uint8_t, per_node(1), 0, in_file)

namespace tree_field {

enum class Group { node, term, scalar };
enum : unsigned { in_file = 1u, may_be_empty = 2u, may_be_absent = 4u, u64_words = 8u };

// n·k entries; saturating, since k may come from a hostile file.
struct PerNode {
  std::uint64_t n;
  constexpr std::uint64_t operator()(std::uint64_t k) const noexcept { return saturating_mul(n, k); }
};

// One descriptor type per field: tree_field::values, tree_field::ramp_k, ...
#define QV_TREE_DESCRIPTOR(group_, name_, entry_, entries_, leaf_, flags_)                        \
  struct name_ {                                                                                 \
    static constexpr std::string_view name = #name_;                                             \
    static constexpr Group group = Group::group_;                                                \
    static constexpr unsigned flags = flags_;                                                    \
    using entry = entry_;                                                                        \
    static entry leaf() { return leaf_; }                                                        \
    template <class Tree>                                                                        \
    static constexpr auto member() noexcept {                                                    \
      return &Tree::name_;                                                                       \
    }                                                                                            \
    template <class Tree>                                                                        \
    static constexpr auto& of(Tree& t) noexcept {                                                \
      return t.*member<std::remove_const_t<Tree>>();                                             \
    }                                                                                            \
    template <class Tree>                                                                        \
    static constexpr std::uint64_t entries([[maybe_unused]] const Tree& t, std::uint64_t n) {    \
      [[maybe_unused]] const PerNode per_node{n};                                                \
      return entries_;                                                                           \
    }                                                                                            \
  };
QV_TREE_FIELDS(QV_TREE_DESCRIPTOR)
#undef QV_TREE_DESCRIPTOR

}  // namespace tree_field

// Calls f(F{}) for the descriptor F of every tree field, in file order.
template <class Fn>
constexpr void for_each_tree_field(Fn&& f) {
#define QV_TREE_VISIT(group, name, ...) f(tree_field::name{});
  QV_TREE_FIELDS(QV_TREE_VISIT)
#undef QV_TREE_VISIT
}

// The names of the fields whose flags include `flag`, in file order.
template <unsigned flag>
constexpr auto tree_field_names_with() {
  constexpr std::size_t count = [] {
    std::size_t c = 0;
    for_each_tree_field([&](auto field) { c += (decltype(field)::flags & flag) != 0; });
    return c;
  }();
  std::array<std::string_view, count> names{};
  std::size_t i = 0;
  for_each_tree_field([&](auto field) {
    if (decltype(field)::flags & flag) names[i++] = decltype(field)::name;
  });
  return names;
}

// The model-file field table of Tree: the fields it holds that are written to the file.
template <class Tree>
constexpr auto tree_file_fields() {
  const auto one = [](auto field) {
    using F = decltype(field);
    if constexpr ((F::group == tree_field::Group::node || Tree::holds_leaf_terms) && (F::flags & tree_field::in_file))
      return std::make_tuple(
          ::quorvel::field(F::name, F::template member<Tree>(),
                           (F::flags & tree_field::u64_words) ? Encoding::u64 : Encoding::natural));
    else
      return std::tuple<>{};
  };
#define QV_TREE_FILE_FIELD(group, name, ...) one(tree_field::name{}),
  return std::tuple_cat(QV_TREE_FIELDS(QV_TREE_FILE_FIELD) std::tuple<>{});
#undef QV_TREE_FILE_FIELD
}

#define QV_TREE_MEMBER_node(name, entry, leaf) std::vector<entry> name;
#define QV_TREE_MEMBER_term(name, entry, leaf) std::vector<entry> name;
#define QV_TREE_MEMBER_scalar(name, entry, leaf) entry name = leaf;
#define QV_TREE_MEMBER(group, name, entry, entries, leaf, flags) QV_TREE_MEMBER_##group(name, entry, leaf)
#define QV_TREE_NODES_MEMBER_node(name, entry) std::vector<entry> name;
#define QV_TREE_NODES_MEMBER_term(name, entry)
#define QV_TREE_NODES_MEMBER_scalar(name, entry)
#define QV_TREE_NODES_MEMBER(group, name, entry, entries, leaf, flags) QV_TREE_NODES_MEMBER_##group(name, entry)

// What both tree records share; Self holds the generated members.
template <class Self, bool leaf_terms>
struct TreeColumns {
  static constexpr bool holds_leaf_terms = leaf_terms;
  std::size_t size() const noexcept { return static_cast<const Self&>(*this).split_features.size(); }
  static constexpr auto fields() { return tree_file_fields<Self>(); }
  bool operator==(const TreeColumns&) const = default;
};

// The tree under construction: the per-node arrays of DecisionTree without the leaf terms.
struct TreeNodes : TreeColumns<TreeNodes, false> {
  QV_TREE_FIELDS(QV_TREE_NODES_MEMBER)
  bool operator==(const TreeNodes&) const = default;
};

// One trained tree; 28 serialized fields in file order.
struct DecisionTree : TreeColumns<DecisionTree, true> {
  QV_TREE_FIELDS(QV_TREE_MEMBER)
  bool operator==(const DecisionTree&) const = default;
};

// A member written into either struct by hand, outside the list, would go unsaved or be lost
// in the conversion.
namespace tree_field {
struct Listed {
  QV_TREE_FIELDS(QV_TREE_MEMBER)
};
struct ListedNodes {
  QV_TREE_FIELDS(QV_TREE_NODES_MEMBER)
};
}  // namespace tree_field
static_assert(sizeof(DecisionTree) == sizeof(tree_field::Listed), "a DecisionTree member outside QV_TREE_FIELDS");
static_assert(sizeof(TreeNodes) == sizeof(tree_field::ListedNodes), "a TreeNodes member outside QV_TREE_FIELDS");

#undef QV_TREE_MEMBER_node
#undef QV_TREE_MEMBER_term
#undef QV_TREE_MEMBER_scalar
#undef QV_TREE_MEMBER
#undef QV_TREE_NODES_MEMBER_node
#undef QV_TREE_NODES_MEMBER_term
#undef QV_TREE_NODES_MEMBER_scalar
#undef QV_TREE_NODES_MEMBER

// The length of one array of a tree against the length its shape asks for.
struct TreeArrayLength {
  std::string_view name;
  std::size_t size;
  std::uint64_t entries;
  bool may_be_empty;
};

inline constexpr std::size_t kTreeArrayCount = [] {
  std::size_t c = 0;
  for_each_tree_field([&](auto field) { c += decltype(field)::group != tree_field::Group::scalar; });
  return c;
}();

// Every array of the tree, in file order.
std::array<TreeArrayLength, kTreeArrayCount> tree_array_lengths(const DecisionTree& t);

// Deep copy: every list, lookup and bucket map.
inline DecisionTree clone_decision_tree(const DecisionTree& t) { return t; }

// An empty TreeNodes with room for n nodes (2n for the two-per-node arrays).
TreeNodes tree_nodes_with_capacity(std::size_t n);

// Appends a leaf with every default (leaf mark, missing left, no lookup, ...) to the per-node
// arrays of a TreeNodes or a DecisionTree (its leaf-term arrays untouched); returns its id.
template <class Nodes>
std::size_t push_leaf_node(Nodes& t) {
  const std::size_t id = t.size();
  for_each_tree_field([&](auto field) {
    using F = decltype(field);
    if constexpr (F::group == tree_field::Group::node) {
      auto& column = F::of(t);
      for (std::uint64_t i = 0; i < F::entries(t, 1); ++i) column.push_back(F::leaf());
    }
  });
  return id;
}

// Makes node pos internal: pushes two leaves (left, right) and writes the split's fields on pos.
std::pair<std::size_t, std::size_t> set_node_split(TreeNodes& nodes, std::size_t pos, std::uint32_t feature,
                                                   std::uint16_t bin, double value, bool missing_goes_left,
                                                   bool is_oblique, std::pair<std::uint32_t, std::uint32_t> oblique_features,
                                                   std::pair<float, float> oblique_weights, float oblique_threshold,
                                                   bool is_cat, std::vector<std::uint64_t> cat_left_mask);

// Makes node pos internal with the candidate's rule; value is the node's own value.
std::pair<std::size_t, std::size_t> apply_split_candidate(TreeNodes& nodes, std::size_t pos,
                                                          SplitCandidate candidate, double value);

// Moves a finished TreeNodes into a DecisionTree with empty leaf terms, ramp_k 1, no interactions.
DecisionTree into_decision_tree(TreeNodes&& nodes);

// The nodes on some path from the root: node 0, and the children of every reached split that lie
// within the tree. A tree with no nodes reaches none.
std::vector<bool> reachable_nodes(const DecisionTree& t);

// Removes the nodes no path from the root reaches (the subtrees a merge left behind): every
// per-node array and leaf-term array keeps the entries of the reached nodes, in their order, and
// the child indices follow. Rows reach the same leaves and predict the same. Returns whether any
// node was removed; a tree whose arrays do not all match its node count is left as it is.
bool drop_unreachable_nodes(DecisionTree& t);

// Whether a binned training row goes left under the candidate's rule (the routing rule of
// tree/splits/split_route.h, read from the binned matrix).
bool split_goes_left(const SplitCandidate& candidate, const BinnedData& binned, std::size_t row);

// The bitset rule: code c goes left when word c/64 exists and bit c%64 is set.
inline bool cat_mask_goes_left(const std::vector<std::uint64_t>& mask, std::uint64_t code) noexcept {
  const std::uint64_t word = code / 64;
  return word < mask.size() && ((mask[word] >> (code % 64)) & 1u) != 0;
}

// Whether node i's output depends on the row beyond its value: a lookup, or a non-zero ramp,
// leaf-pair or quadratic slope.
bool node_has_terms(const DecisionTree& tree, std::size_t i);

}  // namespace quorvel
