/*
 * Exercises the borrow guards through the flag's integer state: 0 when free, a positive count of
 * shared borrows, -1 for the exclusive one. A take returns a result that owns its guard when it
 * succeeds, so the inner braces and lambda bodies set when the flag is released. The tests read
 * the state inside and after those scopes.
 */
#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "python/borrow.h"

namespace quorvel::python {
namespace {

TEST(BorrowFlag, SharedBorrowsStackAndExcludeWriters) {
  BorrowFlag flag;
  {
    auto a = SharedBorrow::take(flag);
    auto b = SharedBorrow::take(flag);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(flag.state(), 2);
    auto w = ExclusiveBorrow::take(flag);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error(), Error::runtime("Already borrowed"));
    EXPECT_EQ(flag.state(), 2) << "a refused borrow changes nothing";
  }
  EXPECT_EQ(flag.state(), 0);
}

TEST(BorrowFlag, ExclusiveBorrowExcludesEveryone) {
  BorrowFlag flag;
  {
    auto w = ExclusiveBorrow::take(flag);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(flag.state(), -1);
    auto r = SharedBorrow::take(flag);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Error::runtime("Already mutably borrowed"));
    auto w2 = ExclusiveBorrow::take(flag);
    ASSERT_FALSE(w2.ok());
    EXPECT_EQ(w2.error(), Error::runtime("Already borrowed"));
    EXPECT_EQ(flag.state(), -1);
  }
  EXPECT_EQ(flag.state(), 0);
  EXPECT_TRUE(ExclusiveBorrow::take(flag).ok());
}

TEST(BorrowFlag, MovedGuardReleasesOnce) {
  BorrowFlag flag;
  {
    std::optional<SharedBorrow> outer;
    {
      auto a = SharedBorrow::take(flag);
      ASSERT_TRUE(a.ok());
      // Moving the guard out leaves `a` to be destroyed at the inner brace while `outer` lives on,
      // so a release by both would take the count below 1.
      outer.emplace(std::move(a).value());
      EXPECT_EQ(flag.state(), 1);
    }
    EXPECT_EQ(flag.state(), 1) << "the moved-from guard must not release";
  }
  EXPECT_EQ(flag.state(), 0);
}

TEST(BorrowFlag, ReleasedOnErrorPaths) {
  BorrowFlag flag;
  auto body = [&]() -> Result<int> {
    auto w = ExclusiveBorrow::take(flag);
    if (!w.ok()) return std::move(w).error();
    return Error::value("later check failed");
  };
  EXPECT_FALSE(body().ok());
  EXPECT_EQ(flag.state(), 0);
  EXPECT_THROW(([&] {
                 auto w = ExclusiveBorrow::take(flag);
                 // The throw leaves the lambda while `w` holds the flag, so only stack unwinding
                 // can bring the state back to 0.
                 fail("invariant");
               }()),
               InternalFailure);
  EXPECT_EQ(flag.state(), 0);
}

}  // namespace
}  // namespace quorvel::python
