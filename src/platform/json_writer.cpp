/*
 * Appends JSON text to one raw buffer: a writing method reserves worst-case room with grow, prints
 * at the returned position, then advances len_ by the bytes really produced. The float path prints
 * scientific digits first and lays them out again. Deferred runs stay outside the buffer, each
 * remembering the buffer position it belongs at, and write_to weaves them between the buffered
 * bytes. take allocates the whole document from size(), fills it through write_to and empties the
 * writer.
 */
#include "platform/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/failure.h"

namespace quorvel {

namespace digits_detail {
// The pair for v sits at index 2v: 42 gives '4' and '2' at 84 and 85. constinit has the table
// built at compile time, so it is usable during static initialisation.
constinit const std::array<char, 200> kPairs = [] {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; ++i) {
    t[2 * i] = static_cast<char>('0' + i / 10);
    t[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

constinit const std::array<std::array<char, 8>, 10000> kCommaDigits = [] {
  std::array<std::array<char, 8>, 10000> t{};
  for (int v = 0; v < 10000; ++v) {
    const int n = v >= 1000 ? 4 : v >= 100 ? 3 : v >= 10 ? 2 : 1;
    t[v][0] = ',';
    for (int k = n, x = v; k >= 1; --k, x /= 10) t[v][k] = static_cast<char>('0' + x % 10);
    // The text takes at most five bytes, so byte 7 is free for the length: 137 is stored as ",137"
    // with 4 here.
    t[v][7] = static_cast<char>(n + 1);
  }
  return t;
}();

constinit const std::array<std::array<char, 4>, 10000> kFourDigits = [] {
  std::array<std::array<char, 4>, 10000> t{};
  for (int v = 0; v < 10000; ++v)
    for (int k = 3, x = v; k >= 0; --k, x /= 10) t[v][k] = static_cast<char>('0' + x % 10);
  return t;
}();
}  // namespace digits_detail

namespace {

// Lays out the shortest round-trip digits of a finite, non-zero value. `sci` is the
// std::to_chars scientific form ("-d.ddde+XX"); fixed notation covers [fixed_lo, fixed_hi].
std::size_t layout(const char* sci, const char* sci_end, int fixed_lo, int fixed_hi, char* out) {
  char* o = out;
  const char* p = sci;
  if (*p == '-') *o++ = *p++;
  char digits[24];
  int n = 0;
  for (; p < sci_end && *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  // to_chars writes no trailing zeros in the shortest form, but be safe.
  while (n > 1 && digits[n - 1] == '0') --n;
  int e = 0;
  // p stands on the 'e'. from_chars accepts a minus sign but not a plus, so a '+' has to be
  // stepped over.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), sci_end, e);

  if (e >= fixed_lo && e <= fixed_hi) {
    // Three fixed shapes, by where the point falls: digits 15 with e = 3 give 1500.0, digits 1234
    // with e = 1 give 12.34, and digits 15 with e = -3 give 0.0015.
    if (e >= n - 1) {
      std::memcpy(o, digits, n);
      o += n;
      for (int z = 0; z < e - n + 1; ++z) *o++ = '0';
      *o++ = '.';
      *o++ = '0';
    } else if (e >= 0) {
      std::memcpy(o, digits, e + 1);
      o += e + 1;
      *o++ = '.';
      std::memcpy(o, digits + e + 1, n - e - 1);
      o += n - e - 1;
    } else {
      *o++ = '0';
      *o++ = '.';
      for (int z = 0; z < -e - 1; ++z) *o++ = '0';
      std::memcpy(o, digits, n);
      o += n;
    }
  } else {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, n - 1);
      o += n - 1;
    }
    *o++ = 'e';
    *o++ = e < 0 ? '-' : '+';
    // Printing the magnitude as an integer drops the zero padding of to_chars, so e-07 becomes
    // e-7.
    o = std::to_chars(o, o + 8, e < 0 ? -e : e).ptr;
  }
  return static_cast<std::size_t>(o - out);
}

template <class F>
std::size_t format_float(F value, int fixed_lo, int fixed_hi, char* out) noexcept {
  if (!std::isfinite(value)) {
    std::memcpy(out, "null", 4);
    return 4;
  }
  if (value == 0) {
    // -0.0 compares equal to 0, so only the sign bit tells them apart.
    if (std::signbit(value)) {
      std::memcpy(out, "-0.0", 4);
      return 4;
    }
    std::memcpy(out, "0.0", 3);
    return 3;
  }
  char sci[40];
  // Without a precision argument to_chars gives the shortest digits for F itself, so a float 0.1f
  // prints as 0.1 and not with the digits of its double value.
  auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  return layout(sci, res.ptr, fixed_lo, fixed_hi, out);
}

}  // namespace

std::size_t format_f64(double value, char* out) noexcept { return format_float(value, -5, 15, out); }
std::size_t format_f32(float value, char* out) noexcept { return format_float(value, -6, 12, out); }

std::string format_f64(double value) {
  char buf[kMaxFloatChars];
  return std::string(buf, format_f64(value, buf));
}

JsonWriter::JsonWriter(std::size_t initial_capacity, bool defer_runs) : defer_runs_(defer_runs) {
  grow_slow(initial_capacity);
}

JsonWriter::~JsonWriter() { std::free(buf_); }

// Doubling keeps repeated appends cheap, and a larger request wins: capacity 128 with 120 bytes
// used and 200 wanted gives 320, not 256. When realloc fails the old block is still valid, so buf_
// and cap_ change only after the check. Pointers from earlier grow calls may dangle afterwards.
void JsonWriter::grow_slow(std::size_t n) {
  std::size_t want = cap_ * 2;
  if (want < len_ + n) want = len_ + n;
  if (want < 64) want = 64;
  void* p = std::realloc(buf_, want);
  if (p == nullptr) throw std::bad_alloc();
  buf_ = static_cast<char*>(p);
  cap_ = want;
}

void JsonWriter::put(std::string_view s) {
  std::memcpy(grow(s.size()), s.data(), s.size());
  len_ += s.size();
}

void JsonWriter::write_u64(std::uint64_t v) {
  // The largest 64-bit value has exactly 20 digits; a signed minimum also needs 20, as 19 digits
  // and a sign.
  char* p = grow(20);
  len_ += static_cast<std::size_t>(std::to_chars(p, p + 20, v).ptr - p);
}

void JsonWriter::write_i64(std::int64_t v) {
  char* p = grow(20);
  len_ += static_cast<std::size_t>(std::to_chars(p, p + 20, v).ptr - p);
}

void JsonWriter::write_f64(double v) {
  if (!std::isfinite(v)) non_finite_ = true;
  len_ += format_f64(v, grow(kMaxFloatChars));
}

void JsonWriter::write_f32(float v) {
  if (!std::isfinite(v)) non_finite_ = true;
  len_ += format_f32(v, grow(kMaxFloatChars));
}

void JsonWriter::write_string(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  // Worst case every byte becomes \u00XX.
  char* o = grow(s.size() * 6 + 2);
  char* const start = o;
  *o++ = '"';
  for (unsigned char c : s) {
    if (c >= 0x20 && c != '"' && c != '\\') {
      *o++ = static_cast<char>(c);
      continue;
    }
    *o++ = '\\';
    switch (c) {
      case '"': *o++ = '"'; break;
      case '\\': *o++ = '\\'; break;
      case 0x08: *o++ = 'b'; break;
      case 0x09: *o++ = 't'; break;
      case 0x0A: *o++ = 'n'; break;
      case 0x0C: *o++ = 'f'; break;
      case 0x0D: *o++ = 'r'; break;
      default:
        *o++ = 'u';
        *o++ = '0';
        *o++ = '0';
        *o++ = hex[c >> 4];
        *o++ = hex[c & 15];
    }
  }
  *o++ = '"';
  len_ += static_cast<std::size_t>(o - start);
}

void JsonWriter::write_key(std::string_view name, bool& first) {
  if (!first) put(',');
  first = false;
  write_string(name);
  put(':');
}

template <class U>
void JsonWriter::write_unsigned_array(const U* values, std::size_t n) {
  // Below a few pieces' worth the pass that measures the text would cost more than it saves.
  constexpr std::size_t kPiece = std::size_t{1} << 15;
  // The short path also handles n = 0 and gives "[]"; the long path needs at least one value,
  // whose comma can be turned into the bracket.
  if (n <= 2 * kPiece) {
    put('[');
    for (std::size_t i = 0; i < n; ++i) {
      char* o = grow(21);
      char* const start = o;
      if (i) *o++ = ',';
      o = write_unsigned_digits(o, values[i]);
      len_ += static_cast<std::size_t>(o - start);
    }
    put(']');
    return;
  }
  // Every value is written as `,v`; the first comma then becomes the opening bracket.
  put_pieces(
      chunk_count(n, kPiece),
      [&](std::size_t p) {
        // Must match the fill below byte for byte, because these lengths fix where the pieces
        // start: values 7 and 120 count 2 + 4 = 6 bytes for ",7,120".
        std::size_t bytes = 0;
        for (std::size_t i = p * kPiece, end = std::min(n, i + kPiece); i < end; ++i) bytes += 1 + digits_of(values[i]);
        return bytes;
      },
      [values, n](std::size_t p, char* o, char* limit) {
        // limit is the end of this piece, which keeps the wide table writes out of a neighbouring
        // piece that another task may already have filled. values and n are captured by copy since
        // a deferred fill outlives this call.
        for (std::size_t i = p * kPiece, end = std::min(n, i + kPiece); i < end; ++i)
          o = write_comma_unsigned(o, limit, values[i]);
      },
      '[');
  put(']');
}

// The template body lives in this source file, so other files can link only against the element
// types instantiated here.
template void JsonWriter::write_unsigned_array(const unsigned char*, std::size_t);
template void JsonWriter::write_unsigned_array(const unsigned short*, std::size_t);
template void JsonWriter::write_unsigned_array(const unsigned int*, std::size_t);
template void JsonWriter::write_unsigned_array(const unsigned long*, std::size_t);
template void JsonWriter::write_unsigned_array(const unsigned long long*, std::size_t);

void JsonWriter::write_to(char* out) const {
  // The buffer's bytes between the runs, and where each run goes.
  std::vector<char*> run_out(runs_.size());
  // Running total of piece counts, so one flat index covers all runs: runs of 3 and 2 pieces give
  // 0, 3, 5.
  std::vector<std::size_t> first_piece(runs_.size() + 1, 0);
  std::size_t from = 0;
  char* o = out;
  for (std::size_t k = 0; k < runs_.size(); ++k) {
    const Run& run = runs_[k];
    std::memcpy(o, buf_ + from, run.at - from);
    o += run.at - from;
    from = run.at;
    run_out[k] = o;
    o += run.offset.back();
    first_piece[k + 1] = first_piece[k] + run.offset.size() - 1;
  }
  std::memcpy(o, buf_ + from, len_ - from);
  // Every piece of every run side by side.
  parallel_for_each_index(first_piece.back(), [&](std::size_t i) {
    // Finds the last run starting at or before i: with 0, 3, 5, index 3 belongs to run 1 as its
    // piece 0.
    const std::size_t k =
        static_cast<std::size_t>(std::upper_bound(first_piece.begin(), first_piece.end(), i) - first_piece.begin()) - 1;
    const Run& run = runs_[k];
    const std::size_t piece = i - first_piece[k];
    run.fill(piece, run_out[k] + run.offset[piece], run_out[k] + run.offset[piece + 1]);
  });
  // Has to wait until the fills are done, since the first piece writes its own byte there.
  for (std::size_t k = 0; k < runs_.size(); ++k)
    if (runs_[k].lead != 0) run_out[k][0] = runs_[k].lead;
}

std::string_view JsonWriter::view() const {
  // The buffer alone lacks the bytes of deferred runs, so it is the whole text only when there are
  // none.
  check(runs_.empty(), "JsonWriter::view with deferred runs");
  return {buf_, len_};
}

std::string JsonWriter::take() {
  std::string out(size(), '\0');
  write_to(out.data());
  // Reset only after write_to has succeeded, so an exception leaves the document intact. The
  // buffer's capacity and the non-finite flag are kept.
  len_ = 0;
  runs_.clear();
  run_bytes_ = 0;
  return out;
}

}  // namespace quorvel
