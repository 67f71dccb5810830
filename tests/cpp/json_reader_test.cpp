/*
 * Checks a JSON reader three ways: the text of its errors with line and column, the values it
 * returns, and how deep nesting may go. Each table row pairs an input with one read operation, and
 * a helper turns the result into a string, so success and failure are compared alike. That helper
 * builds a fresh reader per call, so rows share no parsing state. The later tests drive a reader
 * directly through one mixed array and then feed it very deep arrays and objects.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "platform/json_reader.h"

namespace quorvel {
namespace {

using Action = std::function<void(JsonReader&)>;

// Runs one read over the whole input; "ok" or the error text with its position.
std::string outcome(std::string_view input, const Action& act) {
  JsonReader r(input);
  try {
    act(r);
    r.end_document();
    return "ok";
  } catch (const JsonError& e) {
    // Only JsonError becomes text. Another exception type leaves this function and fails the test
    // instead of being compared.
    return e.text();
  }
}

// The limit and the name are separate arguments and must agree by hand: 255 is the largest value
// accepted, "u8" is what the message shows after "expected".
const Action u8 = [](JsonReader& r) { r.read_unsigned(255, "u8"); };
// With the largest 64-bit value as limit, one more than it (18446744073709551616) no longer counts
// as an integer: it is reported as a floating point of the wrong type, not as an integer out of
// range.
const Action usize = [](JsonReader& r) { r.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "usize"); };
// Both bounds are inclusive: -128 is accepted, -129 and 200 are refused as invalid values.
const Action i8 = [](JsonReader& r) { r.read_signed(-128, 127, "i8"); };
const Action f64 = [](JsonReader& r) { r.read_f64(); };
const Action f32 = [](JsonReader& r) { r.read_f32(); };
const Action boolean = [](JsonReader& r) { r.read_bool(); };
const Action str = [](JsonReader& r) {
  std::string s;
  r.read_string(s);
};
// The callback has to call next() before each element and stop when it returns false at the
// closing bracket.
const Action vec_u16 = [](JsonReader& r) {
  r.read_seq("a sequence", [&](JsonReader::Seq& s) {
    while (s.next()) r.read_unsigned(65535, "u16");
  });
};
const Action map_f64 = [](JsonReader& r) {
  r.read_map("a map", [&](JsonReader::Map& m) {
    while (m.next_key()) {
      // The key is read as an i64 inside quotes and its value ignored here. "1.5" therefore fails
      // with "expected i64", and both ends of the 64-bit range are accepted.
      m.int_key();
      // The colon is a step of its own between key and value; for {"1" 1} the missing one is
      // reported at column 6.
      m.colon();
      r.read_f64();
    }
  });
};
// Skipping still checks syntax, so "[01]" fails, but it has no target type and accepts -1e39,
// which f32 refuses. Some messages differ from the typed reads: "[1,]" gives "expected value"
// instead of "trailing comma".
const Action skip = [](JsonReader& r) { r.skip_value(); };

// The input becomes a string_view by its terminating zero, so a row cannot contain a NUL byte. The
// act pointers refer to the Actions above, which live for the whole program.
struct Case {
  const char* input;
  const Action* act;
  const char* expected;
};

TEST(JsonReader, MessageTable) {
  // "invalid type" means the wrong kind of value, "invalid value" the right kind outside its
  // range: for usize, 6.0 is the first and -1 the second.
  const Case cases[] = {
      {"255", &u8, "ok"},
      // A number beyond the single-precision range is out of an f32 field's range; the largest
      // single and numbers that round down to it are not.
      {"3.4028234663852886e38", &f32, "ok"},
      {"3.4028235677973362e38", &f32, "ok"},
      {"3.4028235677973366e38", &f32,
       "invalid value: floating point `3.4028235677973366e+38`, expected f32 at line 1 column 21"},
      {"3.5e38", &f32, "invalid value: floating point `3.5e+38`, expected f32 at line 1 column 6"},
      {"[0, -1e39]", &skip, "ok"},
      {"-1e39", &f32, "invalid value: floating point `-1e+39`, expected f32 at line 1 column 5"},
      {"1e300", &f32, "invalid value: floating point `1e+300`, expected f32 at line 1 column 5"},
      {"1e300", &f64, "ok"},
      {"1e-50", &f32, "ok"},
      {"256", &u8, "invalid value: integer `256`, expected u8 at line 1 column 3"},
      {"-1", &usize, "invalid value: integer `-1`, expected usize at line 1 column 2"},
      {"6.0", &usize, "invalid type: floating point `6.0`, expected usize at line 1 column 3"},
      {"-0", &usize, "invalid type: floating point `-0.0`, expected usize at line 1 column 2"},
      {"18446744073709551615", &usize, "ok"},
      {"18446744073709551616", &usize,
       "invalid type: floating point `1.8446744073709552e+19`, expected usize at line 1 column 20"},
      {"1e3", &usize, "invalid type: floating point `1000.0`, expected usize at line 1 column 3"},
      {" null", &f64, "invalid type: null, expected f64 at line 1 column 5"},
      {"1", &boolean, "invalid type: integer `1`, expected a boolean at line 1 column 1"},
      {"5", &str, "invalid type: integer `5`, expected a string at line 1 column 1"},
      {"\"ab\"", &usize, "invalid type: string \"ab\", expected usize at line 1 column 4"},
      {"\"a\\tb\"", &boolean, "invalid type: string \"a\\tb\", expected a boolean at line 1 column 6"},
      {"[1]", &f64, "invalid type: sequence, expected f64 at line 1 column 0"},
      {"{}", &boolean, "invalid type: map, expected a boolean at line 1 column 0"},
      {"true", &f64, "invalid type: boolean `true`, expected f64 at line 1 column 4"},
      {"01", &usize, "invalid number at line 1 column 2"},
      {"1.", &f64, "EOF while parsing a value at line 1 column 2"},
      {"1.x", &f64, "invalid number at line 1 column 3"},
      {"1e", &f64, "EOF while parsing a value at line 1 column 2"},
      {"1e+x", &f64, "invalid number at line 1 column 4"},
      {"1e400", &f64, "number out of range at line 1 column 5"},
      {"-1e-400", &f64, "ok"},
      {"-", &f64, "EOF while parsing a value at line 1 column 1"},
      {"-x", &f64, "invalid number at line 1 column 2"},
      {"nulx", &f64, "expected ident at line 1 column 4"},
      {"nul", &f64, "EOF while parsing a value at line 1 column 3"},
      {"", &f64, "EOF while parsing a value at line 1 column 0"},
      {"x", &f64, "expected value at line 1 column 1"},
      {"1 x", &f64, "trailing characters at line 1 column 3"},
      {"1\n\t\r ", &f64, "ok"},
      {"200", &i8, "invalid value: integer `200`, expected i8 at line 1 column 3"},
      {"-129", &i8, "invalid value: integer `-129`, expected i8 at line 1 column 4"},
      {"-128", &i8, "ok"},
      {"[1,]", &vec_u16, "trailing comma at line 1 column 4"},
      {"[1 2]", &vec_u16, "expected `,` or `]` at line 1 column 4"},
      {"[1,", &vec_u16, "EOF while parsing a value at line 1 column 3"},
      {"[1", &vec_u16, "EOF while parsing a list at line 1 column 2"},
      {"[,1]", &vec_u16, "expected value at line 1 column 2"},
      {"[1,65536]", &vec_u16, "invalid value: integer `65536`, expected u16 at line 1 column 8"},
      {"[1,\n  x]", &vec_u16, "expected value at line 2 column 3"},
      {"[] ,", &vec_u16, "trailing characters at line 1 column 4"},
      {"7", &vec_u16, "invalid type: integer `7`, expected a sequence at line 1 column 1"},
      {"\"a\\x\"", &str, "invalid escape at line 1 column 4"},
      {"\"\\u12g4\"", &str, "invalid escape at line 1 column 7"},
      {"\"\\ud800\"", &str, "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", &str, "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", &str, "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud83d\\ude00\"", &str, "ok"},
      {"\"a\x01\"", &str, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"abc", &str, "EOF while parsing a string at line 1 column 4"},
      {"\"\\u00", &str, "EOF while parsing a string at line 1 column 5"},
      {"\"\xff\"", &str, "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", &str, "invalid unicode code point at line 1 column 5"},
      {"{\"a1\":1}", &map_f64, "invalid value: expected key to be a number in quotes at line 1 column 2"},
      {"{\"\":1}", &map_f64, "invalid value: expected key to be a number in quotes at line 1 column 2"},
      {"{\"+5\":1}", &map_f64, "invalid value: expected key to be a number in quotes at line 1 column 2"},
      {"{\"5a\":1}", &map_f64, "expected `\"` at line 1 column 4"},
      {"{\"1.5\":1}", &map_f64, "invalid type: floating point `1.5`, expected i64 at line 1 column 5"},
      {"{\"9223372036854775808\":1}", &map_f64,
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 21"},
      {"{\"-9223372036854775808\":1,\"9223372036854775807\":2}", &map_f64, "ok"},
      {"{\"5\":null}", &map_f64, "invalid type: null, expected f64 at line 1 column 9"},
      {"[]", &map_f64, "invalid type: sequence, expected a map at line 1 column 0"},
      {"{\"1\":1,}", &map_f64, "trailing comma at line 1 column 8"},
      {"{\"1\" 1}", &map_f64, "expected `:` at line 1 column 6"},
      {"{\"1\":1 \"2\":2}", &map_f64, "expected `,` or `}` at line 1 column 8"},
      {"{,}", &map_f64, "key must be a string at line 1 column 2"},
      {"{\"1\"", &map_f64, "EOF while parsing an object at line 1 column 4"},
      {"{\"1\":1", &map_f64, "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":[1,{\"b\":null},\"x\\n\",true,false,{}],\"c\":-1.5e3}", &skip, "ok"},
      {"[1,]", &skip, "expected value at line 1 column 4"},
      {"{\"a\" 1}", &skip, "expected `:` at line 1 column 6"},
      {"{\"a\":1,}", &skip, "key must be a string at line 1 column 8"},
      {"[1 2]", &skip, "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 2}", &skip, "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1", &skip, "EOF while parsing an object at line 1 column 6"},
      {"[01]", &skip, "invalid number at line 1 column 3"},
      {"[\"\\q\"]", &skip, "invalid escape at line 1 column 4"},
      {"[tru]", &skip, "expected ident at line 1 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.input, *c.act), c.expected) << c.input;
}

TEST(JsonReader, ValuesAsRead) {
  JsonReader r(R"( [0.1, 1, 16777217, -2.5e-3, "\u00e9\/\"", true, -9223372036854775808] )");
  // The starting values all differ from the expected ones, so a read that stored nothing would
  // show up below.
  float a = 0, c = 0;
  double b = 0, d = 0;
  std::string e;
  bool f = false;
  std::int64_t g = 0;
  r.read_seq("a sequence", [&](JsonReader::Seq& s) {
    // A failed ASSERT returns from the lambda alone, not from the test. The sequence object steps
    // over separators while r reads the elements, so each read must follow its own next().
    ASSERT_TRUE(s.next());
    a = r.read_f32();
    ASSERT_TRUE(s.next());
    b = r.read_f64();
    ASSERT_TRUE(s.next());
    c = r.read_f32();
    ASSERT_TRUE(s.next());
    d = r.read_f64();
    ASSERT_TRUE(s.next());
    r.read_string(e);
    ASSERT_TRUE(s.next());
    f = r.read_bool();
    ASSERT_TRUE(s.next());
    // The input equals the lower bound, which shows that the bound is inclusive. Its magnitude,
    // 9223372036854775808, does not fit a positive int64.
    g = r.read_signed(std::numeric_limits<std::int64_t>::min(), 0, "i64");
    ASSERT_FALSE(s.next());
    ASSERT_FALSE(s.next());  // the end keeps being reported
  });
  r.end_document();
  EXPECT_EQ(a, 0.1f);
  EXPECT_EQ(b, 1.0);
  // 16777217 is 2^24 + 1, halfway between the singles 16777216 and 16777218; the tie goes to the
  // even one.
  EXPECT_EQ(c, 16777216.0f);  // integers convert straight to the nearest single
  EXPECT_EQ(d, -2.5e-3);
  // U+00E9 becomes the two UTF-8 bytes c3 a9.
  EXPECT_EQ(e, "\xc3\xa9/\"");
  EXPECT_TRUE(f);
  EXPECT_EQ(g, std::numeric_limits<std::int64_t>::min());
}

// Reads arrays nested to any depth through the counted readers.
void read_nested(JsonReader& r) {
  // The innermost array is empty, so next() returns false at once and the recursion ends there.
  r.read_seq("a sequence", [&](JsonReader::Seq& s) {
    while (s.next()) read_nested(r);
  });
}

TEST(JsonReader, NestingAllowanceAndIterativeSkip) {
  // nest(3) is "[[[]]]".
  const auto nest = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(outcome(nest(127), read_nested), "ok");
  // The column shows that the 128th opening bracket is the one refused, before any closing bracket
  // is seen.
  EXPECT_EQ(outcome(nest(128), read_nested), "recursion limit exceeded at line 1 column 128");
  // Skipping takes no levels and no stack: a million open brackets are fine.
  EXPECT_EQ(outcome(nest(1000000), skip), "ok");
  std::string objects;
  // Builds 200000 objects, each the value of the one before, with the number 1 innermost.
  for (int i = 0; i < 200000; ++i) objects += "{\"k\":";
  objects += "1";
  objects += std::string(200000, '}');
  EXPECT_EQ(outcome(objects, skip), "ok");
  // With nothing closed, the error names a list because the innermost open value is an array.
  EXPECT_EQ(outcome(std::string(500000, '['), skip), "EOF while parsing a list at line 1 column 500000");
}

}  // namespace
}  // namespace quorvel
