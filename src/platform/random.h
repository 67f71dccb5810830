#pragma once
// The one pseudo-random generator of the system: ChaCha with 12 rounds, keyed from a 64-bit seed.
//
// Keying: the 64-bit seed is expanded into the eight 32-bit key words by a PCG32 step each
// (state = state × 6364136223846793005 + 11634580027462260723, then the PCG XSH-RR output),
// so seeds with few bits set still give well-mixed keys. The block counter is 64 bits wide
// (words 12 and 13), the stream words 14 and 15 are zero. Outputs are the 16 words of block 0,
// then of block 1, and so on. A 64-bit output is two consecutive 32-bit outputs, the first
// one as the low half. Secondary streams are keyed from fixed offsets of the seed by callers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace quorvel {

// The ChaCha block function over a full 16-word input state: `double_rounds` double rounds,
// then the input added word by word.
void chacha_block(const std::array<std::uint32_t, 16>& input, int double_rounds,
                  std::array<std::uint32_t, 16>& output);

// The eight key words a 64-bit seed expands to.
std::array<std::uint32_t, 8> expand_seed(std::uint64_t seed);

class ChaChaRng {
 public:
  explicit ChaChaRng(std::uint64_t seed);

  std::uint32_t next_u32();
  std::uint64_t next_u64();
  // Uniform in [0, 1): the top 53 bits of a 64-bit output times 2^-53.
  double next_double() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

  // The next out.size() outputs of next_u32, the blocks made side by side when there are many.
  void fill_u32(std::span<std::uint32_t> out);

  // Uniform integer in [lo, hi); lo < hi. Draws 32-bit outputs when hi < 2^32, else 64-bit
  // ones, by widening multiplication with rejection of the biased zone.
  std::uint64_t uniform(std::uint64_t lo, std::uint64_t hi);

  // Moves `amount` uniformly chosen items to the end of the list: for i from the last index
  // down to len - amount, swaps item i with a uniform index in [0, i]. A full shuffle is
  // partial_shuffle(items, items.size()).
  template <class T>
  void partial_shuffle(std::span<T> items, std::size_t amount) {
    const std::size_t len = items.size();
    const std::size_t end = amount >= len ? 0 : len - amount;
    std::size_t top = len;
    // Long shuffles take the same draws in batches, the words made ahead, so that each swap can
    // fetch its far item while earlier swaps run.
    if (top - end >= kShuffleBatch && len <= 0xFFFFFFFFu) {
      std::vector<std::uint32_t> words, picks;
      while (top - end >= kShuffleBatch) {
        shuffle_picks(top, kShuffleBatch, words, picks);
        for (std::size_t k = 0; k < kShuffleBatch; ++k) {
          if (k + 16 < kShuffleBatch) __builtin_prefetch(&items[picks[k + 16]]);
          std::swap(items[top - 1 - k], items[picks[k]]);
        }
        top -= kShuffleBatch;
      }
    }
    for (std::size_t i = top; i-- > end;) {
      const std::size_t j = static_cast<std::size_t>(uniform(0, static_cast<std::uint64_t>(i) + 1));
      std::swap(items[i], items[j]);
    }
  }
  template <class T>
  void shuffle(std::span<T> items) { partial_shuffle(items, items.size()); }

  // Words drawn so far (a 64-bit output counts two); seek(p) makes the next output the one a
  // generator of the same key gives after p words, whatever it drew before.
  std::uint64_t position() const;
  void seek(std::uint64_t words);
  // Whether the two draw from the same stream: same key, so the same position gives the same words.
  bool same_stream(const ChaChaRng& other) const;

 private:
  static constexpr std::size_t kShuffleBatch = std::size_t{1} << 16;
  // picks[k] = uniform(0, top - k) for k < count, drawn in that order; top < 2^32.
  void shuffle_picks(std::size_t top, std::size_t count, std::vector<std::uint32_t>& words,
                     std::vector<std::uint32_t>& picks);
  std::uint32_t uniform32(std::uint32_t range);
  std::uint64_t uniform64(std::uint64_t range);
  void refill();

  std::array<std::uint32_t, 16> state_{};
  std::array<std::uint32_t, 16> block_{};
  std::size_t index_ = 16;
};

// Forward partial Fisher-Yates of k positions: for i in [0, k) swaps item i with a uniform
// index in [i, len). The first k items are the sample, in that order.
template <class T>
void forward_partial_fisher_yates(ChaChaRng& rng, std::span<T> items, std::size_t k) {
  const std::size_t len = items.size();
  if (k > len) k = len;
  for (std::size_t i = 0; i < k; ++i) {
    const std::size_t j = static_cast<std::size_t>(rng.uniform(i, len));
    std::swap(items[i], items[j]);
  }
}

// SplitMix64 output function, used where a random-looking value is derived from indices
// without drawing from a generator.
constexpr std::uint64_t splitmix64_mix(std::uint64_t z) noexcept {
  z ^= z >> 30;
  z *= 0xbf58476d1ce4e5b9ULL;
  z ^= z >> 27;
  z *= 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return z;
}

}  // namespace quorvel
