/*
 * Checks how label counts per integer key become feature rows, and how matrix columns become those
 * keys. The helpers chain the calls in the order they depend on each other: labels are counted
 * into a table, the entropy of the prior is taken, and both go into a row filler, either for
 * separate rows to apply or out of fold for the fit rows themselves. A row holds one posterior per
 * class, then log(1 + total), the evidence share and the entropy drop, so its width is the class
 * count plus 3. Expected values come from hand-worked numbers and from a quadratic recount that is
 * compared bit for bit. The last group turns columns into keys and checks truncation, order,
 * reduction to bins and memory layout.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "pcf/column_tuple_keys.h"
#include "pcf/key_class_counts.h"
#include "pcf/oof_rows.h"
#include "pcf/posterior_rows.h"

namespace quorvel {
namespace {

using I64 = std::int64_t;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr I64 kMin = std::numeric_limits<I64>::min();
constexpr I64 kMax = std::numeric_limits<I64>::max();

// -a ln a - b ln b over the clamped values.
double entropy2(double a, double b) { return -(a * std::log(a)) - b * std::log(b); }

// Uses ADD_FAILURE because the ASSERT_ macros return without a value and so compile only in void
// functions.
KeyClassCounts counts_of(const std::vector<I64>& keys, const std::vector<I64>& y, std::uint64_t n_classes) {
  auto r = count_labels_by_key(keys, y, n_classes);
  if (!r.ok()) ADD_FAILURE() << r.error().message;
  return std::move(r).value();
}

// The length of the prior sets the class count for both the table and the row width, so labels
// must lie below prior.size().
std::vector<double> apply_rows(const std::vector<I64>& keys_fit, const std::vector<I64>& y,
                               const std::vector<I64>& keys_apply, double alpha, const std::vector<double>& prior) {
  const auto table = counts_of(keys_fit, y, prior.size());
  return fill_posterior_rows(keys_apply, table, prior.size(), alpha, prior, prior_entropy(prior));
}

// The table is counted over all rows without regard to folds, those with a negative fold included.
// The row filler therefore has to take a row's own fold back out of the totals.
std::vector<double> oof_rows(const std::vector<I64>& keys, const std::vector<I64>& y, const std::vector<I64>& folds,
                             double alpha, const std::vector<double>& prior) {
  const auto table = counts_of(keys, y, prior.size());
  return fill_oof_posterior_rows(keys, y, folds, table, prior.size(), alpha, prior, prior_entropy(prior));
}

// The length of want is the row width, so a wrong length would also shift where row r starts. NaN
// is tested apart because it equals nothing, and infinities are compared exactly because inf - inf
// is NaN and gives no distance to hold against a tolerance. A tol of 0 asks for exact equality. A
// failed ASSERT_GE leaves this helper only, and the calling test goes on.
void expect_row(const std::vector<double>& buf, std::size_t r, const std::vector<double>& want, double tol = 1e-12) {
  ASSERT_GE(buf.size(), (r + 1) * want.size());
  for (std::size_t c = 0; c < want.size(); ++c) {
    const double got = buf[r * want.size() + c];
    if (std::isnan(want[c]))
      EXPECT_TRUE(std::isnan(got)) << "row " << r << " col " << c << " = " << got;
    else if (std::isinf(want[c]) || tol == 0.0)
      EXPECT_EQ(got, want[c]) << "row " << r << " col " << c;
    else
      EXPECT_NEAR(got, want[c], tol) << "row " << r << " col " << c;
  }
}

// ---- class-count table ----

TEST(PcfCounts, EntriesHoldLabelHistogramsPerKey) {
  // The extremes of the 64-bit range serve as ordinary keys here, so no key value can be reserved
  // as an empty marker. Key 4 has labels 0, 2, 2, 0 and gives counts {2, 0, 2, 0} with total 4.
  const std::vector<I64> keys{-1, 0, kMin, kMax, 4, 4, 4, 4};
  const std::vector<I64> y{0, 1, 2, 0, 0, 2, 2, 0};
  // Four classes are asked for though the largest label is 2; the last count must still be there,
  // as 0.
  const auto t = counts_of(keys, y, 4);
  EXPECT_EQ(t.size(), 5u);
  struct Case { I64 key; std::vector<double> counts; double total; };
  const Case cases[] = {{-1, {1, 0, 0, 0}, 1}, {0, {0, 1, 0, 0}, 1}, {kMin, {0, 0, 1, 0}, 1},
                        {kMax, {1, 0, 0, 0}, 1}, {4, {2, 0, 2, 0}, 4}};
  for (const auto& c : cases) {
    const auto e = t.find(c.key);
    ASSERT_TRUE(e.has_value()) << c.key;
    EXPECT_EQ(std::vector<double>(e->counts.begin(), e->counts.end()), c.counts) << c.key;
    EXPECT_EQ(e->total, c.total) << c.key;
  }
  EXPECT_FALSE(t.find(1).has_value());
  EXPECT_TRUE(counts_of({}, {}, 3).empty());
}

TEST(PcfCounts, FirstLabelOutsideTheClassRangeIsReported) {
  struct Case { std::vector<I64> y; const char* message; };
  // The first bad label in row order is named, not the smallest or the last: {0, 7, -5} reports 7.
  const Case cases[] = {
      {{0, 1, 2, 3}, "label 3 outside [0, 3)"},
      {{0, -1, 2}, "label -1 outside [0, 3)"},
      {{0, 7, -5}, "label 7 outside [0, 3)"},
      {{0, 1, 2, 1, 0, kMin}, "label -9223372036854775808 outside [0, 3)"},
  };
  for (const auto& c : cases) {
    const std::vector<I64> keys(c.y.size(), 1);
    const auto r = count_labels_by_key(keys, c.y, 3);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Error::value(c.message));
  }
  // Cast to unsigned, -1 is 2^64 - 1, exactly the class count given here, so it still fails a test
  // for being below the count. The message must print the bound as unsigned, or it would read -1.
  const std::vector<I64> one{0};
  const auto big = count_labels_by_key(one, std::vector<I64>{-1}, std::numeric_limits<std::uint64_t>::max());
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message, "label -1 outside [0, 18446744073709551615)");
}

// ---- posterior rows ----

TEST(PcfPosterior, PriorEntropyClampsEachProbability) {
  // About -3.45e-14: what a probability of 0 adds to the sum of p ln p once it is raised to 1e-15.
  // A probability of 1 adds exactly 0, so the entropy of {1, 0} is -tiny alone.
  const double tiny = 1e-15 * std::log(1e-15);
  EXPECT_DOUBLE_EQ(prior_entropy(std::vector<double>{0.5, 0.5}), std::log(2.0));
  EXPECT_EQ(prior_entropy(std::vector<double>{1.0, 0.0}), -tiny);
  EXPECT_GT(prior_entropy(std::vector<double>{1.0, 0.0}), 3.4e-14);
  EXPECT_EQ(prior_entropy(std::vector<double>{2.0, -kInf}), -tiny);  // above 1 counts as 1
  // The clamp must let NaN through instead of turning it into one of its bounds.
  EXPECT_TRUE(std::isnan(prior_entropy(std::vector<double>{0.5, kNaN})));
}

TEST(PcfPosterior, WorkedRows) {
  const double ln2 = std::log(2.0);
  struct Case {
    std::vector<I64> keys, y;
    double alpha;
    std::vector<double> prior, want;
  };
  // Key 9 seen three times with label 0, so the counts are (3, 0) and the total is 3 wherever
  // these two are used.
  const std::vector<I64> three{9, 9, 9}, zeros{0, 0, 0};
  // Each posterior is (prior * alpha + count) / (alpha + total). In the first case that is (0.5 +
  // 3) / 4 = 0.875 and 0.5 / 4 = 0.125, with evidence share 3 / 4. In the third the counts are (2,
  // 1, 0) and alpha is 2: 2.4 / 5, 1.6 / 5 and 1 / 5, with share 3 / 5. For alpha -3 the divisor
  // is 0: numerators of 1.5 and -1.5 give the two infinities, while a prior of {1, 0} gives 0 / 0
  // in both places.
  const Case cases[] = {
      // counts (3, 0) with alpha 1 and a flat prior
      {three, zeros, 1.0, {0.5, 0.5}, {0.875, 0.125, std::log(4.0), 0.75, ln2 + 0.875 * std::log(0.875) + 0.125 * std::log(0.125)}},
      // alpha 0: the zero posterior counts as 1e-15 in the entropy
      {three, zeros, 0.0, {0.5, 0.5}, {1.0, 0.0, std::log(4.0), 1.0, ln2 + 1e-15 * std::log(1e-15)}},
      // the entropy drop can be negative
      {{9, 9, 9}, {0, 0, 1}, 2.0, {0.2, 0.3, 0.5},
       {0.48, 0.32, 0.2, std::log(4.0), 0.6,
        prior_entropy(std::vector<double>{0.2, 0.3, 0.5}) - prior_entropy(std::vector<double>{0.48, 0.32, 0.2})}},
      // one class: four columns, posterior 1, no entropy drop
      {three, zeros, 1.0, {1.0}, {1.0, std::log(4.0), 0.75, 0.0}},
      // alpha = -total: the division by zero passes through, the evidence share is 0
      {three, zeros, -3.0, {0.5, 0.5}, {kInf, -kInf, std::log(4.0), 0.0, ln2 + 1e-15 * std::log(1e-15)}},
      {three, zeros, -3.0, {1.0, 0.0}, {kNaN, kNaN, std::log(4.0), 0.0, kNaN}},
      // alpha NaN
      {three, zeros, kNaN, {0.5, 0.5}, {kNaN, kNaN, std::log(4.0), 0.0, kNaN}},
      // posteriors above 1 are kept and count as 1 in the entropy
      {three, zeros, 1.0, {3.0, 0.0}, {1.5, 0.0, std::log(4.0), 0.75, prior_entropy(std::vector<double>{3.0, 0.0}) - prior_entropy(std::vector<double>{1.5, 0.0})}},
  };
  for (const auto& c : cases) {
    const auto rows = apply_rows(c.keys, c.y, {9}, c.alpha, c.prior);
    ASSERT_EQ(rows.size(), c.prior.size() + 3);
    expect_row(rows, 0, c.want);
  }
  // A literal for the entropy drop, 0.693 - 0.377 = 0.316, ties the formula used in the table
  // above to a number that does not come from the same expression.
  const auto worked = apply_rows(three, zeros, {9}, 1.0, {0.5, 0.5});
  EXPECT_NEAR(worked[4], 0.316, 5e-4);
  EXPECT_LT(worked[4], ln2);
  // alpha 0 with a one-class key: the evidence share is exactly 1, the entropy drop just short of ln 2
  const auto sharp = apply_rows(three, zeros, {9}, 0.0, {0.5, 0.5});
  EXPECT_EQ(sharp[3], 1.0);
  EXPECT_NEAR(ln2 - sharp[4], 3.45e-14, 1e-16);
  // alpha below -total: the evidence share stays 0 while the posteriors change sign
  const auto neg = apply_rows(three, zeros, {9}, -5.0, {0.5, 0.5});
  // The divisor is -5 + 3 = -2, so the first posterior is 0.5 / -2 = -0.25 and the second is -2.5
  // / -2 = 1.25. The plain share would be 3 / -2 = -1.5, which has to come out as 0.
  EXPECT_EQ(neg[0], (0.5 * -5.0 + 3.0) / -2.0);
  EXPECT_EQ(neg[3], 0.0);
}

TEST(PcfPosterior, UnseenKeysGetThePriorAndInputOrderIsKept) {
  const std::vector<double> prior{0.2, 0.7, 0.1};
  // Key 5 is fitted with labels 0 and 1, key 6 with label 2 only; keys 1 and 2 are not fitted at
  // all.
  const auto rows = apply_rows({5, 6, 5}, {0, 2, 1}, {6, 1, 5, 6, 2}, 2.0, prior);
  ASSERT_EQ(rows.size(), 5u * 6u);
  const double h0 = prior_entropy(prior);
  // An unseen key carries the prior unchanged and no evidence. The row is compared with tolerance
  // 0, so even a rounding error in the copied prior would fail.
  const std::vector<double> unseen{0.2, 0.7, 0.1, 0.0, 0.0, 0.0};
  // One fit row with label 2 and alpha 2: only the last numerator gains a count, 0.1 * 2 + 1 =
  // 1.2, over 2 + 1 = 3. For key 5 below, the first two gain one each, over 2 + 2 = 4.
  const std::vector<double> key6{0.4 / 3, 1.4 / 3, 1.2 / 3, std::log(2.0), 1.0 / 3,
                                 h0 - prior_entropy(std::vector<double>{0.4 / 3, 1.4 / 3, 1.2 / 3})};
  const std::vector<double> key5{1.4 / 4, 2.4 / 4, 0.2 / 4, std::log(3.0), 0.5,
                                 h0 - prior_entropy(std::vector<double>{1.4 / 4, 2.4 / 4, 0.2 / 4})};
  expect_row(rows, 0, key6);
  expect_row(rows, 1, unseen, 0.0);
  expect_row(rows, 2, key5);
  // a repeated key gets the identical row
  for (std::size_t c = 0; c < 6; ++c) EXPECT_EQ(rows[3 * 6 + c], rows[c]);
  expect_row(rows, 4, unseen, 0.0);
  EXPECT_TRUE(apply_rows({5}, {0}, {}, 1.0, prior).empty());
  // no fit rows: every row is the unseen-key row
  const auto empty_table = apply_rows({}, {}, {1, kMin}, 1.0, prior);
  expect_row(empty_table, 0, unseen, 0.0);
  expect_row(empty_table, 1, unseen, 0.0);
}

TEST(PcfPosterior, NaNPriorMakesEveryEntropyDropNaN) {
  const std::vector<double> prior{0.5, kNaN};
  // Key 1 was fitted and key 2 was not. The NaN stays in its own class for the posteriors, so
  // class 0 still gets (0.5 + 1) / 2 = 0.75, but it spreads through the entropy sum into column 4.
  const auto rows = apply_rows({1}, {0}, {1, 2}, 1.0, prior);
  EXPECT_EQ(rows[0], 0.75);
  EXPECT_TRUE(std::isnan(rows[1]));
  EXPECT_TRUE(std::isnan(rows[4]));
  // For an unseen key the drop is NaN here and not 0, as the prior's entropy less itself would be.
  // Out-of-fold rows without evidence differ: they end in zeros even under a NaN prior.
  expect_row(rows, 1, {0.5, kNaN, 0.0, 0.0, kNaN});
}

// ---- out-of-fold rows ----

// Counts the rows outside the fold directly, the slow way.
std::vector<double> naive_oof(const std::vector<I64>& keys, const std::vector<I64>& y, const std::vector<I64>& folds,
                              double alpha, const std::vector<double>& prior) {
  // The last three columns of a row start at index nc: log(1 + total), evidence share, entropy
  // drop.
  const std::size_t nc = prior.size(), w = nc + 3;
  std::vector<double> out(keys.size() * w, 0.0);
  const double h0 = prior_entropy(prior);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // A negative fold leaves the row all zeros. Such a row still counts as evidence for others,
    // since the inner loop compares fold numbers without looking at their sign.
    if (folds[i] < 0) continue;
    std::vector<double> counts(nc, 0.0);
    double total = 0.0;
    for (std::size_t j = 0; j < keys.size(); ++j)
      if (keys[j] == keys[i] && folds[j] != folds[i]) {
        counts[static_cast<std::size_t>(y[j])] += 1.0;
        total += 1.0;
      }
    double* row = out.data() + i * w;
    // With nothing outside the fold the prior is copied and the other columns keep their zeros.
    // Going on to the formula would give 0 / 0 when alpha is 0.
    if (total == 0.0) {
      for (std::size_t c = 0; c < nc; ++c) row[c] = prior[c];
      continue;
    }
    double h = 0.0;
    for (std::size_t c = 0; c < nc; ++c) {
      // The callers compare results with ==, so the order of operations matters here; a regrouped
      // but equal formula could differ in the last bit.
      row[c] = (prior[c] * alpha + counts[c]) / (alpha + total);
      // The posterior is the first argument of both calls, so a NaN survives: std::max and
      // std::min return their first argument when the comparison is false.
      const double q = std::min(std::max(row[c], 1e-15), 1.0);
      h -= q * std::log(q);
    }
    row[nc] = std::log1p(total);
    // Not held at 0 for a negative alpha + total as the worked posterior rows require, so this
    // reference is valid only for alpha of 0 or more.
    row[nc + 1] = total / (alpha + total);
    row[nc + 2] = h0 - h;
  }
  return out;
}

TEST(PcfOutOfFold, WorkedRows) {
  const double ln2 = std::log(2.0);
  // Row 0 sees the two rows of fold 1, counts (0, 2): 0.5 / 3 = 1/6 and 2.5 / 3 = 5/6. Rows 1 and
  // 2 share a fold, so they do not see each other, only row 0 with counts (1, 0): 1.5 / 2 = 0.75.
  const auto a = oof_rows({7, 7, 7}, {0, 1, 1}, {0, 1, 1}, 1.0, {0.5, 0.5});
  expect_row(a, 0, {1.0 / 6, 5.0 / 6, std::log(3.0), 2.0 / 3, ln2 - entropy2(1.0 / 6, 5.0 / 6)});
  expect_row(a, 1, {0.75, 0.25, ln2, 0.5, ln2 - entropy2(0.75, 0.25)});
  expect_row(a, 2, {0.75, 0.25, ln2, 0.5, ln2 - entropy2(0.75, 0.25)});
  // Row 0 has no fold and gets zeros, yet its label 1 is evidence for row 1: counts (0, 1) give
  // 0.25 and 0.75.
  const auto b = oof_rows({5, 5}, {1, 0}, {-1, 3}, 1.0, {0.5, 0.5});
  expect_row(b, 0, {0, 0, 0, 0, 0}, 0.0);
  expect_row(b, 1, {0.25, 0.75, ln2, 0.5, ln2 - entropy2(0.25, 0.75)});
}

TEST(PcfOutOfFold, RowKinds) {
  const std::vector<double> prior{0.3, kNaN};  // a NaN prior: unseen out-of-fold rows still end in exact zeros
  struct Case { std::vector<I64> keys, y, folds; std::vector<double> row0; };
  const Case cases[] = {
      {{1, 1, 2}, {0, 1, 0}, {-1, -2, kMin}, {0, 0, 0, 0, 0}},       // no fold: zeros
      {{1, 1, 2}, {0, 1, 0}, {4, 4, 4}, {0.3, kNaN, 0, 0, 0}},        // one fold: the prior
      {{1, 2, 2}, {0, 1, 0}, {0, 1, 2}, {0.3, kNaN, 0, 0, 0}},        // key seen once
  };
  for (const auto& c : cases) {
    const auto rows = oof_rows(c.keys, c.y, c.folds, 1.0, prior);
    ASSERT_EQ(rows.size(), 3u * 5u);
    // Without folds all three rows must be zero. In the other cases only row 0 is sure to match
    // row0; in the last one, rows 1 and 2 share key 2 across two folds and see each other.
    for (std::size_t r = 0; r < (c.folds[0] < 0 ? 3u : 1u); ++r) {
      for (std::size_t col = 0; col < 5; ++col) {
        const double got = rows[r * 5 + col], want = c.row0[col];
        if (std::isnan(want)) EXPECT_TRUE(std::isnan(got));
        else EXPECT_EQ(got, want) << "row " << r << " col " << col;
        // -0.0 compares equal to 0.0, so the sign bit is needed to insist on positive zeros.
        EXPECT_FALSE(std::signbit(got) && got == 0.0);
      }
    }
  }
  EXPECT_TRUE(oof_rows({}, {}, {}, 1.0, {0.5, 0.5}).empty());
}

TEST(PcfOutOfFold, MatchesNaiveCountingAndIgnoresFoldNames) {
  std::mt19937_64 gen(11);
  for (int trial = 0; trial < 20; ++trial) {
    // Small sizes are wanted too: a single row has nothing outside its fold, and a single class
    // gives rows of four columns.
    const std::size_t n = 1 + gen() % 60, nc = 1 + gen() % 4;
    std::vector<I64> keys(n), y(n), folds(n), renamed(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Seven keys and folds from -1 to 3 over at most 60 rows make shared keys, keys confined to
      // one fold and rows without a fold all likely.
      keys[i] = static_cast<I64>(gen() % 7) - 3;
      y[i] = static_cast<I64>(gen() % nc);
      folds[i] = static_cast<I64>(gen() % 5) - 1;
      // Maps fold 0 to 17 and fold 1 to 1000000000017. Different folds stay different and negative
      // ones stay negative, so the rows must not change; code that used the fold number as an
      // array index would break.
      renamed[i] = folds[i] < 0 ? folds[i] : folds[i] * 1000000000000LL + 17;
    }
    std::vector<double> prior(nc);
    for (auto& p : prior) p = static_cast<double>(gen() % 100) / 100.0;
    // Alpha runs from 0 to 3 in steps of 0.75. As it is never negative and the formula is used
    // only with a positive total, no NaN arises that would defeat the exact comparison below.
    const double alpha = static_cast<double>(gen() % 5) * 0.75;
    const auto fast = oof_rows(keys, y, folds, alpha, prior);
    const auto slow = naive_oof(keys, y, folds, alpha, prior);
    ASSERT_EQ(fast.size(), slow.size());
    for (std::size_t k = 0; k < fast.size(); ++k) EXPECT_EQ(fast[k], slow[k]) << "trial " << trial << " at " << k;
    EXPECT_EQ(oof_rows(keys, y, renamed, alpha, prior), fast);
  }
}

TEST(PcfOutOfFold, ManyRowsAcrossBlocksMatchNaiveCounting) {
  std::mt19937_64 gen(23);
  const std::size_t n = 2600, nc = 3;
  std::vector<I64> keys(n), y(n), folds(n), apply_keys(n + 7);
  for (std::size_t i = 0; i < n; ++i) {
    keys[i] = static_cast<I64>(gen() % 900) * 4096;  // patterned keys, many seen once
    y[i] = static_cast<I64>(gen() % nc);
    folds[i] = static_cast<I64>(gen() % 6) - 1;
  }
  // Fit keys use multiples 0 to 899 and these use 0 to 999, so about a tenth of them cannot have
  // been fitted.
  for (auto& k : apply_keys) k = static_cast<I64>(gen() % 1000) * 4096;
  const std::vector<double> prior{0.2, 0.5, 0.3};
  const auto oof = oof_rows(keys, y, folds, 1.5, prior);
  EXPECT_EQ(oof, naive_oof(keys, y, folds, 1.5, prior));
  const auto rows = apply_rows(keys, y, apply_keys, 1.5, prior);
  // an apply row is the out-of-fold row of a fold that holds none of the fit rows
  std::vector<I64> keys_plus(keys), y_plus(y), folds_plus(n, 1);
  // All fit rows are put in fold 1 and all apply rows in fold 0, so an apply row sees the whole
  // fit set and none of the other apply rows. The label 0 given to apply rows is only a filler: it
  // counts towards rows of fold 1, whose results are not read.
  for (std::size_t r = 0; r < apply_keys.size(); ++r) {
    keys_plus.push_back(apply_keys[r]);
    y_plus.push_back(0);
    folds_plus.push_back(0);
  }
  const auto naive = naive_oof(keys_plus, y_plus, folds_plus, 1.5, prior);
  ASSERT_EQ(rows.size(), apply_keys.size() * 6);
  for (std::size_t r = 0; r < apply_keys.size(); ++r) {
    const bool seen = std::find(keys.begin(), keys.end(), apply_keys[r]) != keys.end();
    for (std::size_t c = 0; c < 6; ++c) {
      // Apply row r sits after the n fit rows in the naive result, hence the n + r.
      const double want = seen ? naive[(n + r) * 6 + c] : (c < 3 ? prior[c] : 0.0);
      EXPECT_EQ(rows[r * 6 + c], want) << "row " << r << " col " << c;
    }
  }
}

TEST(PcfOutOfFold, FoundRowEqualsApplyRowForTheSameCounts) {
  // Row 0 sees keys 3 outside fold 0: counts (1, 2). An apply row over exactly those rows must match bit for bit.
  const std::vector<double> prior{0.25, 0.75};
  // The fourth row has no fold but is still evidence for row 0, which is why the apply fit below
  // includes its label 1.
  const auto oof = oof_rows({3, 3, 3, 3}, {0, 0, 1, 1}, {0, 1, 1, -1}, 0.5, prior);
  const auto apply = apply_rows({3, 3, 3}, {0, 1, 1}, {3}, 0.5, prior);
  for (std::size_t c = 0; c < 5; ++c) EXPECT_EQ(oof[c], apply[c]);
}

// ---- column-tuple keys ----

struct Matrix {
  std::vector<double> values;  // row-major
  std::size_t rows, cols;
  // The view points into values, so the matrix must outlive it and must not be resized meanwhile.
  // After the sizes come the row stride and the column stride, both in bytes.
  MatrixView view() const {
    return {reinterpret_cast<const std::byte*>(values.data()), rows, cols, static_cast<std::ptrdiff_t>(cols * 8), 8};
  }
};

std::vector<I64> keys_of(const MatrixView& v, const std::vector<std::uint64_t>& cols, I64 bins) {
  // Prefilled with -7, a value the expected keys do not use, so that an entry left unwritten shows
  // up as a mismatch.
  std::vector<I64> k(v.rows, -7);
  column_tuple_keys(v, cols, bins, k);
  return k;
}

TEST(PcfKeys, SingleColumnKeepsTheSaturatedIntegerPart) {
  // Fractions are cut towards zero (-2.9 becomes -2), NaN becomes 0, and values beyond the 64-bit
  // range stop at its ends. 9223372036854774784 is 2^63 - 1024, the largest double below 2^63, and
  // must convert exactly instead of saturating.
  const Matrix m{{2.9, -2.9, -0.5, kNaN, kInf, 1e19, -kInf, -1e19, 9223372036854774784.0, -0.0}, 10, 1};
  const std::vector<I64> want{2, -2, 0, 0, kMax, kMax, kMin, kMin, 9223372036854774784LL, 0};
  // The bin count has no effect on a single column: keys may be negative or above bins.
  for (const I64 bins : {0, 1, 5}) EXPECT_EQ(keys_of(m.view(), {0}, bins), want) << bins;
}

TEST(PcfKeys, WorkedTupleKeys) {
  const Matrix a{{1.0, 2.0}, 1, 2};
  EXPECT_EQ(keys_of(a.view(), {0, 1}, 0), std::vector<I64>{7491564471195523743LL});
  // Each value is multiplied by a factor for its place in the list (both are spelled out in the
  // repeated-column test), the products are xored, and the result is reduced. Modulo 8 the
  // products are 4 and 2, and 4 xor 2 is 6; with the columns swapped they are 0 and 5, giving 5.
  EXPECT_EQ(keys_of(a.view(), {0, 1}, 8), std::vector<I64>{6});
  EXPECT_NE(keys_of(a.view(), {1, 0}, 0), keys_of(a.view(), {0, 1}, 0));
  EXPECT_NE(keys_of(a.view(), {1, 0}, 8), keys_of(a.view(), {0, 1}, 8));
  const Matrix b{{-1.5, kNaN}, 1, 2};
  // -1.5 becomes -1 and NaN becomes 0, so only the first product, -2655435764, is left. Reduced as
  // a signed number into [0, 3) it gives 1; read as unsigned it would give 2.
  EXPECT_EQ(keys_of(b.view(), {0, 1}, 3), std::vector<I64>{1});
}

TEST(PcfKeys, EqualIntegerPartsGiveEqualKeys) {
  // Rows differ only where the converted values agree: 3.0 / 3.7, and NaN / 0.0 / -0.0 / 0.5.
  const Matrix m{{3.0, kNaN, 5.0, 3.7, 0.0, 5.0, 3.2, -0.0, 5.9, 3.9, 0.5, 5.5}, 4, 3};
  for (const I64 bins : {0, 1, 7, 1000003}) {
    for (const std::vector<std::uint64_t>& cols : {std::vector<std::uint64_t>{0, 1, 2}, {1, 2}, {1}, {2, 1, 0, 1}}) {
      const auto k = keys_of(m.view(), cols, bins);
      for (std::size_t r = 1; r < 4; ++r) EXPECT_EQ(k[r], k[0]) << bins << " row " << r;
      // Only tuples are reduced to [0, bins). The single-column list {1} is left out because its
      // key is the integer part itself.
      if (bins > 0 && cols.size() > 1) {
        EXPECT_GE(k[0], 0);
        EXPECT_LT(k[0], bins);
      }
    }
  }
  // Modulo 1 every tuple falls into bin 0.
  EXPECT_EQ(keys_of(m.view(), {0, 2}, 1), (std::vector<I64>{0, 0, 0, 0}));
}

TEST(PcfKeys, RepeatedColumnIsATuple) {
  const Matrix m{{4.0, 9.0}, 1, 2};
  const auto single = keys_of(m.view(), {0}, 0);
  EXPECT_EQ(single, std::vector<I64>{4});
  // A column listed twice must not collapse to the single-column case, which would return 4
  // unhashed.
  EXPECT_NE(keys_of(m.view(), {0, 0}, 0), single);
  EXPECT_NE(keys_of(m.view(), {0, 0}, 1000), single);
  // (4 * s0) xor (4 * s1) reduced mod 1000
  const std::uint64_t acc = (4ULL * 2655435764ULL) ^ (4ULL * (2655435764ULL + 2654435761ULL));
  EXPECT_EQ(keys_of(m.view(), {0, 0}, 1000), std::vector<I64>{static_cast<I64>(acc % 1000)});
  // only values and their places count, not the column positions
  const Matrix same{{4.0, 4.0}, 1, 2};
  EXPECT_EQ(keys_of(same.view(), {0, 1}, 0), keys_of(same.view(), {1, 0}, 0));
}

TEST(PcfKeys, LayoutDoesNotChangeKeys) {
  std::mt19937_64 gen(5);
  const std::size_t rows = 37, cols = 4;
  Matrix m{std::vector<double>(rows * cols), rows, cols};
  for (auto& v : m.values) {
    // NaN and -inf each take about a tenth of the cells; the rest are multiples of 1.3 of both
    // signs, so truncation matters for most of them.
    const auto pick = gen() % 10;
    v = pick == 0 ? kNaN : pick == 1 ? -kInf : static_cast<double>(static_cast<I64>(gen() % 20) - 10) * 1.3;
  }
  // column-major copy
  std::vector<double> fortran(rows * cols);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c) fortran[c * rows + r] = m.values[r * cols + c];
  // Neighbouring rows are 8 bytes apart here and neighbouring columns a whole column of rows
  // apart.
  const MatrixView f{reinterpret_cast<const std::byte*>(fortran.data()), rows, cols, 8, static_cast<std::ptrdiff_t>(rows * 8)};
  // reversed rows and columns of a copy stored backwards
  std::vector<double> backwards(m.values.rbegin(), m.values.rend());
  // The copy is in reverse order, so its last element is row 0, column 0. Starting there and
  // stepping back with negative strides reads the original order again.
  const MatrixView rev{reinterpret_cast<const std::byte*>(backwards.data() + rows * cols - 1), rows, cols,
                       -static_cast<std::ptrdiff_t>(cols * 8), -8};
  // packed records of (int8 tag, float64 value[cols]): strides not multiples of 8
  const std::size_t rec = 1 + cols * 8;
  // A record is 33 bytes, so most values start at addresses that are not multiples of 8 and cannot
  // be read through an aligned double pointer. The view starts one byte in, past the first tag.
  std::vector<std::byte> packed(rows * rec);
  for (std::size_t r = 0; r < rows; ++r)
    std::memcpy(packed.data() + r * rec + 1, m.values.data() + r * cols, cols * 8);
  const MatrixView pk{packed.data() + 1, rows, cols, static_cast<std::ptrdiff_t>(rec), 8};
  for (const I64 bins : {0, 3, 64}) {
    for (const std::vector<std::uint64_t>& cl : {std::vector<std::uint64_t>{2}, {0, 3}, {3, 1, 1, 0}}) {
      const auto want = keys_of(m.view(), cl, bins);
      EXPECT_EQ(keys_of(f, cl, bins), want);
      EXPECT_EQ(keys_of(rev, cl, bins), want);
      EXPECT_EQ(keys_of(pk, cl, bins), want);
    }
  }
}

TEST(PcfKeys, ContractBreachesAreInternalFailures) {
  const Matrix m{{1.0, 2.0}, 1, 2};
  std::vector<I64> k(1);
  // Column 2 is one past the last of two columns; the next line passes an empty column list. Both
  // must throw instead of returning a key.
  EXPECT_THROW(column_tuple_keys(m.view(), std::vector<std::uint64_t>{0, 2}, 0, k), InternalFailure);
  EXPECT_THROW(column_tuple_keys(m.view(), std::vector<std::uint64_t>{}, 0, k), InternalFailure);
  // Zero rows are no breach: the null data pointer is never to be read, and the result is empty.
  const MatrixView empty{nullptr, 0, 2, 16, 8};
  EXPECT_TRUE(keys_of(empty, {0, 1}, 0).empty());
}

}  // namespace
}  // namespace quorvel
