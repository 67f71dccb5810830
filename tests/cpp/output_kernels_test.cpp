// The multi-output trees' per-class histograms, sums and gains are the single-output kernels run
// over K outputs: class c of a K-output result must be, bit for bit, what the single-output
// kernel gives on class c's gradients alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "platform/failure.h"
#include "tree/binning/binned_data.h"
#include "tree/histograms/grad_sums.h"
#include "tree/histograms/histogram_kernels.h"
#include "tree/splits/multi_output_kernels.h"
#include "tree/splits/split_gain.h"

namespace quorvel {
namespace {

// Comparing bit patterns is stricter than comparing doubles: 0.0 and -0.0 differ here although ==
// calls them equal, and a NaN matches a NaN with the same bits.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// K class-major gradient and hessian arrays of n rows whose magnitudes span many binades, so any
// change of summation order shows in the last bits; codes of one column over nb bins with missing
// codes among them.
struct Outputs {
  std::size_t k = 1, n = 0, nb = 0;
  std::vector<double> grad, hess;
  std::vector<std::uint16_t> codes;

  // Copies class c's slice, elements c * n up to (c + 1) * n, so the single-output kernel can
  // index it by plain row id. With n = 61, class 2 is elements 122 to 182.
  std::vector<double> grad_of(std::size_t c) const { return {grad.begin() + c * n, grad.begin() + (c + 1) * n}; }
  std::vector<double> hess_of(std::size_t c) const { return {hess.begin() + c * n, hess.begin() + (c + 1) * n}; }
};

// The seed fixes the data, so a failing k and n can be run again with the same values.
Outputs make_outputs(std::size_t k, std::size_t n, std::size_t nb, std::uint64_t seed) {
  Outputs o;
  o.k = k;
  o.n = n;
  o.nb = nb;
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> mag(-20.0, 20.0);
  o.grad.resize(k * n);
  o.hess.resize(k * n);
  for (std::size_t i = 0; i < k * n; ++i) {
    // The cast truncates the second draw to a whole exponent between -20 and 19, which spreads the
    // values over about forty powers of two. Hessians take the absolute value and so are not
    // negative.
    o.grad[i] = std::ldexp(mag(rng), static_cast<int>(mag(rng)));
    o.hess[i] = std::ldexp(std::fabs(mag(rng)), static_cast<int>(mag(rng)));
  }
  o.codes.resize(n);
  // About one code in seven is missing; the others stay within 0 to nb - 1.
  for (auto& c : o.codes) c = rng() % 7 == 0 ? kMissingCode : static_cast<std::uint16_t>(rng() % nb);
  return o;
}

const std::vector<std::size_t> kClassCounts = {1, 2, 3, 8, 9, 13};

TEST(OutputKernels, ClassSumsAreTheSingleOutputSumsOfEachClassBitForBit) {
  for (const std::size_t k : kClassCounts) {
    for (const std::size_t n : {std::size_t{3}, std::size_t{61}}) {
      const Outputs o = make_outputs(k, n, 5, 100 + k + n);
      // Row 0 is left out, so a row's id differs from its position in the list and a kernel that
      // mixes the two up gives other sums. For n = 3, rows is {1, 2} and perm is {2, 1}.
      std::vector<std::uint32_t> rows(n - 1), perm(n - 1);
      std::iota(rows.begin(), rows.end(), 1u);
      std::reverse_copy(rows.begin(), rows.end(), perm.begin());
      std::vector<std::size_t> positions;
      // Every second position is taken: for n = 61 that is 30 of the 60 entries. These index into
      // the row list and are not row ids.
      for (std::size_t i = 0; i < rows.size(); i += 2) positions.push_back(i);
      for (const bool permuted : {false, true}) {
        // An empty span stands for gradients read at the row ids themselves; otherwise entry i of
        // perm says which gradient belongs to entry i of rows.
        const std::span<const std::uint32_t> grad_rows =
            permuted ? std::span<const std::uint32_t>(perm) : std::span<const std::uint32_t>{};
        const std::vector<std::uint32_t>& read = permuted ? perm : rows;
        std::vector<std::uint32_t> read_at_positions;
        for (const std::size_t i : positions) read_at_positions.push_back(read[i]);
        // Starting from -1.0 shows whether the kernels overwrite their outputs; adding to what is
        // there would shift the sums.
        std::vector<double> g(k, -1.0), h(k, -1.0), pg(k, -1.0), ph(k, -1.0);
        class_sums(rows, grad_rows, o.grad, o.hess, k, n, g, h);
        position_class_sums(positions, rows, grad_rows, o.grad, o.hess, k, n, pg, ph);
        for (std::size_t c = 0; c < k; ++c) {
          const std::vector<double> gc = o.grad_of(c), hc = o.hess_of(c);
          // The reference visits the same rows in the same order as the K-output kernel. The order
          // matters because rounding differs between orders, so a sorted or regrouped list would
          // not match bit for bit.
          const GradHessSum want = sum_grad_hess(gc, hc, read);
          const GradHessSum want_p = sum_grad_hess(gc, hc, read_at_positions);
          EXPECT_EQ(bits(g[c]), bits(want.grad)) << k << " " << n << " " << permuted << " class " << c;
          EXPECT_EQ(bits(h[c]), bits(want.hess)) << k << " " << n << " " << permuted << " class " << c;
          EXPECT_EQ(bits(pg[c]), bits(want_p.grad)) << k << " " << n << " " << permuted << " class " << c;
          EXPECT_EQ(bits(ph[c]), bits(want_p.hess)) << k << " " << n << " " << permuted << " class " << c;
        }
      }
    }
  }
  // A row beyond the gradients is an internal failure, not a read past the arrays.
  const Outputs o = make_outputs(3, 10, 5, 1);
  std::vector<double> g(3), h(3);
  // Valid rows are 0 to 9. Row 10 of class 0 would be element 10, which is class 1's first
  // gradient, and only for class 2 does it reach element 30, past the end. A check against the
  // array's whole length would therefore miss the first two classes.
  const std::vector<std::uint32_t> bad = {0, 1, 2, 3, 10};
  EXPECT_THROW(class_sums(bad, {}, o.grad, o.hess, 3, 10, g, h), InternalFailure);
}

TEST(OutputKernels, ClassHistogramsAreTheSingleOutputHistogramsOfEachClassBitForBit) {
  // The slice has room for 12 bins while the feature uses 9, which leaves a tail of 3 * k entries
  // to check for stray writes.
  constexpr std::size_t kSlice = 12;
  for (const std::size_t k : kClassCounts) {
    const std::size_t n = 203, nb = 9;
    const Outputs o = make_outputs(k, n, nb, 300 + k);
    std::vector<std::uint32_t> rows, perm;
    // Only even rows are listed, 102 of the 203, and perm shuffles those same ids with a seed
    // taken from k.
    for (std::uint32_t r = 0; r < n; r += 2) rows.push_back(r);
    perm = rows;
    std::shuffle(perm.begin(), perm.end(), std::mt19937_64(k));
    std::vector<double> gathered_g, gathered_h;
    for (const int route : {0, 1, 2}) {  // row ids, permuted gradient rows, gathered
      const std::span<const std::uint32_t> grad_rows =
          route == 1 ? std::span<const std::uint32_t>(perm) : std::span<const std::uint32_t>{};
      // The -1.0 fill serves two checks: used bins and missing sums must be overwritten, and the
      // tail must keep it.
      std::vector<double> gh(k * kSlice, -1.0), hh(k * kSlice, -1.0), gm(k, -1.0), hm(k, -1.0);
      const ClassHistograms out{gh, hh, gm, hm, kSlice};
      if (route == 2) {
        // Gathering has to come first, since it fills the two arrays the build then reads. The
        // codes are not gathered and are still looked up through rows.
        gather_class_rows(rows, {}, o.grad, o.hess, k, n, gathered_g, gathered_h);
        build_class_histograms_gathered(o.codes.data(), rows, gathered_g, gathered_h, k, nb, out);
      } else {
        build_class_histograms(o.codes.data(), rows, grad_rows, o.grad, o.hess, k, n, nb, out);
      }
      for (std::size_t c = 0; c < k; ++c) {
        // Class c's gradients as the single-output kernel reads them: row rows[i] holds the
        // gradient of its gradient row.
        std::vector<double> gc(n, 0.0), hc(n, 0.0);
        // On route 1 the gradient moves but the code does not: if rows[1] is 2 and perm[1] is 50,
        // row 2 keeps its own bin and takes gradient c * n + 50. Odd rows stay zero and are never
        // visited, as rows does not list them.
        for (std::size_t i = 0; i < rows.size(); ++i) {
          const std::size_t from = route == 1 ? perm[i] : rows[i];
          gc[rows[i]] = o.grad[c * n + from];
          hc[rows[i]] = o.hess[c * n + from];
        }
        std::vector<double> want_g(nb, 0.0), want_h(nb, 0.0);
        // The reference has exactly nb bins, so the rows with a missing code come back as the
        // returned sum, which is compared with gm and hm below.
        const GradHessSum miss = accumulate_bins_with_missing(o.codes, rows, gc, hc, want_g, want_h, {});
        for (std::size_t b = 0; b < nb; ++b) {
          // Histograms are laid out bin by bin with the classes side by side, unlike the
          // class-major gradients. For k = 3, bin 2 of class 1 is entry 7.
          EXPECT_EQ(bits(gh[b * k + c]), bits(want_g[b])) << k << " route " << route << " class " << c << " bin " << b;
          EXPECT_EQ(bits(hh[b * k + c]), bits(want_h[b])) << k << " route " << route << " class " << c << " bin " << b;
        }
        EXPECT_EQ(bits(gm[c]), bits(miss.grad)) << k << " route " << route << " class " << c;
        EXPECT_EQ(bits(hm[c]), bits(miss.hess)) << k << " route " << route << " class " << c;
      }
      // Entries past the feature's bins are left alone.
      for (std::size_t i = nb * k; i < gh.size(); ++i) EXPECT_EQ(gh[i], -1.0) << k << " " << i;
    }
  }
  // A code beyond the feature's bins is an internal failure on every route.
  for (const std::size_t k : {std::size_t{3}, std::size_t{11}}) {
    Outputs o = make_outputs(k, 40, 6, 5);
    // Codes 0 to 5 are valid, so 6 is the first bad one. The slice holds 8 bins, so a write to bin
    // 6 would still land inside the buffers and go unnoticed without the kernel's own check.
    o.codes[17] = 6;
    const std::vector<std::uint32_t> rows = [] {
      std::vector<std::uint32_t> r(40);
      std::iota(r.begin(), r.end(), 0u);
      return r;
    }();
    std::vector<double> gh(k * 8), hh(k * 8), gm(k), hm(k), gg, hg;
    const ClassHistograms out{gh, hh, gm, hm, 8};
    EXPECT_THROW(build_class_histograms(o.codes.data(), rows, {}, o.grad, o.hess, k, 40, 6, out), InternalFailure);
    // Gathering takes no codes, so it must succeed; only the build after it is expected to throw.
    gather_class_rows(rows, {}, o.grad, o.hess, k, 40, gg, hg);
    EXPECT_THROW(build_class_histograms_gathered(o.codes.data(), rows, gg, hg, k, 6, out), InternalFailure);
  }
}

// The K-output gain and holdout kernels give the same bits whether K is a compile-time constant
// or read at run time, and one output gives the single-output gain and holdout.
TEST(OutputKernels, GainAndHoldoutAgreeForCompileTimeAndRuntimeClassCounts) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-3.0, 3.0);
  for (std::size_t k = 1; k <= 10; ++k) {
    std::vector<double> g(k), h(k), gl(k), hl(k), gr(k), hr(k), eg(k), eh(k), egl(k), ehl(k);
    for (std::size_t c = 0; c < k; ++c) {
      // Hessians are at least 4 and the left child gets 0.4 of them, so both children stay
      // positive. The right child is the remainder: a total of 5 splits into 2 and 3.
      g[c] = u(rng), h[c] = 4.0 + std::fabs(u(rng));
      gl[c] = g[c] * 0.3 + u(rng), hl[c] = h[c] * 0.4;
      gr[c] = g[c] - gl[c], hr[c] = h[c] - hl[c];
      eg[c] = u(rng), eh[c] = 3.0 + std::fabs(u(rng)), egl[c] = eg[c] * 0.5, ehl[c] = eh[c] * 0.6;
    }
    for (const double l1 : {0.0, 0.7}) {
      // The count arrives as the type of kt, which lets it serve as a template argument. The
      // argument 0 selects the version that reads k at run time.
      histogram_detail::with_output_count(k, [&](auto kt) {
        constexpr std::size_t KT = decltype(kt)::value;
        const double parent = newton_score<KT>(g.data(), h.data(), k, 1.5, l1);
        EXPECT_EQ(bits(parent), bits(newton_score<0>(g.data(), h.data(), k, 1.5, l1))) << k;
        // Both versions get the same parent score, so a difference here comes from the gain kernel
        // and not from the score checked above.
        const double gain =
            newton_split_gain_of<KT>(gl.data(), hl.data(), gr.data(), hr.data(), parent, k, 1.5, 0.2, l1);
        EXPECT_EQ(bits(gain), bits(newton_split_gain_of<0>(gl.data(), hl.data(), gr.data(), hr.data(), parent, k, 1.5,
                                                           0.2, l1)))
            << k;
        EXPECT_EQ(bits(newton_variance<KT>(hl.data(), hr.data(), h.data(), k, 1.5)),
                  bits(newton_variance<0>(hl.data(), hr.data(), h.data(), k, 1.5)))
            << k;
        // These structs hold bare pointers into the vectors above, in the order total gradient,
        // total hessian, left gradient, left hessian. The vectors must not be resized while they
        // are in use.
        const OutputSetSums fit{g.data(), h.data(), gl.data(), hl.data()};
        const OutputSetSums est{eg.data(), eh.data(), egl.data(), ehl.data()};
        EXPECT_EQ(bits(holdout_gain_of_output_sums<KT>(fit, est, k, 1.5, l1, 0.5)),
                  bits(holdout_gain_of_output_sums<0>(fit, est, k, 1.5, l1, 0.5)))
            << k;
      });
      // With one output the single-output functions must give the same bits. They take the
      // parent's gradient and hessian, where the K-output gain takes a finished score, so the
      // score is computed in the call.
      if (k == 1) {
        EXPECT_EQ(bits(newton_split_gain_of<0>(gl.data(), hl.data(), gr.data(), hr.data(),
                                               newton_score<0>(g.data(), h.data(), 1, 1.5, l1), 1, 1.5, 0.2, l1)),
                  bits(newton_split_gain(gl[0], hl[0], gr[0], hr[0], g[0], h[0], 1.5, 0.2, l1)));
        EXPECT_EQ(bits(holdout_gain_of_output_sums<0>({g.data(), h.data(), gl.data(), hl.data()},
                                                      {eg.data(), eh.data(), egl.data(), ehl.data()}, 1, 1.5, l1, 0.5)),
                  bits(holdout_gain_of_sums({g[0], h[0], gl[0], hl[0]}, {eg[0], eh[0], egl[0], ehl[0]}, 1.5, l1, 0.5)));
      }
    }
  }
}

}  // namespace
}  // namespace quorvel
