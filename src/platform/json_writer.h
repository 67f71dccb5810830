#pragma once
// Compact JSON writer for the model file: one growing buffer, no white space, numbers printed
// with the shortest digits that read back exactly.
//
// Floats: zero is `0.0` / `-0.0`; otherwise the shortest round-trip digits d1..dn with decimal
// exponent e are laid out in fixed notation when e lies in the fixed range (-5..15 for doubles,
// -6..12 for singles), with `.0` kept on integral values, and as `d1.d2..dne±X` outside it.
// NaN and infinities are written as `null`; the writer remembers that it met one.
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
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

// The same for a narrow unsigned type, without a loop: one comparison per possible digit, which
// the long-array passes vectorise.
template <class U>
inline std::size_t digits_of(U v) noexcept {
  std::size_t d = 1;
  U power = 10;
  for (int k = 1; k < std::numeric_limits<U>::digits10 + 1; ++k, power = static_cast<U>(power * 10)) d += v >= power;
  return d;
}

namespace digits_detail {
// "00" "01" ... "99".
extern const std::array<char, 200> kPairs;
// For v below 10000: `,v` in the first bytes, its length in the last.
extern const std::array<std::array<char, 8>, 10000> kCommaDigits;
// "0000" ... "9999".
extern const std::array<std::array<char, 4>, 10000> kFourDigits;
}  // namespace digits_detail

// Writes the decimal digits of v at out; returns the end.
template <class U>
char* write_unsigned_digits(char* out, U v) noexcept {
  char* const end = out + digits_of(v);
  char* p = end;
  while (v >= 100) {
    const auto pair = static_cast<std::size_t>(v % 100) * 2;
    v = static_cast<U>(v / 100);
    p -= 2;
    std::memcpy(p, digits_detail::kPairs.data() + pair, 2);
  }
  if (v >= 10) std::memcpy(p - 2, digits_detail::kPairs.data() + static_cast<std::size_t>(v) * 2, 2);
  else p[-1] = static_cast<char>('0' + v);
  return end;
}

// Writes `,v` at out and returns its end; `limit` is the end of the memory it may write. Where
// at least 16 bytes are left it writes whole words from tables, so bytes past `,v` (and before
// limit) may be overwritten: the text that follows must be written afterwards.
template <class U>
char* write_comma_unsigned(char* out, const char* limit, U v) noexcept {
  if (limit - out >= 16) {
    if (v < 10000) {
      const auto& e = digits_detail::kCommaDigits[static_cast<std::size_t>(v)];
      std::memcpy(out, e.data(), 8);
      return out + e[7];
    }
    if (v < 100000000) {
      const auto& e = digits_detail::kCommaDigits[static_cast<std::size_t>(v / 10000)];
      std::memcpy(out, e.data(), 8);
      out += e[7];
      std::memcpy(out, digits_detail::kFourDigits[static_cast<std::size_t>(v % 10000)].data(), 4);
      return out + 4;
    }
  }
  *out++ = ',';
  return write_unsigned_digits(out, v);
}

// Long runs of text (put_pieces) are made side by side. A writer made with `defer_runs` only
// measures them as they are appended and makes them when the document is written out
// (write_to, take), straight into their destination: a large document is then never held twice.
class JsonWriter {
 public:
  explicit JsonWriter(std::size_t initial_capacity = 128, bool defer_runs = false);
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
  // `[a,b,...]` of unsigned integers. Long arrays are a run of pieces made side by side; with
  // deferred runs `values` must stay in place until the document is written out.
  template <class U>
  void write_unsigned_array(const U* values, std::size_t n);

  // Appends a run of `pieces` texts made side by side: length(i) is the exact byte count of
  // piece i (called at once) and fill(i, out, end) writes those bytes at [out, end), at once or, with
  // deferred runs, when the document is written out, so it must not point at anything that
  // ends sooner. A `lead` other than 0 replaces the run's first byte. Returns the run's length.
  // The result is that of writing the pieces in order.
  template <class Length, class Fill>
  std::size_t put_pieces(std::size_t pieces, Length&& length, Fill fill, char lead = 0);

  // `,` unless first (first is cleared), then "name":
  void write_key(std::string_view name, bool& first);

  // A NaN or infinity was written (as null) since construction.
  bool saw_non_finite() const noexcept { return non_finite_; }

  // Bytes of the document, deferred runs included.
  std::size_t size() const noexcept { return len_ + run_bytes_; }
  // Writes the document's size() bytes at out, the runs' pieces side by side.
  void write_to(char* out) const;
  // The text so far; only without deferred runs.
  std::string_view view() const;
  std::string take();

 private:
  struct Run {
    std::size_t at;                          // bytes of the buffer before it
    std::vector<std::size_t> offset;         // piece i starts at offset[i]; offset.back() is the length
    std::function<void(std::size_t, char*, char*)> fill;
    char lead;
  };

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
  bool defer_runs_ = false;
  std::vector<Run> runs_;
  std::size_t run_bytes_ = 0;
};

template <class Length, class Fill>
std::size_t JsonWriter::put_pieces(std::size_t pieces, Length&& length, Fill fill, char lead) {
  std::vector<std::size_t> offset(pieces + 1, 0);
  parallel_for_each_index(pieces, [&](std::size_t i) { offset[i + 1] = length(i); });
  for (std::size_t i = 0; i < pieces; ++i) offset[i + 1] += offset[i];
  const std::size_t bytes = offset[pieces];
  if (bytes == 0) return 0;
  if (defer_runs_) {
    runs_.push_back(Run{len_, std::move(offset), std::move(fill), lead});
    run_bytes_ += bytes;
    return bytes;
  }
  char* const base = grow(bytes);
  parallel_for_each_index(pieces, [&](std::size_t i) { fill(i, base + offset[i], base + offset[i + 1]); });
  if (lead != 0) base[0] = lead;
  len_ += bytes;
  return bytes;
}

}  // namespace quorvel
