/*
 * Checks that bad indexing, reading the value of an errored result and a failure inside a parallel
 * worker all surface as InternalFailure, and that a struct's fields() tuple drives a typed visit
 * of its members.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/failure.h"
#include "platform/parallel.h"
#include "platform/result.h"

namespace quorvel {

TEST(Failure, CheckedIndexThrowsInternalFailure) {
  std::vector<int> v{1, 2, 3};
  EXPECT_EQ(at(v, 2), 3);
  try {
    (void)at(v, 3);
    FAIL() << "no failure";
  } catch (const InternalFailure& f) {
    EXPECT_EQ(f.message(), "index out of bounds: the len is 3 but the index is 3");
  }
}

TEST(Result, CarriesValueOrError) {
  Result<int> good = 4;
  Result<int> bad = Error::value("nope");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value(), 4);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), Error::value("nope"));
  EXPECT_THROW((void)bad.value(), InternalFailure);
}

TEST(Parallel, FailureInWorkerReachesCaller) {
  // Only index 40 fails, so the exception must travel from whichever thread ran it to the caller.
  EXPECT_THROW(parallel_for_each_index(64, [](std::size_t i) { if (i == 40) fail("boom"); }),
               InternalFailure);
}

}  // namespace quorvel

#include <string>
#include "platform/fields.h"

namespace quorvel {
namespace {
struct Pair {
  int a = 1;
  double b = 2.0;
  static constexpr auto fields() { return std::make_tuple(QV_FIELD(Pair, a), QV_FIELD(Pair, b, Encoding::f32)); }
};
}  // namespace

TEST(Fields, VisitsInDeclarationOrder) {
  static_assert(field_count<Pair>() == 2);
  std::string names;
  Pair p;
  double sum = 0;
  // Each f.member is a pointer to member, so one generic lambda reads int 1 and double 2.0,
  // summing to 3.0.
  for_each_field<Pair>([&](const auto& f) { names += std::string(f.name) + ","; sum += p.*f.member; });
  EXPECT_EQ(names, "a,b,");
  EXPECT_EQ(sum, 3.0);
  EXPECT_EQ(std::get<1>(Pair::fields()).encoding, Encoding::f32);
}
}  // namespace quorvel
