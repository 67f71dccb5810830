#pragma once
// Pull reader over one JSON document held in memory, the base of the model file's record
// readers. No document tree is built: callers ask for the value they expect next.
//
// Failures are thrown as JsonError and must be caught by the entry point that started the read
// (it turns them into a Result); they never leave the model-file code. An error made by a value
// check (invalid type, missing field, ...) starts without a position; the reader of the
// enclosing value gives it the read position once that value has been closed (`fix`), so the
// position points just past the offending token or the closing bracket of the record.
//
// Nesting: every array or object entered through read_seq / read_map / read_struct takes one
// level of an allowance of 128; skipping a value takes none and uses no recursion.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

struct JsonError {
  std::string message;
  std::uint64_t line = 0;  // 0: no position yet
  std::uint64_t column = 0;
  // "message" while unpositioned, else "message at line L column C".
  std::string text() const;
};

namespace json_msg {
inline constexpr std::string_view eof_list = "EOF while parsing a list";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view eof_string = "EOF while parsing a string";
inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view expected_colon = "expected `:`";
inline constexpr std::string_view expected_list_comma = "expected `,` or `]`";
inline constexpr std::string_view expected_object_comma = "expected `,` or `}`";
inline constexpr std::string_view expected_ident = "expected ident";
inline constexpr std::string_view expected_value = "expected value";
inline constexpr std::string_view expected_quote = "expected `\"`";
inline constexpr std::string_view invalid_escape = "invalid escape";
inline constexpr std::string_view invalid_number = "invalid number";
inline constexpr std::string_view number_out_of_range = "number out of range";
inline constexpr std::string_view invalid_code_point = "invalid unicode code point";
inline constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view key_must_be_string = "key must be a string";
inline constexpr std::string_view expected_numeric_key =
    "invalid value: expected key to be a number in quotes";
inline constexpr std::string_view lone_surrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view end_of_hex_escape = "unexpected end of hex escape";
inline constexpr std::string_view trailing_comma = "trailing comma";
inline constexpr std::string_view trailing_characters = "trailing characters";
inline constexpr std::string_view recursion_limit = "recursion limit exceeded";
}  // namespace json_msg

// A JSON number as read: a non-negative integer, a negative integer, or anything else (a
// fraction, an exponent, -0, an integer beyond the 64-bit ranges) as a double.
struct JsonNumber {
  enum Kind : std::uint8_t { U64, I64, F64 } kind = U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
  // "integer `5`", "integer `-5`" or "floating point `6.0`".
  std::string describe() const;
};

struct CompactPieces;

class JsonReader {
 public:
  static constexpr int kDepthAllowance = 128;

  explicit JsonReader(std::string_view input) : s_(input) {}

  // ---- bytes
  int peek() const noexcept { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : -1; }
  // Skips space, tab, line feed and carriage return; returns the next byte or -1 at the end.
  int peek_ws() noexcept {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++pos_;
    }
    return -1;
  }
  void eat() noexcept { ++pos_; }
  std::size_t index() const noexcept { return pos_; }

  // ---- errors
  JsonError error_at(std::string_view message, std::size_t index) const;
  [[noreturn]] void fail(std::string_view message) const;       // at the read index
  [[noreturn]] void fail_peek(std::string_view message) const;  // at the byte looked at
  // Gives an error without a position the read index.
  void fix(JsonError& e) const;
  static JsonError invalid_type(std::string_view found, std::string_view expected);
  static JsonError invalid_value(std::string_view found, std::string_view expected);
  static JsonError invalid_length(std::size_t n, std::string_view expected);
  // The value at the read position (white space skipped) is not what `expected` names:
  // reads the token to describe it and throws the positioned invalid-type error.
  [[noreturn]] void fail_invalid_type(std::string_view expected);

  // ---- nesting allowance
  void enter() {
    if (--depth_left_ == 0) fail_peek(json_msg::recursion_limit);
  }
  void leave() noexcept { ++depth_left_; }

  // ---- scalars (white space before the value is skipped)
  bool read_bool();
  std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected);
  std::int64_t read_signed(std::int64_t min, std::int64_t max, std::string_view expected);
  double read_f64();
  float read_f32();
  void read_string(std::string& out);
  // Optional value: consumes `null` and returns true, else leaves the value for its reader.
  bool read_null_if_present();
  // A long array of unsigned integers in compact form (`[7,0,12]`: no white space, no leading
  // zeros, no value above the element type's maximum) read in pieces side by side into out.
  // Returns false with nothing consumed for anything else (out may have been overwritten); the
  // element-wise reader then reads the array and reports what it finds.
  template <class U>
  bool read_compact_unsigned_array(std::vector<U>& out);
  // The same array checked and passed over without storing its values, which `held` can store
  // later while the input lives. False with nothing consumed where read_compact_unsigned_array
  // would return false.
  template <class U>
  class HeldArray;
  template <class U>
  bool hold_compact_unsigned_array(HeldArray<U>& held);
  // Skips one well-formed value of any kind, iteratively.
  void skip_value();
  // After the opening quote: the string's text, escapes resolved, checked to be UTF-8. The view
  // points into the input or into a scratch buffer reused by the next call.
  std::string_view parse_str();
  // At '-' or a digit: reads one number.
  JsonNumber parse_number();

  // ---- arrays and objects
  class Seq {
   public:
    explicit Seq(JsonReader& r) : r_(r) {}
    // True when an element follows (white space skipped, not consumed); false at `]`, which
    // stays unread so the end keeps being reported.
    bool next();

   private:
    JsonReader& r_;
    bool first_ = true;
  };

  class Map {
   public:
    explicit Map(JsonReader& r) : r_(r) {}
    // True when a member follows (its opening quote is next); false at `}`.
    bool next_key();
    std::string_view key() { r_.eat(); return r_.parse_str(); }
    // Integer key in quotes, for integer-keyed maps.
    std::int64_t int_key();
    void colon();

   private:
    JsonReader& r_;
    bool first_ = true;
  };

  template <class Body>
  void read_seq(std::string_view expected, Body&& body);
  template <class Body>
  void read_map(std::string_view expected, Body&& body);
  // A record: `[` runs seq_body(Seq&), `{` runs map_body(Map&); anything else is an invalid
  // type naming `expected`.
  template <class SeqBody, class MapBody>
  void read_struct(std::string_view expected, SeqBody&& seq_body, MapBody&& map_body);

  void end_seq();
  void end_map();
  // Only white space may follow the document.
  void end_document();

 private:
  int next_byte() noexcept { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_++]) : -1; }
  void parse_ident(std::string_view rest);
  JsonNumber parse_integer(bool positive, std::size_t start);
  JsonNumber parse_float_tail(bool positive, std::size_t start);
  void parse_escape();
  void parse_unicode_escape();
  std::uint16_t decode_hex_escape();
  void skip_str();
  void skip_number();
  template <class U>
  bool find_compact_unsigned_array(CompactPieces& found, bool check);
  template <class U>
  static bool store_compact_unsigned_array(const CompactPieces& found, U* out);
  template <class Body>
  void run_nested(void (JsonReader::*end)(), Body&& body);

  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_left_ = kDepthAllowance;
  std::string scratch_;
  std::string skip_stack_;
};

// A compact unsigned array found in the input: its pieces (each starts just past a comma, or at
// the first value) and the running value counts before each.
struct CompactPieces {
  std::vector<const char*> starts;  // pieces + 1 entries; the last is the closing bracket
  std::vector<std::size_t> first;   // pieces + 1 entries; the last is the value count
  std::size_t count() const noexcept { return first.empty() ? 0 : first.back(); }
};

template <class U>
class JsonReader::HeldArray {
 public:
  bool held() const noexcept { return held_; }
  std::size_t size() const noexcept { return pieces_.count(); }
  // Stores the values (they were checked when held).
  void read_into(std::vector<U>& out) const;

 private:
  friend class JsonReader;
  CompactPieces pieces_;
  bool held_ = false;
};

template <class Body>
void JsonReader::run_nested(void (JsonReader::*end)(), Body&& body) {
  enter();
  eat();
  try {
    body();
  } catch (JsonError& e) {
    leave();
    // The closing step still runs; its own failure is dropped in favour of the first error.
    try {
      (this->*end)();
    } catch (JsonError&) {
    }
    fix(e);
    throw;
  }
  leave();
  (this->*end)();
}

template <class Body>
void JsonReader::read_seq(std::string_view expected, Body&& body) {
  const int b = peek_ws();
  if (b < 0) fail_peek(json_msg::eof_value);
  if (b != '[') fail_invalid_type(expected);
  run_nested(&JsonReader::end_seq, [&] {
    Seq seq(*this);
    body(seq);
  });
}

template <class Body>
void JsonReader::read_map(std::string_view expected, Body&& body) {
  const int b = peek_ws();
  if (b < 0) fail_peek(json_msg::eof_value);
  if (b != '{') fail_invalid_type(expected);
  run_nested(&JsonReader::end_map, [&] {
    Map map(*this);
    body(map);
  });
}

template <class SeqBody, class MapBody>
void JsonReader::read_struct(std::string_view expected, SeqBody&& seq_body, MapBody&& map_body) {
  const int b = peek_ws();
  if (b < 0) fail_peek(json_msg::eof_value);
  if (b == '[') {
    run_nested(&JsonReader::end_seq, [&] {
      Seq seq(*this);
      seq_body(seq);
    });
  } else if (b == '{') {
    run_nested(&JsonReader::end_map, [&] {
      Map map(*this);
      map_body(map);
    });
  } else {
    fail_invalid_type(expected);
  }
}

}  // namespace quorvel
