/*
 * Generates a ChaCha keystream and turns its words into bulk output, bounded integers and shuffle
 * indices. The constructor fills state_ with constants and the expanded seed; refill runs the
 * block function at the current counter into block_, and single draws hand those words out through
 * index_. Bulk fills write whole blocks straight to the destination, yet leave the generator where
 * as many single draws would. Between calls, words 12 and 13 of state_ hold the number of the next
 * block to make.
 */
#include "platform/random.h"

#include <algorithm>
#include <bit>

#include "platform/failure.h"
#include "platform/parallel.h"

namespace quorvel {
namespace {

inline void quarter_round(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b]; x[d] = std::rotl(x[d] ^ x[a], 16);
  x[c] += x[d]; x[b] = std::rotl(x[b] ^ x[c], 12);
  x[a] += x[b]; x[d] = std::rotl(x[d] ^ x[a], 8);
  x[c] += x[d]; x[b] = std::rotl(x[b] ^ x[c], 7);
}

// Eight blocks at once, lane l at counter + l: the arithmetic of chacha_block with every word a
// vector of the eight lanes.
constexpr std::size_t kLanes = 8;
using Lane = std::uint32_t __attribute__((vector_size(kLanes * sizeof(std::uint32_t))));

inline void lane_quarter_round(Lane* x, int a, int b, int c, int d) {
  x[a] += x[b]; x[d] ^= x[a]; x[d] = (x[d] << 16) | (x[d] >> 16);
  x[c] += x[d]; x[b] ^= x[c]; x[b] = (x[b] << 12) | (x[b] >> 20);
  x[a] += x[b]; x[d] ^= x[a]; x[d] = (x[d] << 8) | (x[d] >> 24);
  x[c] += x[d]; x[b] ^= x[c]; x[b] = (x[b] << 7) | (x[b] >> 25);
}

// One ChaCha double round: the four column quarter rounds, then the four diagonal ones.
template <class QuarterRound>
inline void double_round(QuarterRound qr) {
  qr(0, 4, 8, 12);
  qr(1, 5, 9, 13);
  qr(2, 6, 10, 14);
  qr(3, 7, 11, 15);
  qr(0, 5, 10, 15);
  qr(1, 6, 11, 12);
  qr(2, 7, 8, 13);
  qr(3, 4, 9, 14);
}

void chacha_blocks8(const std::array<std::uint32_t, 16>& input, std::uint64_t counter, int double_rounds,
                    std::uint32_t* out) {
  Lane in[16], x[16];
  for (int w = 0; w < 16; ++w)
    for (std::size_t l = 0; l < kLanes; ++l) in[w][l] = input[w];
  for (std::size_t l = 0; l < kLanes; ++l) {
    // The sum is taken in 64 bits before it is split, so the carry reaches word 13 lane by lane:
    // with counter 0xFFFFFFFE, lane 1 gets 0xFFFFFFFF and 0, lane 2 gets 0 and 1.
    in[12][l] = static_cast<std::uint32_t>(counter + l);
    in[13][l] = static_cast<std::uint32_t>((counter + l) >> 32);
  }
  for (int w = 0; w < 16; ++w) x[w] = in[w];
  for (int r = 0; r < double_rounds; ++r) {
    double_round([&](int a, int b, int c, int d) { lane_quarter_round(x, a, b, c, d); });
  }
  for (int w = 0; w < 16; ++w) x[w] += in[w];
  // Turns lanes back into consecutive blocks: word 5 of lane 2 lands at out[37], and out needs
  // room for 128 words.
  for (std::size_t l = 0; l < kLanes; ++l)
    for (int w = 0; w < 16; ++w) out[l * 16 + w] = x[w][l];
}

}  // namespace

void chacha_block(const std::array<std::uint32_t, 16>& input, int double_rounds,
                  std::array<std::uint32_t, 16>& output) {
  auto x = input;
  for (int r = 0; r < double_rounds; ++r) {
    double_round([&](int a, int b, int c, int d) { quarter_round(x, a, b, c, d); });
  }
  for (int i = 0; i < 16; ++i) output[i] = x[i] + input[i];
}

std::array<std::uint32_t, 8> expand_seed(std::uint64_t state) {
  std::array<std::uint32_t, 8> key{};
  for (auto& word : key) {
    // The state steps before it is read, so seed 0 starts from the increment, not from zero. Its
    // top five bits, 20 in that case, give a rotation from 0 to 31.
    state = state * 6364136223846793005ULL + 11634580027462260723ULL;
    const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    const auto rot = static_cast<int>(state >> 59);
    word = std::rotr(xorshifted, rot);
  }
  return key;
}

ChaChaRng::ChaChaRng(std::uint64_t seed) {
  // "expand 32-byte k"
  state_[0] = 0x61707865; state_[1] = 0x3320646e; state_[2] = 0x79622d32; state_[3] = 0x6b206574;
  const auto key = expand_seed(seed);
  for (int i = 0; i < 8; ++i) state_[4 + i] = key[i];
}

void ChaChaRng::refill() {
  chacha_block(state_, 6, block_);
  if (++state_[12] == 0) ++state_[13];
  index_ = 0;
}

void ChaChaRng::fill_u32(std::span<std::uint32_t> out) {
  std::size_t k = 0;
  while (k < out.size() && index_ < 16) out[k++] = block_[index_++];
  // Whole blocks remain only if the buffer ran out above, so they start at the counter. For 40
  // words with index_ at 10, the buffer gives 6, two blocks give 32 and next_u32 gives 2.
  const std::size_t blocks = (out.size() - k) / 16;
  if (blocks > 0) {
    // Block b ahead is the block function at counter + b: the blocks need not be made in order.
    const std::uint64_t counter = state_[12] | (static_cast<std::uint64_t>(state_[13]) << 32);
    const std::array<std::uint32_t, 16> base = state_;
    std::uint32_t* const dst = out.data() + k;
    parallel_chunks(blocks, 512, [&](std::size_t b, std::size_t e) {
      std::size_t i = b;
      // Block i fills just the 16 words from dst + i * 16, so neither the split into chunks nor
      // the choice between eight lanes and one block changes the output.
      for (; i + kLanes <= e; i += kLanes) chacha_blocks8(base, counter + i, 6, dst + i * 16);
      std::array<std::uint32_t, 16> input = base, block{};
      for (; i < e; ++i) {
        const std::uint64_t c = counter + i;
        input[12] = static_cast<std::uint32_t>(c);
        input[13] = static_cast<std::uint32_t>(c >> 32);
        chacha_block(input, 6, block);
        std::copy(block.begin(), block.end(), dst + i * 16);
      }
    });
    // block_ is now stale, but index_ is still 16, so the next single draw refills at this
    // counter.
    const std::uint64_t next = counter + blocks;
    state_[12] = static_cast<std::uint32_t>(next);
    state_[13] = static_cast<std::uint32_t>(next >> 32);
    k += blocks * 16;
  }
  while (k < out.size()) out[k++] = next_u32();
}

void ChaChaRng::shuffle_picks(std::size_t top, std::size_t count, std::vector<std::uint32_t>& words,
                              std::vector<std::uint32_t>& picks) {
  // One word per pick unless it is rejected; a rejection takes the words that follow.
  words.resize(count);
  picks.resize(count);
  fill_u32(words);
  std::size_t w = 0;
  for (std::size_t k = 0; k < count; ++k) {
    // Must lie in 1 to 2^32 - 1: count may not exceed top, and the cast would cut a larger top.
    const auto range = static_cast<std::uint32_t>(top - k);
    const std::uint32_t zone = (range << std::countl_zero(range)) - 1;
    for (;;) {
      // Words are used in the order uniform32 would draw them, so batched and one-by-one shuffles
      // agree. After one rejection the last pick takes its word from next_u32, which continues
      // where fill_u32 stopped.
      const std::uint64_t m = static_cast<std::uint64_t>(w < count ? words[w++] : next_u32()) * range;
      if (static_cast<std::uint32_t>(m) <= zone) {
        picks[k] = static_cast<std::uint32_t>(m >> 32);
        break;
      }
    }
  }
}

std::uint64_t ChaChaRng::position() const {
  // block_ holds the block before the counter; index_ of its words are drawn (16 before the first).
  const std::uint64_t counter = state_[12] | (static_cast<std::uint64_t>(state_[13]) << 32);
  // A new generator gives 0 * 16 + 16 - 16 = 0; after one draw the counter and index_ are both 1,
  // which gives 1.
  return counter * 16 + index_ - 16;
}

void ChaChaRng::seek(std::uint64_t words) {
  const std::uint64_t block = words / 16;
  state_[12] = static_cast<std::uint32_t>(block);
  state_[13] = static_cast<std::uint32_t>(block >> 32);
  // refill resets index_, so the offset is set after it. seek(35) makes block 2 and leaves the
  // counter and index_ at 3, from which position gives 48 + 3 - 16 = 35.
  refill();
  index_ = static_cast<std::size_t>(words % 16);
}

bool ChaChaRng::same_stream(const ChaChaRng& other) const {
  for (int w = 0; w < 16; ++w)
    if (w != 12 && w != 13 && state_[w] != other.state_[w]) return false;
  return true;
}

std::uint32_t ChaChaRng::next_u32() {
  if (index_ >= 16) refill();
  return block_[index_++];
}

std::uint64_t ChaChaRng::next_u64() {
  const std::uint64_t lo = next_u32();
  const std::uint64_t hi = next_u32();
  return lo | (hi << 32);
}

// Widening multiply with a conservative rejection zone: accepts the low half when it is at most
// (range << leading zeros) - 1, so every result is equally likely.
std::uint32_t ChaChaRng::uniform32(std::uint32_t range) {
  // For range 6 the zone is 0xBFFFFFFF: word 0x80000000 has low half 0 and gives 3, while word
  // 0x20000000 has low half 0xC0000000 and is redrawn. A range of 1 draws too, so the last step of
  // a full shuffle also moves the stream.
  const std::uint32_t zone = (range << std::countl_zero(range)) - 1;
  for (;;) {
    const std::uint64_t m = static_cast<std::uint64_t>(next_u32()) * range;
    if (static_cast<std::uint32_t>(m) <= zone) return static_cast<std::uint32_t>(m >> 32);
  }
}

std::uint64_t ChaChaRng::uniform64(std::uint64_t range) {
  // A range of 0 would shift by the full 64 bits, which is undefined; uniform asks for lo < hi
  // first.
  const std::uint64_t zone = (range << std::countl_zero(range)) - 1;
  for (;;) {
    const unsigned __int128 m = static_cast<unsigned __int128>(next_u64()) * range;
    if (static_cast<std::uint64_t>(m) <= zone) return static_cast<std::uint64_t>(m >> 64);
  }
}

std::uint64_t ChaChaRng::uniform(std::uint64_t lo, std::uint64_t hi) {
  check(lo < hi, "uniform: empty range");
  // The test is on hi, not on the width: a range of 6 starting at 2^32 spends 64-bit draws.
  // Testing hi - lo instead would change the numbers a given seed produces.
  if (hi <= 0xFFFFFFFFULL) {
    const auto range = static_cast<std::uint32_t>(hi - lo);
    return lo + uniform32(range);
  }
  return lo + uniform64(hi - lo);
}

}  // namespace quorvel
