#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "model/fit_inputs.h"

namespace quorvel {
namespace {

FitInputs inputs(std::size_t rows, std::size_t cols) {
  FitInputs in;
  in.n_rows = rows;
  in.n_features = cols;
  in.x.assign(rows * cols, 0.5);
  in.y.assign(rows, 1.0);
  return in;
}

std::string message(const Result<void>& r) { return r.ok() ? "" : r.error().message; }

}  // namespace

TEST(FitInputs, ExpectedScoreLength) {
  EXPECT_EQ(expected_score_length("regression", {0, 5}, 10), 10u);
  EXPECT_EQ(expected_score_length("multiclass", {0, 1, 2}, 10), 30u);
  EXPECT_EQ(expected_score_length("multiclass", {0, 5}, 10), 60u);
  EXPECT_EQ(expected_score_length("multiclass", {}, 10), 10u);
  EXPECT_EQ(expected_score_length("multiclass", {-3, std::numeric_limits<double>::quiet_NaN()}, 4), 4u);
  EXPECT_EQ(expected_score_length("multiclass", {1e300}, 2), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(expected_score_length("multiclass", {std::numeric_limits<double>::infinity()}, 1),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(FitInputs, ChecksRunInOrderWithTheirMessages) {
  struct Case { const char* name; FitInputs in; const char* task; std::string want; };
  std::vector<Case> cases;
  cases.push_back({"valid", inputs(6, 2), "regression", ""});
  {
    FitInputs in = inputs(6, 2);
    in.y.pop_back();
    in.init_score = std::vector<double>(3);  // later check: the y length is reported first
    cases.push_back({"y short", in, "regression", "y length (5) must equal X rows (6)"});
  }
  {
    FitInputs in = inputs(100, 1);
    in.init_score = std::vector<double>(99);
    cases.push_back({"init", in, "regression", "init_score length (99) must equal expected length (100)"});
  }
  {
    FitInputs in = inputs(10, 1);
    in.y = {0, 1, 2, 0, 1, 2, 0, 1, 2, 0};
    in.init_score = std::vector<double>(10);
    cases.push_back({"multiclass init", in, "multiclass", "init_score length (10) must equal expected length (30)"});
  }
  {
    FitInputs in = inputs(6, 1);
    in.sample_weight = std::vector<double>(5);
    cases.push_back({"weights", in, "regression", "sample_weight length (5) must equal n_rows (6)"});
  }
  {
    FitInputs in = inputs(6, 2);
    in.eval = RawEvalInput{std::vector<double>(9), 3, 3, std::vector<double>(3)};
    cases.push_back({"eval width", in, "regression", "eval_x width (3) must equal X width (2)"});
  }
  {
    FitInputs in = inputs(6, 2);
    in.eval = RawEvalInput{std::vector<double>(6), 3, 2, std::vector<double>(4)};
    cases.push_back({"eval y", in, "regression", "eval_y length (4) must equal eval_x rows (3)"});
  }
  {
    FitInputs in = inputs(6, 2);
    in.eval_init_score = std::vector<double>(3);
    cases.push_back({"eval init without eval", in, "regression", "eval_init_score requires eval_x/eval_y"});
  }
  {
    FitInputs in = inputs(6, 2);
    in.eval = RawEvalInput{std::vector<double>(6), 3, 2, std::vector<double>(3)};
    in.eval_init_score = std::vector<double>(4);
    cases.push_back({"eval init", in, "regression", "eval_init_score length (4) must equal expected length (3)"});
  }
  {
    FitInputs in = inputs(6, 2);
    in.eval = RawEvalInput{std::vector<double>(6), 3, 2, std::vector<double>(3)};
    in.eval_init_score = std::vector<double>(3);
    in.init_score = std::vector<double>(6);
    in.sample_weight = std::vector<double>(6);
    cases.push_back({"all present", in, "regression", ""});
  }
  for (const auto& c : cases) {
    const auto r = validate_fit_inputs(c.task, c.in);
    EXPECT_EQ(message(r), c.want) << c.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind, ErrorKind::ValueError) << c.name;
    }
  }
}

}  // namespace quorvel
