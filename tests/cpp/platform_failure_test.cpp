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
  EXPECT_THROW(parallel_for_each_index(64, [](std::size_t i) { if (i == 40) fail("boom"); }),
               InternalFailure);
}

}  // namespace quorvel
