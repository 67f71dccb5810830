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

namespace quorvel {
namespace {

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
    const int digits = static_cast<int>(rng() % 20);
    std::uint64_t r = rng();
    for (int d = digits; d < 19; ++d) r /= 10;
    x = static_cast<U>(r);
  }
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
  ASSERT_EQ(text, joined(v)) << "n=" << n;
  JsonReader r(text);
  std::vector<U> back;
  record_io::read_value(r, back, Encoding::natural);
  r.end_document();
  EXPECT_EQ(back, v) << "n=" << n;
}

TEST(JsonLongArrays, WrittenAndReadAsElementByElement) {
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
    return e.text();
  }
  if (values) *values = v;
  return "ok";
}

TEST(JsonLongArrays, DefectsAreReportedAtTheirPosition) {
  constexpr std::size_t kN = 60000;  // about 300 kB: several pieces
  std::vector<std::uint16_t> base(kN);
  for (std::size_t i = 0; i < kN; ++i) base[i] = static_cast<std::uint16_t>((i * 7919) % 65536);

  struct Case {
    std::string token;   // replaces the element's digits
    std::string message; // "" when the array reads
    std::size_t past;    // the column is the token's start plus this
  };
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
  const std::string line2 = "[0,\n" + body.substr(2);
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
  ASSERT_GT(row_ids.size(), 200000u);

  JsonWriter w;
  RecordWriter c(w);
  record_io::write_value(c, b, Encoding::natural);
  const testing::Members m = testing::members(w.take());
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
