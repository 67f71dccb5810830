#include "platform/json_reader.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/json_writer.h"
#include "platform/number_text.h"
#include "platform/parallel.h"

namespace quorvel {
namespace {

bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (end - p <= extra) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (int k = 2; k <= extra; ++k)
      if (p[k] < 0x80 || p[k] > 0xBF) return false;
    p += extra + 1;
  }
  return true;
}

// How a string found in place of another value is shown in messages.
std::string quote_found(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "string \"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 16) out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
          out.push_back('}');
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string JsonError::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string JsonNumber::describe() const {
  switch (kind) {
    case U64: return "integer `" + std::to_string(u) + "`";
    case I64: return "integer `" + std::to_string(i) + "`";
    case F64: break;
  }
  return "floating point `" + format_f64(f) + "`";
}

// ---------------------------------------------------------------- errors

JsonError JsonReader::error_at(std::string_view message, std::size_t index) const {
  std::size_t line_start = 0;
  std::uint64_t line = 1;
  for (std::size_t k = 0; k < index; ++k) {
    if (s_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return JsonError{std::string(message), line, index - line_start};
}

void JsonReader::fail(std::string_view message) const { throw error_at(message, pos_); }

void JsonReader::fail_peek(std::string_view message) const {
  throw error_at(message, pos_ < s_.size() ? pos_ + 1 : s_.size());
}

void JsonReader::fix(JsonError& e) const {
  if (e.line != 0) return;
  const JsonError positioned = error_at("", pos_);
  e.line = positioned.line;
  e.column = positioned.column;
}

JsonError JsonReader::invalid_type(std::string_view found, std::string_view expected) {
  return JsonError{"invalid type: " + std::string(found) + ", expected " + std::string(expected)};
}

JsonError JsonReader::invalid_value(std::string_view found, std::string_view expected) {
  return JsonError{"invalid value: " + std::string(found) + ", expected " + std::string(expected)};
}

JsonError JsonReader::invalid_length(std::size_t n, std::string_view expected) {
  return JsonError{"invalid length " + std::to_string(n) + ", expected " + std::string(expected)};
}

void JsonReader::fail_invalid_type(std::string_view expected) {
  JsonError e;
  switch (peek()) {
    case 'n': eat(); parse_ident("ull"); e = invalid_type("null", expected); break;
    case 't': eat(); parse_ident("rue"); e = invalid_type("boolean `true`", expected); break;
    case 'f': eat(); parse_ident("alse"); e = invalid_type("boolean `false`", expected); break;
    case '"': eat(); e = invalid_type(quote_found(parse_str()), expected); break;
    case '[': e = invalid_type("sequence", expected); break;
    case '{': e = invalid_type("map", expected); break;
    default:
      if (peek() == '-' || is_digit(peek())) {
        e = invalid_type(parse_number().describe(), expected);
        break;
      }
      fail_peek(json_msg::expected_value);
  }
  fix(e);
  throw e;
}

// ---------------------------------------------------------------- scalars

void JsonReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    const int c = next_byte();
    if (c < 0) fail(json_msg::eof_value);
    if (c != static_cast<unsigned char>(expected)) fail(json_msg::expected_ident);
  }
}

JsonNumber JsonReader::parse_number() {
  const std::size_t start = pos_;
  if (peek() == '-') {
    eat();
    return parse_integer(false, start);
  }
  return parse_integer(true, start);
}

JsonNumber JsonReader::parse_integer(bool positive, std::size_t start) {
  const int c = next_byte();
  if (c < 0) fail(json_msg::eof_value);
  std::uint64_t sig = 0;
  bool overflow = false;
  if (c == '0') {
    if (is_digit(peek())) fail_peek(json_msg::invalid_number);
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<std::uint64_t>(c - '0');
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    while (pos_ < s_.size() && is_digit(s_[pos_])) {
      const auto d = static_cast<std::uint64_t>(s_[pos_] - '0');
      if (sig > (kMax - d) / 10) {
        overflow = true;
        break;
      }
      sig = sig * 10 + d;
      ++pos_;
    }
  } else {
    fail(json_msg::invalid_number);
  }
  if (overflow)
    while (is_digit(peek())) ++pos_;
  const int p = peek();
  if (overflow || p == '.' || p == 'e' || p == 'E') return parse_float_tail(positive, start);
  JsonNumber n;
  if (positive) {
    n.kind = JsonNumber::U64;
    n.u = sig;
    return n;
  }
  // Two's complement negation; -0 and magnitudes beyond 2^63 become doubles.
  const auto neg = static_cast<std::int64_t>(0 - sig);
  if (neg >= 0) {
    n.kind = JsonNumber::F64;
    n.f = -static_cast<double>(sig);
  } else {
    n.kind = JsonNumber::I64;
    n.i = neg;
  }
  return n;
}

JsonNumber JsonReader::parse_float_tail(bool positive, std::size_t start) {
  if (peek() == '.') {
    eat();
    if (!is_digit(peek())) fail_peek(peek() < 0 ? json_msg::eof_value : json_msg::invalid_number);
    while (is_digit(peek())) eat();
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    const int c = next_byte();
    if (c < 0) fail(json_msg::eof_value);
    if (!is_digit(c)) fail(json_msg::invalid_number);
    while (is_digit(peek())) eat();
  }
  const std::string_view text = s_.substr(start, pos_ - start);
  double v = 0.0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    if (decimal_beyond_largest(text)) fail(json_msg::number_out_of_range);
    v = positive ? 0.0 : -0.0;
  }
  if (!std::isfinite(v)) fail(json_msg::number_out_of_range);
  JsonNumber n;
  n.kind = JsonNumber::F64;
  n.f = v;
  return n;
}

bool JsonReader::read_bool() {
  const int b = peek_ws();
  if (b < 0) fail_peek(json_msg::eof_value);
  if (b == 't') {
    eat();
    parse_ident("rue");
    return true;
  }
  if (b == 'f') {
    eat();
    parse_ident("alse");
    return false;
  }
  fail_invalid_type("a boolean");
}

namespace {
// Reads a number for an integer or float field; anything else is an invalid type.
JsonNumber number_for(JsonReader& r, std::string_view expected) {
  const int b = r.peek_ws();
  if (b < 0) r.fail_peek(json_msg::eof_value);
  if (b != '-' && !is_digit(b)) r.fail_invalid_type(expected);
  return r.parse_number();
}
}  // namespace

std::uint64_t JsonReader::read_unsigned(std::uint64_t max, std::string_view expected) {
  // Fast path for the common case, a short plain integer (bin codes, counts, indices).
  if (pos_ < s_.size()) {
    std::size_t p = pos_;
    const char* d = s_.data();
    if (is_digit(d[p])) {
      std::uint64_t v = static_cast<std::uint64_t>(d[p++] - '0');
      const std::size_t limit = std::min(s_.size(), pos_ + 18);  // 18 digits cannot overflow
      if (v != 0)  // a leading zero takes no more digits
        while (p < limit && is_digit(d[p])) v = v * 10 + static_cast<std::uint64_t>(d[p++] - '0');
      if (p == s_.size() || (!is_digit(d[p]) && d[p] != '.' && d[p] != 'e' && d[p] != 'E')) {
        if (v <= max) {
          pos_ = p;
          return v;
        }
      }
    }
  }
  const JsonNumber n = number_for(*this, expected);
  if (n.kind == JsonNumber::U64 && n.u <= max) return n.u;
  JsonError e = n.kind == JsonNumber::F64 ? invalid_type(n.describe(), expected)
                                          : invalid_value(n.describe(), expected);
  fix(e);
  throw e;
}

std::int64_t JsonReader::read_signed(std::int64_t min, std::int64_t max, std::string_view expected) {
  const JsonNumber n = number_for(*this, expected);
  if (n.kind == JsonNumber::U64 && n.u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(n.u);
  if (n.kind == JsonNumber::I64 && n.i >= min && n.i <= max) return n.i;
  JsonError e = n.kind == JsonNumber::F64 ? invalid_type(n.describe(), expected)
                                          : invalid_value(n.describe(), expected);
  fix(e);
  throw e;
}

double JsonReader::read_f64() {
  const JsonNumber n = number_for(*this, "f64");
  switch (n.kind) {
    case JsonNumber::U64: return static_cast<double>(n.u);
    case JsonNumber::I64: return static_cast<double>(n.i);
    case JsonNumber::F64: break;
  }
  return n.f;
}

float JsonReader::read_f32() {
  const JsonNumber n = number_for(*this, "f32");
  switch (n.kind) {
    case JsonNumber::U64: return static_cast<float>(n.u);
    case JsonNumber::I64: return static_cast<float>(n.i);
    case JsonNumber::F64: break;
  }
  // From the midpoint between the largest float and 2^128 on, rounding gives infinity: such a
  // number is out of the field's range, as an integer too large for its field is.
  constexpr double kFirstOverflow = 0x1.ffffffp127;
  if (std::fabs(n.f) >= kFirstOverflow) {
    JsonError e = invalid_value(n.describe(), "f32");
    fix(e);
    throw e;
  }
  return static_cast<float>(n.f);
}

void JsonReader::read_string(std::string& out) {
  const int b = peek_ws();
  if (b < 0) fail_peek(json_msg::eof_value);
  if (b != '"') fail_invalid_type("a string");
  eat();
  out.assign(parse_str());
}

bool JsonReader::read_null_if_present() {
  if (peek_ws() != 'n') return false;
  eat();
  parse_ident("ull");
  return true;
}

namespace {

// The first `c` in [p, end), or end. Past a first block searched alone (most searches end
// there), blocks are searched side by side, in rounds, so that little is searched past it.
const char* find_byte(const char* p, const char* end, char c) {
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  constexpr std::size_t kRound = 16;
  std::size_t span = std::min(static_cast<std::size_t>(end - p), kBlock);
  if (const auto* h = static_cast<const char*>(std::memchr(p, c, span))) return h;
  p += span;
  while (p < end) {
    span = std::min(static_cast<std::size_t>(end - p), kBlock * kRound);
    const std::size_t blocks = chunk_count(span, kBlock);
    std::vector<const char*> hit(blocks, nullptr);
    parallel_for_each_index(blocks, [&](std::size_t i) {
      hit[i] = static_cast<const char*>(std::memchr(p + i * kBlock, c, std::min(kBlock, span - i * kBlock)));
    });
    for (const char* h : hit)
      if (h != nullptr) return h;
    p += span;
  }
  return end;
}

constexpr std::size_t kNoCount = static_cast<std::size_t>(-1);

#if defined(__SSE2__)
// Bit masks of the 64 bytes at p: the commas, and the bytes that are neither a comma nor a digit.
inline void block_masks(const char* p, std::uint64_t& comma, std::uint64_t& other) noexcept {
  const __m128i comma_byte = _mm_set1_epi8(','), zero = _mm_set1_epi8('0'), nine = _mm_set1_epi8(9);
  comma = 0;
  other = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i is_comma = _mm_cmpeq_epi8(v, comma_byte);
    const __m128i d = _mm_sub_epi8(v, zero);
    const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(d, nine), d);
    const auto commas = static_cast<std::uint32_t>(_mm_movemask_epi8(is_comma));
    const auto known = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_or_si128(is_comma, is_digit)));
    comma |= std::uint64_t{commas} << (16 * k);
    other |= std::uint64_t{~known & 0xFFFFu} << (16 * k);
  }
}

// Bit mask of the bytes '0' among the 64 at p.
inline std::uint64_t zero_mask(const char* p) noexcept {
  const __m128i zero = _mm_set1_epi8('0');
  std::uint64_t mask = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    mask |= std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)))} << (16 * k);
  }
  return mask;
}

// The number whose digits (0-9, the most significant first) fill the eight bytes of v in
// memory order; leading bytes of 0 are leading zeros.
inline std::uint64_t eight_digits(std::uint64_t v) noexcept {
  v = v * 10 + (v >> 8);
  return (((v & 0x000000FF000000FF) * (100 + (std::uint64_t{1000000} << 32))) +
          (((v >> 16) & 0x000000FF000000FF) * (1 + (std::uint64_t{10000} << 32)))) >>
         32;
}
#endif

// Checks one piece of a compact array (it ends just past a comma, or at the closing bracket when
// `last`) and counts its values, storing them when `out` is given; kNoCount at a defect.
template <class U, bool kStore>
std::size_t parse_piece(const char* p, const char* const end, bool last, U* out) {
  // 19 digits cannot overflow; a longer number is left to the element-wise reader.
  constexpr int kDigits = std::min(std::numeric_limits<U>::digits10 + 1, 19);
  constexpr std::uint64_t kMax = std::numeric_limits<U>::max();
  std::size_t count = 0;
#if defined(__SSE2__)
  // Short codes of mixed widths, whose byte-wise reading is a branch mispredicted per value; a
  // run of equally long values (row numbers) reads as fast byte by byte.
  if constexpr (std::endian::native == std::endian::little && sizeof(U) <= 2) {
    // 64 bytes at a time: where the commas are is known for the whole block, so the values
    // between them are converted independently of each other, eight bytes at a time. A block
    // with anything unusual (a defect, a value of more than eight digits) is left, from its
    // first value on, to the byte-wise steps below; so is the piece's tail.
    constexpr std::size_t kFastDigits = std::min(kDigits, 8);
    const char* block = p;
    while (end - block >= 64 + 8) {
      std::uint64_t comma, other;
      block_masks(block, comma, other);
      if (other != 0) break;
      // A run of single zeros, as the lookup codes of numeric features are: 32 values at once,
      // the first starting at the block (commas at odd offsets) or just before it (at even ones).
      constexpr std::uint64_t kOddBytes = 0xAAAAAAAAAAAAAAAA;
      if (((comma == kOddBytes && p == block) || (comma == ~kOddBytes && p + 1 == block && *p == '0')) &&
          zero_mask(block) == ~comma) {
        if constexpr (kStore) std::fill_n(out + count, 32, U{0});
        count += 32;
        p = comma == kOddBytes ? block + 64 : block + 63;
        block += 64;
        continue;
      }
      const char* start = p;
      std::size_t n = count;
      bool bad = false;
      while (comma != 0) {
        const char* const c = block + std::countr_zero(comma);
        comma &= comma - 1;
        const auto len = static_cast<std::size_t>(c - start);
        bad |= len - 1 >= kFastDigits;  // empty, or too long
        std::uint64_t word;
        std::memcpy(&word, start, 8);
        const std::uint64_t x = word ^ 0x3030303030303030;  // a digit's byte becomes its value
        bad |= len > 1 && (x & 0xFF) == 0;                  // a leading zero
        const std::size_t kept = len - 1 < 8 ? len : 1;
        const std::uint64_t v = eight_digits(x << (64 - 8 * kept));
        bad |= v > kMax;
        if constexpr (kStore) out[n] = static_cast<U>(v);
        ++n;
        start = c + 1;
      }
      if (bad) break;
      p = start;
      count = n;
      block += 64;
    }
  }
#endif
  for (;;) {
    if (p == end || !is_digit(*p)) return kNoCount;
    std::uint64_t v = static_cast<std::uint64_t>(*p++ - '0');
    if (v != 0) {  // a leading zero takes no more digits
      const char* const limit = p + std::min<std::ptrdiff_t>(kDigits - 1, end - p);
      while (p < limit && is_digit(*p)) v = v * 10 + static_cast<std::uint64_t>(*p++ - '0');
    }
    if (v > kMax) return kNoCount;
    if constexpr (kStore) out[count] = static_cast<U>(v);
    ++count;
    if (p == end) return last ? count : kNoCount;
    if (*p++ != ',') return kNoCount;  // also a digit beyond the longest number
    if (p == end) return last ? kNoCount : count;  // a trailing comma
  }
}

}  // namespace

// Finds the compact array at the read position and cuts it into pieces; false for anything
// else. With `check`, also checks and counts the values of every piece; without, `first` only
// holds every piece's comma count (its value count if it is well formed).
template <class U>
bool JsonReader::find_compact_unsigned_array(CompactPieces& found, bool check) {
  // Shorter arrays gain nothing from pieces; the element-wise reader is as quick there.
  constexpr std::size_t kMinBytes = std::size_t{1} << 16;
  constexpr std::size_t kPieceBytes = std::size_t{1} << 18;
  // The element-wise reader reports an exhausted nesting allowance.
  if (peek_ws() != '[' || depth_left_ <= 1) return false;
  const char* const begin = s_.data() + pos_ + 1;
  const char* const input_end = s_.data() + s_.size();
  if (static_cast<std::size_t>(input_end - begin) < kMinBytes) return false;
  const char* const close = find_byte(begin, input_end, ']');
  if (close == input_end || static_cast<std::size_t>(close - begin) < kMinBytes) return false;

  // Pieces start just past a comma, so each holds whole values.
  std::vector<const char*>& starts = found.starts;
  starts.assign(1, begin);
  for (const char* p = begin + kPieceBytes; p < close; p += kPieceBytes) {
    if (p <= starts.back()) continue;
    const auto* comma = static_cast<const char*>(std::memchr(p, ',', static_cast<std::size_t>(close - p)));
    if (comma == nullptr) break;
    starts.push_back(comma + 1);
    p = comma + 1;
  }
  starts.push_back(close);
  const std::size_t pieces = starts.size() - 1;

  std::vector<std::size_t>& first = found.first;
  first.assign(pieces + 1, 0);
  bool bad = false;
  parallel_for_each_index(pieces, [&](std::size_t i) {
    const bool last = i + 1 == pieces;
    if (check) {
      first[i + 1] = parse_piece<U, false>(starts[i], starts[i + 1], last, nullptr);
    } else {
      // Every piece but the last ends on a comma, so its value count is its comma count.
      first[i + 1] = static_cast<std::size_t>(std::count(starts[i], starts[i + 1], ',')) + last;
    }
  });
  for (std::size_t i = 0; i < pieces && !bad; ++i) {
    bad = first[i + 1] == kNoCount;
    if (!bad) first[i + 1] += first[i];
  }
  return !bad;
}

// Stores the values of the pieces found; false at a defect (what is stored is then partial).
template <class U>
bool JsonReader::store_compact_unsigned_array(const CompactPieces& found, U* out) {
  const std::size_t pieces = found.starts.size() - 1;
  std::vector<char> bad(pieces, 0);
  parallel_for_each_index(pieces, [&](std::size_t i) {
    const std::size_t n = parse_piece<U, true>(found.starts[i], found.starts[i + 1], i + 1 == pieces, out + found.first[i]);
    bad[i] = n != found.first[i + 1] - found.first[i];
  });
  return std::find(bad.begin(), bad.end(), 1) == bad.end();
}

template <class U>
bool JsonReader::read_compact_unsigned_array(std::vector<U>& out) {
  // The values are counted by their commas, then checked as they are stored.
  CompactPieces found;
  if (!find_compact_unsigned_array<U>(found, false)) return false;
  out.resize(found.count());
  if (!store_compact_unsigned_array(found, out.data())) return false;
  pos_ = static_cast<std::size_t>(found.starts.back() + 1 - s_.data());
  return true;
}

template <class U>
bool JsonReader::hold_compact_unsigned_array(HeldArray<U>& held) {
  held.held_ = false;
  if (!find_compact_unsigned_array<U>(held.pieces_, true)) return false;
  held.held_ = true;
  pos_ = static_cast<std::size_t>(held.pieces_.starts.back() + 1 - s_.data());
  return true;
}

template <class U>
void JsonReader::HeldArray<U>::read_into(std::vector<U>& out) const {
  out.resize(size());
  if (held_) store_compact_unsigned_array(pieces_, out.data());
}

#define QV_COMPACT_ARRAYS(U)                                                   \
  template bool JsonReader::read_compact_unsigned_array(std::vector<U>&);      \
  template bool JsonReader::hold_compact_unsigned_array(HeldArray<U>&);        \
  template void JsonReader::HeldArray<U>::read_into(std::vector<U>&) const;
QV_COMPACT_ARRAYS(unsigned char)
QV_COMPACT_ARRAYS(unsigned short)
QV_COMPACT_ARRAYS(unsigned int)
QV_COMPACT_ARRAYS(unsigned long)
QV_COMPACT_ARRAYS(unsigned long long)
#undef QV_COMPACT_ARRAYS

// ---------------------------------------------------------------- strings

std::string_view JsonReader::parse_str() {
  scratch_.clear();
  bool copied = false;
  std::size_t start = pos_;
  for (;;) {
    while (pos_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ == s_.size()) fail(json_msg::eof_string);
    const auto c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      std::string_view out = s_.substr(start, pos_ - start);
      if (copied) {
        scratch_.append(out);
        out = scratch_;
      }
      ++pos_;
      if (!valid_utf8(out)) fail(json_msg::invalid_code_point);
      return out;
    }
    if (c == '\\') {
      scratch_.append(s_.substr(start, pos_ - start));
      copied = true;
      ++pos_;
      parse_escape();
      start = pos_;
      continue;
    }
    ++pos_;
    fail(json_msg::control_character);
  }
}

void JsonReader::parse_escape() {
  const int c = next_byte();
  switch (c) {
    case -1: fail(json_msg::eof_string);
    case '"': scratch_.push_back('"'); return;
    case '\\': scratch_.push_back('\\'); return;
    case '/': scratch_.push_back('/'); return;
    case 'b': scratch_.push_back('\b'); return;
    case 'f': scratch_.push_back('\f'); return;
    case 'n': scratch_.push_back('\n'); return;
    case 'r': scratch_.push_back('\r'); return;
    case 't': scratch_.push_back('\t'); return;
    case 'u': parse_unicode_escape(); return;
    default: fail(json_msg::invalid_escape);
  }
}

std::uint16_t JsonReader::decode_hex_escape() {
  if (s_.size() - pos_ < 4) {
    pos_ = s_.size();
    fail(json_msg::eof_string);
  }
  int v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(static_cast<unsigned char>(s_[pos_ + k]));
    ok = ok && h >= 0;
    v = v * 16 + (h < 0 ? 0 : h);
  }
  pos_ += 4;
  if (!ok) fail(json_msg::invalid_escape);
  return static_cast<std::uint16_t>(v);
}

void JsonReader::parse_unicode_escape() {
  const std::uint16_t n1 = decode_hex_escape();
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) fail(json_msg::lone_surrogate);
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    push_utf8(scratch_, n1);
    return;
  }
  // A leading surrogate must be followed at once by the escape of a trailing one.
  for (char expected : {'\\', 'u'}) {
    const int c = peek();
    if (c < 0) fail(json_msg::eof_string);
    eat();
    if (c != expected) fail(json_msg::end_of_hex_escape);
  }
  const std::uint16_t n2 = decode_hex_escape();
  if (n2 < 0xDC00 || n2 > 0xDFFF) fail(json_msg::lone_surrogate);
  push_utf8(scratch_, ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
}

// ---------------------------------------------------------------- skipping

void JsonReader::skip_str() {
  for (;;) {
    while (pos_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ == s_.size()) fail(json_msg::eof_string);
    const auto c = static_cast<unsigned char>(s_[pos_++]);
    if (c == '"') return;
    if (c != '\\') fail(json_msg::control_character);
    switch (next_byte()) {
      case -1: fail(json_msg::eof_string);
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
      case 'u': decode_hex_escape(); break;
      default: fail(json_msg::invalid_escape);
    }
  }
}

void JsonReader::skip_number() {
  if (peek() == '-') eat();
  const int c = next_byte();
  if (c == '0') {
    if (is_digit(peek())) fail_peek(json_msg::invalid_number);
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek())) eat();
  } else {
    fail(json_msg::invalid_number);
  }
  if (peek() == '.') {
    eat();
    if (!is_digit(peek())) fail_peek(json_msg::invalid_number);
    while (is_digit(peek())) eat();
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    if (!is_digit(peek())) {
      if (peek() >= 0) eat();
      fail(json_msg::invalid_number);
    }
    while (is_digit(peek())) eat();
  }
}

void JsonReader::skip_value() {
  // The open brackets live in skip_stack_, so arbitrarily deep input needs no recursion.
  skip_stack_.clear();
  for (;;) {
    // A value.
    const int b = peek_ws();
    if (b < 0) fail_peek(json_msg::eof_value);
    bool opened = false;
    switch (b) {
      case 'n': eat(); parse_ident("ull"); break;
      case 't': eat(); parse_ident("rue"); break;
      case 'f': eat(); parse_ident("alse"); break;
      case '"': eat(); skip_str(); break;
      case '[':
      case '{':
        eat();
        skip_stack_.push_back(static_cast<char>(b));
        opened = true;
        break;
      default:
        if (b == '-' || is_digit(b)) {
          skip_number();
          break;
        }
        fail_peek(json_msg::expected_value);
    }
    // What follows it: `,` (then the next member), or closing brackets.
    bool accept_comma = !opened;
    for (;;) {
      if (skip_stack_.empty()) return;
      const char frame = skip_stack_.back();
      const int c = peek_ws();
      if (c < 0) fail_peek(frame == '[' ? json_msg::eof_list : json_msg::eof_object);
      if (c == ',' && accept_comma) {
        eat();
        break;
      }
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        eat();
        skip_stack_.pop_back();
        accept_comma = true;
        continue;
      }
      if (accept_comma) fail_peek(frame == '[' ? json_msg::expected_list_comma : json_msg::expected_object_comma);
      break;  // the first element of a fresh array or object
    }
    if (skip_stack_.back() == '{') {
      const int k = peek_ws();
      if (k < 0) fail_peek(json_msg::eof_object);
      if (k != '"') fail_peek(json_msg::key_must_be_string);
      eat();
      skip_str();
      const int colon = peek_ws();
      if (colon < 0) fail_peek(json_msg::eof_object);
      if (colon != ':') fail_peek(json_msg::expected_colon);
      eat();
    }
  }
}

// ---------------------------------------------------------------- arrays and objects

bool JsonReader::Seq::next() {
  int b = r_.peek_ws();
  if (b == ']') return false;
  if (b == ',' && !first_) {
    r_.eat();
    b = r_.peek_ws();
  } else if (b >= 0) {
    if (!first_) r_.fail_peek(json_msg::expected_list_comma);
    first_ = false;
  } else {
    r_.fail_peek(json_msg::eof_list);
  }
  if (b == ']') r_.fail_peek(json_msg::trailing_comma);
  if (b < 0) r_.fail_peek(json_msg::eof_value);
  return true;
}

bool JsonReader::Map::next_key() {
  int b = r_.peek_ws();
  if (b == '}') return false;
  if (b == ',' && !first_) {
    r_.eat();
    b = r_.peek_ws();
  } else if (b >= 0) {
    if (!first_) r_.fail_peek(json_msg::expected_object_comma);
    first_ = false;
  } else {
    r_.fail_peek(json_msg::eof_object);
  }
  if (b == '"') return true;
  if (b == '}') r_.fail_peek(json_msg::trailing_comma);
  if (b < 0) r_.fail_peek(json_msg::eof_value);
  r_.fail_peek(json_msg::key_must_be_string);
}

std::int64_t JsonReader::Map::int_key() {
  r_.eat();  // the opening quote
  const int c = r_.peek();
  if (c != '-' && !is_digit(c)) r_.fail(json_msg::expected_numeric_key);
  const std::int64_t key = r_.read_signed(std::numeric_limits<std::int64_t>::min(),
                                          std::numeric_limits<std::int64_t>::max(), "i64");
  if (r_.peek() != '"') r_.fail_peek(json_msg::expected_quote);
  r_.eat();
  return key;
}

void JsonReader::Map::colon() {
  const int b = r_.peek_ws();
  if (b == ':') {
    r_.eat();
    return;
  }
  r_.fail_peek(b < 0 ? json_msg::eof_object : json_msg::expected_colon);
}

void JsonReader::end_seq() {
  const int b = peek_ws();
  if (b == ']') {
    eat();
    return;
  }
  if (b == ',') {
    eat();
    fail_peek(peek_ws() == ']' ? json_msg::trailing_comma : json_msg::trailing_characters);
  }
  fail_peek(b < 0 ? json_msg::eof_list : json_msg::trailing_characters);
}

void JsonReader::end_map() {
  const int b = peek_ws();
  if (b == '}') {
    eat();
    return;
  }
  if (b == ',') fail_peek(json_msg::trailing_comma);
  fail_peek(b < 0 ? json_msg::eof_object : json_msg::trailing_characters);
}

void JsonReader::end_document() {
  if (peek_ws() >= 0) fail_peek(json_msg::trailing_characters);
}

}  // namespace quorvel
