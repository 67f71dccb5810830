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

namespace quorvel {

// Longest output of format_f64 / format_f32 ("-2.2250738585072014e-308" is 24 bytes).
inline constexpr std::size_t kMaxFloatChars = 32;

// Writes a finite double by the float rules above into out (at least kMaxFloatChars bytes);
// returns the number of bytes written. Non-finite input writes "null".
std::size_t format_f64(double value, char* out) noexcept;
std::size_t format_f32(float value, char* out) noexcept;
std::string format_f64(double value);

class JsonWriter {
 public:
  explicit JsonWriter(std::size_t initial_capacity = 128);

  void put(char c) { *grow(1) = c; ++len_; }
  void put(std::string_view s);

  void write_null() { put(std::string_view("null")); }
  void write_bool(bool b) { put(b ? std::string_view("true") : std::string_view("false")); }
  void write_u64(std::uint64_t v);
  void write_i64(std::int64_t v);
  void write_f64(double v);
  void write_f32(float v);
  void write_string(std::string_view s);
  // `[a,b,...]` of unsigned integers, reserving room block by block.
  template <class U>
  void write_unsigned_array(const U* values, std::size_t n) {
    put('[');
    constexpr std::size_t kBlock = 4096;
    for (std::size_t begin = 0; begin < n; begin += kBlock) {
      const std::size_t end = n - begin < kBlock ? n : begin + kBlock;
      char* const start = grow((end - begin) * 21);
      char* o = start;
      for (std::size_t i = begin; i < end; ++i) {
        if (i) *o++ = ',';
        o = std::to_chars(o, o + 20, values[i]).ptr;
      }
      len_ += static_cast<std::size_t>(o - start);
    }
    put(']');
  }
  // `,` unless first (first is cleared), then "name":
  void write_key(std::string_view name, bool& first);

  // A NaN or infinity was written (as null) since construction.
  bool saw_non_finite() const noexcept { return non_finite_; }

  std::string_view view() const noexcept { return {buf_.data(), len_}; }
  std::size_t size() const noexcept { return len_; }
  std::string take();

 private:
  // Ensures room for n more bytes; returns the write position.
  char* grow(std::size_t n) {
    if (buf_.size() - len_ < n) grow_slow(n);
    return buf_.data() + len_;
  }
  void grow_slow(std::size_t n);

  std::string buf_;
  std::size_t len_ = 0;
  bool non_finite_ = false;
};

}  // namespace quorvel
