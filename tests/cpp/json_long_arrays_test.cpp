// Long unsigned arrays are written and read in pieces side by side; the bytes, values, messages
// and positions must be those of the element-by-element path.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "json_test_text.h"
#include "model/file/file_records.h"
#include "model/file/record_io.h"
#include "platform/json_writer.h"
#include "test_data.h"
#include "tree/binning/binning.h"

#include <algorithm>
#include <tbb/global_control.h>

namespace quorvel {
namespace {

// Serves as the independent reference: the expected text is built one element at a time with
// std::to_string. An empty vector gives "[]". A std::uint8_t is promoted to int on the way, so the
// value 65 comes out as its digits and not as a letter.
template <class U>
std::string joined(const std::vector<U>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s += ',';
    s += std::to_string(v[i]);
  }
  return s + "]";
}

// Values of mixed widths, so that pieces differ in length.
template <class U>
std::vector<U> mixed_values(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<U> v(n);
  for (auto& x : v) {
    // The loop below divides the draw by ten 19 - digits times. With digits = 17 two divisions
    // leave at most 18 digits; with digits = 0 nineteen divisions leave 0 or 1. The cast then
    // keeps the low bits that fit U.
    const int digits = static_cast<int>(rng() % 20);
    std::uint64_t r = rng();
    for (int d = digits; d < 19; ++d) r /= 10;
    x = static_cast<U>(r);
  }
  // n must be at least 1, since n - 1 would wrap for 0. For n = 1 both writes hit index 0 and the
  // later zero stays.
  v[n / 2] = std::numeric_limits<U>::max();
  v[n - 1] = 0;
  return v;
}

template <class U>
void check_round_trip(std::size_t n) {
  const std::vector<U> v = mixed_values<U>(n, n);
  JsonWriter w;
  w.write_unsigned_array(v.data(), v.size());
  const std::string text = w.take();
  // A mismatch returns from this helper, so wrong text is not read back; the caller still goes on
  // with its next element type.
  ASSERT_EQ(text, joined(v)) << "n=" << n;
  JsonReader r(text);
  std::vector<U> back;
  record_io::read_value(r, back, Encoding::natural);
  r.end_document();
  EXPECT_EQ(back, v) << "n=" << n;
}

TEST(JsonLongArrays, WrittenAndReadAsElementByElement) {
  // 1 is the shortest length mixed_values accepts, and 65536 and 65537 lie at and just past a
  // power of two.
  for (const std::size_t n : {std::size_t{1}, std::size_t{65536}, std::size_t{65537}, std::size_t{200003}}) {
    check_round_trip<std::uint8_t>(n);
    check_round_trip<std::uint16_t>(n);
    check_round_trip<std::uint32_t>(n);
    check_round_trip<std::uint64_t>(n);
  }
}

// "ok" with the values, or the error text, of reading `text` as a u16 (or u64) sequence.
template <class U>
std::string read_outcome(const std::string& text, std::vector<U>* values = nullptr) {
  JsonReader r(text);
  std::vector<U> v;
  try {
    record_io::read_value(r, v, Encoding::natural);
    r.end_document();
  } catch (const JsonError& e) {
    // Returns before the copy below, so on an error the caller's vector keeps what it held.
    return e.text();
  }
  if (values) *values = v;
  return "ok";
}

TEST(JsonLongArrays, DefectsAreReportedAtTheirPosition) {
  constexpr std::size_t kN = 60000;  // about 300 kB: several pieces
  std::vector<std::uint16_t> base(kN);
  // 7919 is odd and kN is below 65536, so no two elements are equal and a lost, doubled or swapped
  // element shows in the comparison. Element 9, for example, is 71271 - 65536 = 5735.
  for (std::size_t i = 0; i < kN; ++i) base[i] = static_cast<std::uint16_t>((i * 7919) % 65536);

  struct Case {
    std::string token;   // replaces the element's digits
    std::string message; // "" when the array reads
    std::size_t past;    // the column is the token's start plus this
  };
  // The position depends on how much was consumed when the defect is known: 5 for 65536 puts the
  // column on its last digit, 2 for "01" on the digit after the zero, and 0 for a nested array,
  // which is refused before its bracket is taken. Tokens with a space check that whitespace around
  // a number still reads.
  const std::vector<Case> cases = {
      {"65535", "", 0},
      {" 12", "", 0},
      {"12 ", "", 0},
      {"65536", "invalid value: integer `65536`, expected u16", 5},
      {"-1", "invalid value: integer `-1`, expected u16", 2},
      {"01", "invalid number", 2},
      {"1.5", "invalid type: floating point `1.5`, expected u16", 3},
      {"2e1", "invalid type: floating point `20.0`, expected u16", 3},
      {"\"7\"", "invalid type: string \"7\", expected u16", 3},
      {"null", "invalid type: null, expected u16", 4},
      {"[1]", "invalid type: sequence, expected u16", 0},
  };
  for (const std::size_t at : {std::size_t{0}, kN / 3, kN - 1}) {
    for (const Case& c : cases) {
      std::string text = "[";
      std::size_t start = 0;
      for (std::size_t i = 0; i < kN; ++i) {
        if (i) text += ',';
        if (i == at) {
          // Taken before the token is appended, so it counts the bytes in front of it. For element
          // 0 it is 1, after the bracket, and 65536 is reported at column 1 + 5 = 6.
          start = text.size();
          text += c.token;
        } else {
          text += std::to_string(base[i]);
        }
      }
      text += ']';
      std::vector<std::uint16_t> got;
      const std::string outcome = read_outcome(text, &got);
      SCOPED_TRACE("element " + std::to_string(at) + " token " + c.token);
      if (c.message.empty()) {
        ASSERT_EQ(outcome, "ok");
        std::vector<std::uint16_t> want = base;
        // std::stoul skips the leading blank of " 12" and stops at the trailing one of "12 ", so
        // both give 12.
        want[at] = static_cast<std::uint16_t>(std::stoul(c.token));
        EXPECT_EQ(got, want);
      } else {
        EXPECT_EQ(outcome, c.message + " at line 1 column " + std::to_string(start + c.past));
      }
    }
  }
}

TEST(JsonLongArrays, FramingDefectsAndLinesAreReported) {
  std::string body;
  for (int i = 0; i < 50000; ++i) body += std::to_string(i % 1000) + ",";
  body += "5";  // 50001 values
  struct Case {
    std::string text;
    std::string outcome;
  };
  // Drops the leading "0," of the body and puts it back before a line break. The second line then
  // starts after four bytes, which is why the column below subtracts 4; the added comma is one
  // past the rest and the x two past it.
  const std::string line2 = "[0,\n" + body.substr(2);
  // The opening bracket is column 1, so the body ends at column size + 1, the next byte is at size
  // + 2 and the one after it at size + 3. Unterminated text is reported at its last byte.
  const std::vector<Case> cases = {
      {"[" + body + "]", "ok"},
      {"[" + body + ",]", "trailing comma at line 1 column " + std::to_string(body.size() + 3)},
      {"[" + body + ",,1]", "expected value at line 1 column " + std::to_string(body.size() + 3)},
      {"[" + body, "EOF while parsing a list at line 1 column " + std::to_string(body.size() + 1)},
      {"[" + body + "}", "expected `,` or `]` at line 1 column " + std::to_string(body.size() + 2)},
      {line2 + ",x]", "expected value at line 2 column " + std::to_string(line2.size() - 4 + 2)},
  };
  for (const Case& c : cases) EXPECT_EQ(read_outcome<std::uint16_t>(c.text), c.outcome) << c.text.substr(0, 20);

  std::vector<std::uint64_t> wide;
  EXPECT_EQ(read_outcome("[" + body + ",18446744073709551615]", &wide), "ok");
  EXPECT_EQ(wide.back(), std::numeric_limits<std::uint64_t>::max());
  // One more than the largest 64-bit value no longer fits an integer and is reported as a floating
  // point number. The column is the last digit, hence the size less the closing bracket.
  const std::string over = "[" + body + ",18446744073709551616]";
  EXPECT_EQ(read_outcome<std::uint64_t>(over), "invalid type: floating point `" + format_f64(18446744073709551616.0) +
                                                   "`, expected usize at line 1 column " +
                                                   std::to_string(over.size() - 1));
}

// The sparse index the file holds is rebuilt from the codes in pieces; it must list every
// non-missing cell of every feature with missing values, features in order.
TEST(JsonLongArrays, SparseIndexOfALargeRecord) {
  const std::size_t rows = 150000;
  const auto x = testing::random_matrix(rows, 3, 21, 0.3);
  std::vector<bool> cats(3, false);
  BinnedData b = build_binned_data(x.values.data(), rows, 3, 64, cats, 0);
  ASSERT_EQ(b.n_rows, rows);
  // The offsets start with 0 and gain one entry per feature, so the entries of feature f lie from
  // offsets[f] up to offsets[f + 1]. A feature without missing values adds no entries and repeats
  // the previous offset.
  std::vector<std::uint64_t> offsets{0}, row_ids, codes;
  for (std::size_t f = 0; f < 3; ++f) {
    if (b.feature_has_missing[f])
      for (std::size_t r = 0; r < rows; ++r)
        if (b.code(f, r) != kMissingCode) {
          row_ids.push_back(r);
          codes.push_back(b.code(f, r));
        }
    offsets.push_back(row_ids.size());
  }
  // Guards the purpose of the test: with too few entries the index would not be a long array.
  ASSERT_GT(row_ids.size(), 200000u);

  JsonWriter w;
  RecordWriter c(w);
  record_io::write_value(c, b, Encoding::natural);
  const testing::Members m = testing::members(w.take());
  // The fallback "absent" cannot equal a joined array, which starts with a bracket, so a member
  // that is not written fails the comparison.
  const auto member = [&](const std::string& name) {
    for (const auto& [key, value] : m)
      if (key == name) return value;
    return std::string("absent");
  };
  EXPECT_EQ(member("non_missing_offsets"), joined(offsets));
  EXPECT_EQ(member("non_missing_row_indices"), joined(row_ids));
  EXPECT_EQ(member("non_missing_bin_values"), joined(codes));
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

// Values around every width the table-driven writer switches at.
template <class U>
std::vector<U> edge_values(std::size_t n) {
  const std::vector<std::uint64_t> edges = {0, 1, 9, 10, 99, 100, 999, 1000, 9999, 10000, 65535, 65536,
                                            99999999, 100000000, 4294967295ull, 4294967296ull,
                                            9007199254740992ull, 18446744073709551615ull};
  std::vector<U> v(n);
  // Every third element is one below its edge, in 64-bit unsigned arithmetic. Element 2 takes
  // 4294967295 and becomes 4294967294, or 254 as a u8. Element 5 takes 0 and wraps to the largest
  // value of U.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<U>(edges[(i * 7 + i / 5) % edges.size()] - (i % 3 == 2));
  return v;
}

// The document of a few long arrays between short texts, from a writer that makes its runs at
// once or one that defers them, on `threads` workers.
template <class U>
std::string document_of(const std::vector<std::vector<U>>& arrays, bool defer, int threads) {
  // The limit holds while this object lives. It is declared before the writer so that it still
  // applies in take(), when deferred runs may have to be finished.
  tbb::global_control workers(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
  JsonWriter w(16, defer);
  w.put('[');
  for (const auto& a : arrays) {
    w.write_string("a");
    w.put(':');
    w.write_unsigned_array(a.data(), a.size());
    w.put(',');
  }
  w.write_null();
  w.put(']');
  return w.take();
}

TEST(JsonLongArrays, DeferredRunsMakeTheSameBytesOnAnyThreadCount) {
  // The argument carries only its type; its value is not used.
  const auto check = [](auto tag) {
    using U = decltype(tag);
    // An empty array and one of three elements stand between long ones, so the order of short and
    // long output is checked too.
    const std::vector<std::vector<U>> arrays = {edge_values<U>(70001), {}, edge_values<U>(3), edge_values<U>(65537),
                                                mixed_values<U>(100003, 5)};
    std::string want = "[";
    for (const auto& a : arrays) want += "\"a\":" + joined(a) + ",";
    want += "null]";
    for (const bool defer : {false, true})
      for (const int threads : {1, 8}) EXPECT_EQ(document_of(arrays, defer, threads), want) << defer << " " << threads;
  };
  check(std::uint8_t{});
  check(std::uint16_t{});
  check(std::uint32_t{});
  check(std::uint64_t{});
}

// Byte offsets of the values of a compact array text, and the text.
struct ArrayText {
  std::string text;
  std::vector<std::size_t> starts;
};

// For {5, 42} the text is "[5,42]" and the starts are 1 and 3. The starts ascend, which the binary
// search in the test below needs.
ArrayText array_text(const std::vector<std::uint16_t>& v) {
  ArrayText t{"[", {}};
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) t.text += ',';
    t.starts.push_back(t.text.size());
    t.text += std::to_string(v[i]);
  }
  t.text += ']';
  return t;
}

// Defects placed at the edges of the 64-byte blocks and of the pieces the array is cut into are
// reported as anywhere else; held arrays hold and store what a read stores.
TEST(JsonLongArrays, DefectsAtBlockAndPieceEdges) {
  constexpr std::size_t kN = 150000;  // about 600 kB: three pieces of 256 kB
  std::vector<std::uint16_t> base(kN);
  // Every fifth value may reach five digits and the others stay below 300, so element starts do
  // not fall at a regular distance from the edges.
  for (std::size_t i = 0; i < kN; ++i) base[i] = static_cast<std::uint16_t>((i * 2654435761u) % (i % 5 == 0 ? 65536 : 300));
  const ArrayText clean = array_text(base);
  {
    std::vector<std::uint16_t> read;
    ASSERT_EQ(read_outcome(clean.text, &read), "ok");
    EXPECT_EQ(read, base);
    // Shows that the undamaged text can be held and is consumed up to its end, so a refusal
    // further down comes from the replaced token.
    JsonReader r(clean.text);
    JsonReader::HeldArray<std::uint16_t> held;
    ASSERT_TRUE(r.hold_compact_unsigned_array(held));
    EXPECT_EQ(r.index(), clean.text.size());
    std::vector<std::uint16_t> stored;
    held.read_into(stored);
    EXPECT_EQ(stored, base);
  }
  struct Case {
    std::string token, message;
    std::size_t past;
  };
  const std::vector<Case> cases = {
      {"65536", "invalid value: integer `65536`, expected u16", 5},
      {"007", "invalid number", 2},
      {"1e2", "invalid type: floating point `100.0`, expected u16", 3},
      {"", "expected value", 1},
      {"12345678", "invalid value: integer `12345678`, expected u16", 8},
  };
  // The first values starting at or after these offsets: block edges, and the piece cuts.
  std::vector<std::size_t> targets;
  // Side 1 gives edge + d and side -1 gives edge - d without a negative intermediate: for 192 and
  // d = 9 these are 201 and 183. For d = 0 the edge is listed twice, which merely repeats a check.
  for (const std::size_t edge : {std::size_t{64} * 3, std::size_t{64} * 1001, std::size_t{1} << 18, std::size_t{2} << 18})
    for (const std::size_t d : {0, 1, 2, 5, 7, 8, 9})
      for (const int side : {-1, 1}) targets.push_back(edge + d * static_cast<std::size_t>(side + 1) / 2 - d * static_cast<std::size_t>(1 - side) / 2);
  for (const std::size_t target : targets) {
    const std::size_t at = static_cast<std::size_t>(std::lower_bound(clean.starts.begin(), clean.starts.end(), target) - clean.starts.begin());
    for (const Case& c : cases) {
      std::string text = clean.text.substr(0, clean.starts[at]) + c.token;
      // Offset of the comma after the replaced element, or of the closing bracket for the last
      // one. Copying from there keeps the separator, so an empty token leaves two commas in a row.
      const std::size_t rest = at + 1 < kN ? clean.starts[at + 1] - 1 : clean.text.size() - 1;
      text += clean.text.substr(rest);
      SCOPED_TRACE("element " + std::to_string(at) + " token " + c.token);
      EXPECT_EQ(read_outcome<std::uint16_t>(text), c.message + " at line 1 column " + std::to_string(clean.starts[at] + c.past));
      JsonReader r(text);
      JsonReader::HeldArray<std::uint16_t> held;
      // A refusal must leave the reader where it was, at index 0, so that the array can still be
      // read from its start in another way.
      EXPECT_FALSE(r.hold_compact_unsigned_array(held));
      EXPECT_EQ(r.index(), 0u);
    }
  }
}

}  // namespace
}  // namespace quorvel
