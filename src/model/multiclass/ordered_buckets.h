#pragma once
// The bucket state of ordered multi-output boosting: the training rows split once per fit into a
// few buckets, and per bucket a copy of the class scores built only from the trees grown without
// the bucket's rows. Every row takes its round's probabilities from its own bucket's copy, so no
// row's gradient comes from a tree that saw it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tree/binning/binned_data.h"
#include "tree/decision_tree.h"

namespace quorvel {

class OrderedBuckets {
 public:
  // min(n_rows, buckets) buckets (buckets >= 1, n_rows >= 2), rows dealt to them along a shuffle
  // seeded with `seed`; every bucket's scores start at `base` (K values) or zeros when base does
  // not hold K values.
  OrderedBuckets(std::size_t n_rows, std::uint64_t buckets, std::size_t k, std::uint64_t seed,
                 const std::vector<double>& base);

  std::size_t count() const { return train_rows_.size(); }
  std::size_t bucket_of(std::size_t row) const { return bucket_[row]; }
  // Rows of every other bucket, bucket by bucket in ascending order, each bucket's rows ascending.
  const std::vector<std::uint32_t>& training_rows(std::size_t b) const { return train_rows_[b]; }

  // Bucket b's copy of the class scores for every row, class-major (class c of row r at [c][r]).
  const std::vector<std::vector<double>>& scores(std::size_t b) const { return scores_[b]; }

  // Every row's class scores from its own bucket's copy, class-major (class c of row r at [c][r]).
  const std::vector<std::vector<double>>& ordered_scores();

  // Adds step x the class-c outputs of a tree of bucket b, given per row in `out`.
  void add(std::size_t b, std::size_t c, const std::vector<double>& out, double step);

  // Every copy rebuilt from its start and the stored trees: tree t of class c belongs to bucket
  // (t mod per_class) / members, per_class = buckets x members trees of a class per round.
  void rebuild(const std::vector<DecisionTree>& trees, const std::vector<double>& weights, const BinnedData& data,
               std::size_t members, double step);

 private:
  std::size_t n_ = 0, k_ = 0;
  std::vector<double> start_;                 // K start scores
  std::vector<std::uint32_t> bucket_;         // bucket of every row
  std::vector<std::vector<std::uint32_t>> train_rows_;
  std::vector<std::vector<std::vector<double>>> scores_;  // [bucket][class][row]
  std::vector<std::vector<double>> ordered_;              // [class][row]
};

}  // namespace quorvel
