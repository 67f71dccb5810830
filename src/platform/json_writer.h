#pragma once
// Compact JSON writer for the model file: one growing buffer, no white space, numbers printed
// with the shortest digits that read back exactly.
//
// Floats: zero is `0.0` / `-0.0`; otherwise the shortest round-trip digits d1..dn with decimal
// exponent e are laid out in fixed notation when e lies in the fixed range (-5..15 for doubles,
// -6..12 for singles), with `.0` kept on integral values, and as `d1.d2..dne±X` outside it.
// NaN and infinities are written as `null`; the writer remembers that it met one.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/parallel.h"

namespace quorvel {

// Longest output of format_f64 / format_f32 ("-2.2250738585072014e-308" is 24 bytes).
inline constexpr std::size_t kMaxFloatChars = 32;

// Writes a finite double by the float rules above into out (at least kMaxFloatChars bytes);
// returns the number of bytes written. Non-finite input writes "null".
std::size_t format_f64(double value, char* out) noexcept;
std::size_t format_f32(float value, char* out) noexcept;
std::string format_f64(double value);

// Number of decimal digits of v (1 for 0).
inline std::size_t decimal_digits(std::uint64_t v) noexcept {
  std::size_t d = 1;
  for (; v >= 10000; v /= 10000) d += 4;
  return d + (v >= 10) + (v >= 100) + (v >= 1000);
}

class JsonWriter {
 public:
  explicit JsonWriter(std::size_t initial_capacity = 128);
  ~JsonWriter();
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  void put(char c) { *grow(1) = c; ++len_; }
  void put(std::string_view s);

  void write_null() { put(std::string_view("null")); }
  void write_bool(bool b) { put(b ? std::string_view("true") : std::string_view("false")); }
  void write_u64(std::uint64_t v);
  void write_i64(std::int64_t v);
  void write_f64(double v);
  void write_f32(float v);
  void write_string(std::string_view s);
  // `[a,b,...]` of unsigned integers. Long arrays are formatted in pieces side by side.
  template <class U>
  void write_unsigned_array(const U* values, std::size_t n);

  // Appends `pieces` runs of text made side by side: length(i) is the exact byte count of piece
  // i and fill(i, out) writes those bytes at out. The result is that of writing them in order.
  template <class Length, class Fill>
  void put_pieces(std::size_t pieces, Length&& length, Fill&& fill) {
    std::vector<std::size_t> offset(pieces + 1, 0);
    parallel_for_each_index(pieces, [&](std::size_t i) { offset[i + 1] = length(i); });
    for (std::size_t i = 0; i < pieces; ++i) offset[i + 1] += offset[i];
    char* const base = grow(offset[pieces]);
    parallel_for_each_index(pieces, [&](std::size_t i) { fill(i, base + offset[i]); });
    len_ += offset[pieces];
  }
  // Overwrites a byte already written (at an index below size()).
  void set_byte(std::size_t index, char c) noexcept { buf_[index] = c; }

  // `,` unless first (first is cleared), then "name":
  void write_key(std::string_view name, bool& first);

  // A NaN or infinity was written (as null) since construction.
  bool saw_non_finite() const noexcept { return non_finite_; }

  std::string_view view() const noexcept { return {buf_, len_}; }
  std::size_t size() const noexcept { return len_; }
  std::string take();

 private:
  // Ensures room for n more bytes; returns the write position.
  char* grow(std::size_t n) {
    if (cap_ - len_ < n) grow_slow(n);
    return buf_ + len_;
  }
  void grow_slow(std::size_t n);

  // Raw memory rather than a std::string: nothing is filled before it is written, and a large
  // buffer grows by remapping its pages instead of copying them.
  char* buf_ = nullptr;
  std::size_t cap_ = 0;
  std::size_t len_ = 0;
  bool non_finite_ = false;
};

}  // namespace quorvel
