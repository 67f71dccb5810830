/*
 * Checks the ChaCha generator and the sampling built on it against slow reference code. The block,
 * key and state helpers rebuild the raw word stream from a seed and a counter. The sampling tests
 * instead run two generators from one seed: one makes the call under test, the other replays the
 * expected draws singly. Several then compare the next output too, since a result can be right
 * while the stream has moved by the wrong number of words.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <vector>

#include "platform/random.h"

namespace quorvel {
namespace {

// Naive ChaCha block written straight from the definition: quarter rounds on explicit index
// tables (columns, then diagonals), feed-forward of the input.
std::array<std::uint32_t, 16> reference_block(const std::array<std::uint32_t, 16>& in, int rounds) {
  auto rotl = [](std::uint32_t v, int c) { return (v << c) | (v >> (32 - c)); };
  static const int idx[8][4] = {{0, 4, 8, 12}, {1, 5, 9, 13}, {2, 6, 10, 14}, {3, 7, 11, 15},
                                {0, 5, 10, 15}, {1, 6, 11, 12}, {2, 7, 8, 13}, {3, 4, 9, 14}};
  auto x = in;
  for (int r = 0; r < rounds; ++r) {
    // Rows 0 to 3 of the table are the columns and rows 4 to 7 the diagonals, so round 5 has base
    // 4 and uses the diagonals. One loop pass is a single round, not a column and diagonal pair.
    const int base = (r % 2) * 4;  // even rounds: columns, odd rounds: diagonals
    for (int q = 0; q < 4; ++q) {
      std::uint32_t &a = x[idx[base + q][0]], &b = x[idx[base + q][1]], &c = x[idx[base + q][2]],
                    &d = x[idx[base + q][3]];
      a += b; d ^= a; d = rotl(d, 16);
      c += d; b ^= c; b = rotl(b, 12);
      a += b; d ^= a; d = rotl(d, 8);
      c += d; b ^= c; b = rotl(b, 7);
    }
  }
  for (int i = 0; i < 16; ++i) x[i] += in[i];
  return x;
}

// PCG32 (XSH-RR) steps written from the published definition.
std::array<std::uint32_t, 8> reference_key(std::uint64_t s) {
  std::array<std::uint32_t, 8> k{};
  for (auto& w : k) {
    // The state advances before each output, so even the first key word comes from the stepped
    // state and not from the seed itself.
    s = s * 6364136223846793005ULL + 11634580027462260723ULL;
    const std::uint32_t xs = static_cast<std::uint32_t>(((s >> 18) ^ s) >> 27);
    const unsigned rot = static_cast<unsigned>(s >> 59);
    // A rotation of 0 needs its own case because the left shift would then be by 32, which is
    // undefined for a 32-bit value.
    w = rot == 0 ? xs : ((xs >> rot) | (xs << (32 - rot)));
  }
  return k;
}

std::array<std::uint32_t, 16> keyed_state(std::uint64_t seed, std::uint64_t counter) {
  std::array<std::uint32_t, 16> s{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  const auto k = reference_key(seed);
  for (int i = 0; i < 8; ++i) s[4 + i] = k[i];
  // The 64-bit block counter fills words 12 (low half) and 13 (high half); words 14 and 15 stay
  // zero from the initialiser.
  s[12] = static_cast<std::uint32_t>(counter);
  s[13] = static_cast<std::uint32_t>(counter >> 32);
  return s;
}

}  // namespace

TEST(ChaCha, BlockFunctionMatchesPublishedTwentyRoundVector) {
  // Key 00..1f, counter 1, nonce 00 00 00 09 00 00 00 4a 00 00 00 00 (little-endian words).
  const std::array<std::uint32_t, 16> in{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574,
                                         0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c,
                                         0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c,
                                         0x00000001, 0x09000000, 0x4a000000, 0x00000000};
  const std::array<std::uint32_t, 16> expected{0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3,
                                               0xc7f4d1c7, 0x0368c033, 0x9aaa2204, 0x4e6cd4c3,
                                               0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                               0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  std::array<std::uint32_t, 16> out{};
  // The second argument counts double rounds: 10 here must equal the reference's 20 single rounds.
  chacha_block(in, 10, out);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(reference_block(in, 20), expected);
}

TEST(ChaCha, TwelveRoundStreamFollowsBlocksInCounterOrder) {
  for (const std::uint64_t seed : {0ULL, 1ULL, 42ULL, 0xFFFFFFFFFFFFFFFFULL}) {
    EXPECT_EQ(expand_seed(seed), reference_key(seed)) << seed;
    ChaChaRng rng(seed);
    for (std::uint64_t block = 0; block < 3; ++block) {
      const auto want = reference_block(keyed_state(seed, block), 12);
      for (int i = 0; i < 16; ++i) ASSERT_EQ(rng.next_u32(), want[i]) << seed << " block " << block << " word " << i;
    }
  }
  // Different seeds give different keys even when they differ in one low bit.
  EXPECT_NE(expand_seed(0), expand_seed(1));
}

TEST(ChaCha, SixtyFourBitOutputIsLowWordFirstAcrossBlockEdges) {
  ChaChaRng a(9), b(9);
  // Fifteen words are used up so that the next 64-bit read has to take its low half from the end
  // of one block and its high half from the start of the next.
  for (int i = 0; i < 15; ++i) (void)a.next_u32(), (void)b.next_u32();
  const std::uint64_t lo = a.next_u32(), hi = a.next_u32();  // word 15 of block 0, word 0 of block 1
  EXPECT_EQ(b.next_u64(), lo | (hi << 32));
  const std::uint64_t d = ChaChaRng(5).next_u64();
  // Shifting by 11 keeps the top 53 bits, and the divisor is 2^53, so the result is exact and lies
  // in [0, 1).
  EXPECT_EQ(ChaChaRng(5).next_double(), static_cast<double>(d >> 11) / 9007199254740992.0);
}

TEST(ChaCha, UniformUsesWideningMultiplyWithRejection) {
  struct Case { std::uint64_t lo, hi; };
  const Case cases[] = {{0, 1}, {0, 3}, {5, 17}, {0, 0x80000001ULL}, {0, 0xFFFFFFFFULL}, {0, 1ULL << 40}, {7, 0xFFFFFFFFFFFFFFFFULL}};
  for (const auto& c : cases) {
    ChaChaRng rng(77), ref(77);
    for (int i = 0; i < 200; ++i) {
      const std::uint64_t range = c.hi - c.lo;
      std::uint64_t want = 0;
      // The word size follows the upper bound and not the range: any bound that fits 32 bits uses
      // single words, a larger one 64-bit draws.
      if (c.hi <= 0xFFFFFFFFULL) {
        const auto r32 = static_cast<std::uint32_t>(range);
        // The zone is the largest power-of-two multiple of the range that fits, minus one. For
        // 0..3 that is 3 << 30, giving 0xBFFFFFFF; a product whose low half is above it is drawn
        // again. The range must not be 0, as the count of leading zeros is then undefined.
        const std::uint32_t zone = (r32 << __builtin_clz(r32)) - 1;
        for (;;) {
          const std::uint64_t m = std::uint64_t{ref.next_u32()} * r32;
          if (static_cast<std::uint32_t>(m) <= zone) { want = m >> 32; break; }
        }
      } else {
        const std::uint64_t zone = (range << __builtin_clzll(range)) - 1;
        for (;;) {
          const unsigned __int128 m = static_cast<unsigned __int128>(ref.next_u64()) * range;
          if (static_cast<std::uint64_t>(m) <= zone) { want = static_cast<std::uint64_t>(m >> 64); break; }
        }
      }
      const std::uint64_t got = rng.uniform(c.lo, c.hi);
      ASSERT_EQ(got, c.lo + want) << c.lo << ".." << c.hi;
      ASSERT_GE(got, c.lo);
      ASSERT_LT(got, c.hi);
    }
  }
}

TEST(ChaCha, UniformIsRoughlyFlat) {
  ChaChaRng rng(123);
  std::vector<int> counts(6, 0);
  for (int i = 0; i < 60000; ++i) counts[rng.uniform(0, 6)]++;
  // The expected count is 60000 / 6 = 10000 with a standard deviation near 91, so 400 is over four
  // deviations; the fixed seed makes the outcome repeatable.
  for (const int c : counts) EXPECT_NEAR(c, 10000, 400);
}

TEST(ChaCha, PartialShuffleFixesTheTailDrawingFromTheEnd) {
  std::vector<int> v(10), w(10);
  std::iota(v.begin(), v.end(), 0);
  w = v;
  ChaChaRng rng(3), ref(3);
  rng.partial_shuffle(std::span<int>(v), 3);
  // The index takes the values 9, 8, 7, drawing below 10, 9 and 8, so the last three places are
  // settled and the rest is only disturbed by swaps.
  for (std::size_t i = 10; i-- > 7;) std::swap(w[i], w[ref.uniform(0, i + 1)]);
  EXPECT_EQ(v, w);
  // A full shuffle draws for every position, position 0 included, and is a permutation.
  ChaChaRng full(4), full_ref(4);
  std::vector<int> p(50);
  std::iota(p.begin(), p.end(), 0);
  full.shuffle(std::span<int>(p));
  // At position 0 the bound is 1 and the answer can only be 0, yet the draw still consumes words.
  // Leaving it out would put the two streams out of step for the check below.
  for (std::size_t i = 50; i-- > 0;) (void)full_ref.uniform(0, i + 1);
  EXPECT_EQ(full.next_u32(), full_ref.next_u32());
  std::vector<int> sorted = p;
  std::sort(sorted.begin(), sorted.end());
  for (int i = 0; i < 50; ++i) EXPECT_EQ(sorted[i], i);
  EXPECT_NE(p, sorted);
}

// Long shuffles and bulk output take their words in batches; the results and the stream
// position afterwards must be those of drawing one at a time.
TEST(ChaCha, BatchedDrawsEqualOneAtATime) {
  struct Case {
    std::size_t skip, len, amount;
  };
  // Nonzero skips start the shuffle in the middle of a block, the amounts 65535 and 65536 lie on
  // either side of a power of two, and two cases stop well before the front of the array.
  const Case cases[] = {{0, 70000, 70000}, {5, 200001, 200001}, {13, 300000, 140000}, {1, 65536, 65536},
                        {0, 150000, 65535}};
  for (const Case& c : cases) {
    ChaChaRng rng(c.len + c.skip), ref(c.len + c.skip);
    for (std::size_t i = 0; i < c.skip; ++i) (void)rng.next_u32(), (void)ref.next_u32();
    std::vector<std::uint32_t> v(c.len), w(c.len);
    std::iota(v.begin(), v.end(), 0u);
    w = v;
    rng.partial_shuffle(std::span<std::uint32_t>(v), c.amount);
    for (std::size_t i = c.len; i-- > c.len - c.amount;) std::swap(w[i], w[ref.uniform(0, i + 1)]);
    EXPECT_EQ(v, w) << c.len;
    // Rejected draws make the number of words used unpredictable, so a batch may fetch more than
    // it needs; the next output shows that any surplus is still delivered.
    EXPECT_EQ(rng.next_u64(), ref.next_u64()) << c.len;
  }
  for (const std::size_t skip : {0, 3, 16}) {
    // The sizes cover an empty fill, less than a block, exactly one block of 16 words and long
    // runs with a remainder, such as 40003 = 2500 * 16 + 3.
    for (const std::size_t n : {0, 7, 16, 100, 5000, 40003}) {
      ChaChaRng rng(n), ref(n);
      for (std::size_t i = 0; i < skip; ++i) (void)rng.next_u32(), (void)ref.next_u32();
      std::vector<std::uint32_t> got(n), want(n);
      rng.fill_u32(got);
      for (auto& x : want) x = ref.next_u32();
      EXPECT_EQ(got, want) << skip << " " << n;
      EXPECT_EQ(rng.next_u32(), ref.next_u32()) << skip << " " << n;
    }
  }
}

TEST(ChaCha, SeekLandsWhereDrawingLands) {
  // Positions across block edges, after single words, 64-bit words and batched fills.
  ChaChaRng drawn(11);
  EXPECT_EQ(drawn.position(), 0u);
  std::vector<std::uint32_t> words(1000);
  // The steps add up, so the seeks are tried after 1, 3, 18, 34, 51, 91 and 424 words.
  for (const std::size_t step : {1, 2, 15, 16, 17, 40, 333}) {
    std::span<std::uint32_t> some(words.data(), step);
    if (step == 2)
      (void)drawn.next_u64();
    else
      drawn.fill_u32(some);
    ChaChaRng sought(11), other(12);
    sought.seek(drawn.position());
    EXPECT_TRUE(sought.same_stream(drawn));
    EXPECT_FALSE(other.same_stream(drawn));
    EXPECT_EQ(sought.position(), drawn.position());
    // Comparing through a copy keeps `drawn` where it is for the next step. Twenty words are more
    // than one block, so the comparison also crosses a block edge.
    ChaChaRng copy = drawn;
    for (int i = 0; i < 20; ++i) EXPECT_EQ(sought.next_u32(), copy.next_u32()) << step;
  }
  // Backwards too: the stream is a function of the position alone.
  ChaChaRng fresh(11), back(11);
  const std::uint32_t first = fresh.next_u32();
  // Fifty words go past the first three blocks, so seeking to 0 cannot be served from the block in
  // use.
  for (int i = 0; i < 50; ++i) (void)back.next_u32();
  back.seek(0);
  EXPECT_EQ(back.next_u32(), first);
}

TEST(ChaCha, ForwardPartialFisherYatesDrawsFromTheFront) {
  std::vector<std::uint32_t> v(8);
  std::iota(v.begin(), v.end(), 0u);
  std::vector<std::uint32_t> w = v;
  ChaChaRng rng(11), ref(11);
  forward_partial_fisher_yates(rng, std::span<std::uint32_t>(v), 3);
  // The lower bound rises with the index: 0..7, then 1..7, then 2..7, so a place already settled
  // is never picked again.
  for (std::size_t i = 0; i < 3; ++i) std::swap(w[i], w[ref.uniform(i, 8)]);
  EXPECT_EQ(v, w);
}

TEST(ChaCha, SplitMixFinaliserKnownValues) {
  // SplitMix64's first outputs from state 0 are the mix of the golden-ratio increments.
  EXPECT_EQ(splitmix64_mix(0x9e3779b97f4a7c15ULL), 0xe220a8397b1dcdafULL);
  // Zero maps to itself, because the mix is made only of xor-shifts and multiplications.
  EXPECT_EQ(splitmix64_mix(0), 0u);
}

}  // namespace quorvel
